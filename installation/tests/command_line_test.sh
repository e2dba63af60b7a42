#!/usr/bin/env bash
# Every program of the package answers --help with its usage on standard output and status 0, and
# refuses an option it does not know with status 2 before it does anything else; the window without
# a display says so in one line and ends with status 1.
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
run() {  # PROGRAM ARGUMENT...: status, standard output and standard error in $work
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" timeout 20 "$@" \
    >"$work/out" 2>"$work/err" </dev/null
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
  fi
done
# Nothing started: the runtime directory and the home stay empty.
made=$(find "$work/run" "$work/home" -mindepth 1)
[ -z "$made" ] || fail "a program made files: $made"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "every program answers --help and refuses an unknown option"
