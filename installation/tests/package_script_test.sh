#!/usr/bin/env bash
# scripts/package with the tools it drives played by stand-ins (CMake, CPack, lintian, the
# dependency installer): the build number it is given or refuses, the flags it builds with, the
# packages of other numbers it keeps, and the package's path it prints last. Nothing is built.
#
# package_script_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d /tmp/corvanta-package-script.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# A checkout holding the script alone; the stand-ins come first on the path and write down how
# they were called.
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$script" "$work/tree/scripts/package"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps"
# CMake: configuring writes the cache with the number given, or the project's own (12) where the
# script unsets it; building does nothing.
cat >"$work/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
build= number=
while [ $# -gt 0 ]; do
  case $1 in
    --build) exit 0 ;;
    -B) build=$2; shift ;;
    -DCORVANTA_BUILD_NUMBER=*) number=${1#*=} ;;
    -UCORVANTA_BUILD_NUMBER) number=12 ;;
  esac
  shift
done
mkdir -p "$build"
# A number an earlier configuration left stays unless it is given or unset.
[ -n "$number" ] || number=$(sed -n 's/^CORVANTA_BUILD_NUMBER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
echo "CORVANTA_BUILD_NUMBER:STRING=${number:-12}" >"$build/CMakeCache.txt"
STANDIN
# CPack: the package of the cache's number, in the build folder it runs in.
cat >"$work/bin/cpack" <<'STANDIN'
#!/usr/bin/env bash
echo "cpack $*" >>"$CALLS"
number=$(sed -n 's/^CORVANTA_BUILD_NUMBER:[A-Z]*=//p' CMakeCache.txt)
echo "package $number" >"corvanta-sign_${number}_$(dpkg --print-architecture).deb"
STANDIN
printf '#!/bin/sh\necho "lintian $*" >>"$CALLS"\n' >"$work/bin/lintian"
chmod +x "$work/tree/scripts/"* "$work/bin/"*
export CALLS=$work/calls
architecture=$(dpkg --print-architecture)
folder=$work/tree/build/package

package() {  # [NUMBER|-] ARGUMENT...: status in $status, standard output in $work/out
  local number=$1
  shift
  : >"$CALLS"
  if [ "$number" = - ]; then
    env -u CORVANTA_BUILD_NUMBER PATH="$work/bin:$PATH" "$work/tree/scripts/package" "$@" >"$work/out" 2>"$work/err"
  else
    CORVANTA_BUILD_NUMBER=$number PATH="$work/bin:$PATH" "$work/tree/scripts/package" "$@" >"$work/out" 2>"$work/err"
  fi
  status=$?
}

# The number from the environment, the path last; then the project's own number without one, even
# after a build of another number; each run keeps the other's package.
package 14
[ "$status" -eq 0 ] || fail "a package of build 14: status $status: $(cat "$work/err")"
[ "$(tail -n 1 "$work/out")" = "$folder/corvanta-sign_14_$architecture.deb" ] ||
  fail "the path printed for build 14: $(cat "$work/out")"
[ "$(cat "$folder/corvanta-sign_14_$architecture.deb" 2>/dev/null)" = "package 14" ] || fail "no package of build 14"
grep -q "^lintian .*corvanta-sign_14_$architecture.deb" "$CALLS" || fail "lintian did not check the package"
# Configured as a release on the shipped callback port, with Debian's hardening and the checkout's
# path mapped away.
configure=$(grep "^cmake -S " "$CALLS")
for flag in "-DCMAKE_BUILD_TYPE=Release" "-DCORVANTA_CALLBACK_PORT=53682" "-D_FORTIFY_SOURCE=" "-fstack-protector-strong" "format-security" \
  "-fPIE" "-ffile-prefix-map=$work/tree=." "-z,relro" "-z,now" "-pie"; do
  [[ "$configure" == *"$flag"* ]] || fail "configured without $flag: $configure"
done
package -
[ "$status" -eq 0 ] || fail "a package of the project's number: status $status: $(cat "$work/err")"
[ "$(tail -n 1 "$work/out")" = "$folder/corvanta-sign_12_$architecture.deb" ] ||
  fail "the path printed without a number: $(cat "$work/out")"
[ -f "$folder/corvanta-sign_14_$architecture.deb" ] || fail "the package of build 14 was deleted"
package 15
[ -f "$folder/corvanta-sign_12_$architecture.deb" ] && [ -f "$folder/corvanta-sign_15_$architecture.deb" ] ||
  fail "the packages of builds 12 and 15 are not both there: $(ls "$folder")"

# Refused before anything is configured or built.
for row in "14a" "" "-3" " 7"; do
  package "$row"
  [ "$status" -eq 2 ] || fail "CORVANTA_BUILD_NUMBER='$row': status $status, not 2"
  [ ! -s "$CALLS" ] || fail "CORVANTA_BUILD_NUMBER='$row': ran $(cat "$CALLS")"
done
package - "$work/no-such-key.pem"
[ "$status" -eq 2 ] && [ ! -s "$CALLS" ] || fail "a missing key file: status $status, ran $(cat "$CALLS")"
package - one two
[ "$status" -eq 2 ] && [ ! -s "$CALLS" ] || fail "two arguments: status $status, ran $(cat "$CALLS")"
grep -q "^usage: " "$work/err" && [ ! -s "$work/out" ] || fail "two arguments: the usage is not on standard error alone"
# Asked for, the usage is the answer: on standard output, nothing on standard error.
for option in --help -h; do
  package - "$option"
  [ "$status" -eq 0 ] && [ ! -s "$CALLS" ] || fail "$option: status $status, ran $(cat "$CALLS")"
  [ "$(cat "$work/out")" = "usage: [CORVANTA_BUILD_NUMBER=N] scripts/package [RELEASE_KEY]" ] && [ ! -s "$work/err" ] ||
    fail "$option: standard output '$(cat "$work/out")', standard error '$(cat "$work/err")'"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/package takes the number given, keeps other packages and prints the path last"
