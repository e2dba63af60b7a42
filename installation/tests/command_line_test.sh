#!/usr/bin/env bash
# Every program of the package answers --help with its usage on standard output and status 0, and
# refuses an option it does not know with status 2 before it does anything else; the window without
# a display, or with one named that it cannot reach, says so in one line and ends with status 1.
#
# command_line_test.sh PROGRAM...   (the window's program named "Corvanta Sign")
set -uo pipefail

work=$(mktemp -d /tmp/corvanta-command-line.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# The programs run without a display, with a home and runtime directory that are the test's, so
# that one which wrongly started would touch nothing of the user's.
mkdir -m 700 "$work/home" "$work/run"
run() {  # [NAME=VALUE...] PROGRAM ARGUMENT...: status, standard output and standard error in $work
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" timeout 20 env "$@" \
    >"$work/out" 2>"$work/err" </dev/null
}

# An X display that no server answers: a number with no socket of a server, by path or abstract.
unanswered_display() {
  local number
  for number in $(seq 4711 4811); do
    [ -e "/tmp/.X11-unix/X$number" ] || grep -q "/tmp/.X11-unix/X$number\$" /proc/net/unix || {
      echo ":$number"
      return
    }
  done
}

for program in "$@"; do
  name=$(basename "$program")
  run "$program" --help
  status=$?
  [ "$status" -eq 0 ] || fail "$name --help: status $status: $(cat "$work/err")"
  grep -qi "^usage: " "$work/out" || fail "$name --help: no usage on standard output: $(cat "$work/out")"

  run "$program" --no-such-option
  status=$?
  [ "$status" -eq 2 ] || fail "$name --no-such-option: status $status, not 2"
  [ ! -s "$work/out" ] || fail "$name --no-such-option wrote to standard output: $(cat "$work/out")"
  [ -s "$work/err" ] || fail "$name --no-such-option said nothing"

  if [ "$name" = "Corvanta Sign" ]; then
    run "$program"
    status=$?
    [ "$status" -eq 1 ] || fail "the window without a display: status $status, not 1"
    [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "display" "$work/err" ||
      fail "the window without a display: $(cat "$work/err")"

    # A display named that does not answer; only a Wayland display, which Qt's plugins here cannot
    # reach (the socket is not there, and Qt may have no Wayland plugin at all).
    for display in "DISPLAY=$(unanswered_display)" "WAYLAND_DISPLAY=corvanta-test-no-such-display"; do
      run "$display" "$program"
      status=$?
      [ "$status" -eq 1 ] || fail "the window with $display: status $status, not 1: $(cat "$work/err")"
      [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "cannot reach the display" "$work/err" ||
        fail "the window with $display said: $(cat "$work/err")"
    done
  fi
done
# Nothing started: the runtime directory and the home stay empty.
made=$(find "$work/run" "$work/home" -mindepth 1)
[ -z "$made" ] || fail "a program made files: $made"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "every program answers --help and refuses an unknown option"
