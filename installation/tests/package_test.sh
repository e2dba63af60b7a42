#!/usr/bin/env bash
# The Debian package of the build, made by CPack, installed with dpkg into a throwaway root: the
# files it places, and the installer check its maintainer scripts run (a first installation, a
# refusal while a copy of the router runs, a refused downgrade, an upgrade).
#
# package_test.sh CPACK CPACK_CONFIG BUILD_NUMBER APP_STAND_IN
#
# The throwaway root sees the system's programs and package database through overlays in a mount
# namespace of its own, and its own processes only (a PID namespace): nothing is written outside
# the test's folder, and no other program of the machine that happens to share a name with the
# system's is seen. Until the app's window is built, the package carries no app; the test then
# adds APP_STAND_IN, a program the build signed with the app's identity, where the app belongs.
set -euo pipefail

if [ "$#" -ne 4 ]; then
  echo "usage: $0 CPACK CPACK_CONFIG BUILD_NUMBER APP_STAND_IN" >&2
  exit 2
fi
cpack=$1 config=$2 build=$3 stand_in=$4
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package into a throwaway root needs root (mount and PID namespaces, dpkg --root)"
for tool in unshare dpkg dpkg-deb readelf; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare -m -p -f true 2>/dev/null || skip "this system does not let root make mount and PID namespaces"

work=$(mktemp -d /tmp/corvanta-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # TEXT WHAT DESCRIPTION
  case "$1" in *"$2"*) ;; *) fail "$3: \"$2\" not in: $1" ;; esac
}

# --- The package as CPack makes it.
"$cpack" --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
package=$(ls "$work"/out/*.deb)
[ "$(basename "$package")" = "corvanta-sign_${build}_amd64.deb" ] || fail "package file name: $package"
[ "$(dpkg-deb -f "$package" Package)" = corvanta-sign ] || fail "package name"
[ "$(dpkg-deb -f "$package" Version)" = "$build" ] || fail "the version is not the build number"
predepends=$(dpkg-deb -f "$package" Pre-Depends)
for needed in libc6 libplist3 procps; do expect_in "$predepends" "$needed" "Pre-Depends"; done
depends=$(dpkg-deb -f "$package" Depends)
for needed in libc6 libplist3 libssl3; do expect_in "$depends" "$needed" "the computed Depends"; done

dpkg-deb -R "$package" "$work/tree"
bundle="$work/tree/opt/Corvanta Sign.app"
for file in \
  usr/bin/ctk usr/bin/ctk-hostd \
  usr/libexec/corvanta-sign/installer-check usr/libexec/corvanta-sign/verify-app \
  "opt/Corvanta Sign.app/Contents/Info.plist" \
  "opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter" \
  "opt/Corvanta Sign.app/Contents/Library/LaunchAgents/SessionRouter.plist" \
  "opt/Corvanta Sign.app/Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken" \
  usr/share/ro.corvanta.ctk/drivers/ro.corvanta.sign.development.Token.json \
  usr/share/applications/ro.corvanta.sign.desktop \
  usr/share/icons/hicolor/scalable/apps/ro.corvanta.sign.svg \
  usr/lib/systemd/user/ctk-hostd.service \
  usr/lib/systemd/user/default.target.wants/ctk-hostd.service \
  usr/share/doc/corvanta-sign/copyright usr/share/doc/corvanta-sign/changelog.gz; do
  [ -e "$work/tree/$file" ] || fail "the package does not place $file"
done
expect_in "$(cat "$bundle/Contents/Info.plist")" "<string>$build</string>" "the bundle's version"
expect_in "$(cat "$work/tree/DEBIAN/preinst")" "installer-check\" preflight $build" "preinst"
expect_in "$(cat "$work/tree/DEBIAN/postinst")" "installer-check\" postflight $build" "postinst"
[ -x "$work/tree/DEBIAN/installer-check" ] || fail "the check does not travel with the maintainer scripts"
cmp -s "$work/tree/DEBIAN/installer-check" "$work/tree/usr/libexec/corvanta-sign/installer-check" ||
  fail "the check in the control files is not the installed one"
# What the check loads before the dependencies are unpacked (the sanitizers' runtimes of a test
# build aside) is what the package pre-depends on.
for library in $(readelf -d "$work/tree/DEBIAN/installer-check" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  case "$library" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libplist-2.0.so.3 | libasan.so.* | libubsan.so.*) ;;
    *) fail "the installer check loads $library, which the package does not pre-depend on" ;;
  esac
done
desktop=$(cat "$work/tree/usr/share/applications/ro.corvanta.sign.desktop")
expect_in "$desktop" 'Exec="/opt/Corvanta Sign.app/Contents/MacOS/Corvanta Sign"' "the desktop entry"
expect_in "$desktop" "Icon=ro.corvanta.sign" "the desktop entry"
expect_in "$(cat "$work/tree/usr/lib/systemd/user/ctk-hostd.service")" "ExecStart=/usr/bin/ctk-hostd" "the host's service"
[ "$(readlink "$work/tree/usr/lib/systemd/user/default.target.wants/ctk-hostd.service")" = ../ctk-hostd.service ] ||
  fail "the host's service does not start with the session"

# --- The packages the installations use: this build (with the app or its stand-in), an older
# build and a newer one, made from it as a build of another number would be.
repack() {  # NUMBER OUTPUT
  local tree="$work/tree-$1"
  cp -a "$work/tree" "$tree"
  sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
  sed -i "s/<string>$build<\/string>/<string>$1<\/string>/" "$tree/opt/Corvanta Sign.app/Contents/Info.plist"
  sed -i "s/flight $build\$/flight $1/" "$tree/DEBIAN/preinst" "$tree/DEBIAN/postinst"
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$tree" "$2" >/dev/null
}
if [ ! -e "$bundle/Contents/MacOS/Corvanta Sign" ]; then
  install -m 0755 "$stand_in" "$bundle/Contents/MacOS/Corvanta Sign"
fi
repack "$build" "$work/current.deb"
repack $((build - 1)) "$work/older.deb"
repack $((build + 1)) "$work/newer.deb"

# --- Installations into the throwaway root.
cp /bin/sleep "$work/CorvantaSessionRouter"
cat >"$work/inside.sh" <<'INSIDE'
set -uo pipefail
work=$1 build=$2
root=$work/root
mkdir -p "$root"/{usr,etc,var/lib/dpkg,var/log,tmp,run,proc,dev,opt} "$work"/layers/{usr,etc,dpkg}/{upper,work}
chmod 1777 "$root/tmp"
ln -s usr/bin "$root/bin"; ln -s usr/lib "$root/lib"; ln -s usr/lib64 "$root/lib64"; ln -s usr/sbin "$root/sbin"
overlay() { mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/layers/$2/upper,workdir=$work/layers/$2/work" "$3"; }
overlay /usr usr "$root/usr" && overlay /etc etc "$root/etc" && overlay /var/lib/dpkg dpkg "$root/var/lib/dpkg" &&
  mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" || exit 1
marker=$root/run/ro.corvanta.sign.installing
status() { chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}${Version}' corvanta-sign 2>/dev/null; }
install_package() { dpkg --root="$root" --log="$root/var/log/dpkg.log" -i "$1" >"$work/dpkg.log" 2>&1; }
failures=0
fail() { echo "FAILED: $*" >&2; sed 's/^/  dpkg: /' "$work/dpkg.log" >&2; failures=$((failures + 1)); }

# A package recorded by this machine's own database does not count here.
dpkg --root="$root" --log="$root/var/log/dpkg.log" --purge corvanta-sign >/dev/null 2>&1

# A first installation takes over a marker left behind by an interrupted one, and ends the
# reservation once the app is in place.
printf '%s\n' $((build + 7)) >"$marker"
chmod 0644 "$marker"
install_package "$work/current.deb" || fail "the first installation"
[ "$(status)" = "ii $build" ] || fail "installed: $(status)"
[ ! -e "$marker" ] || fail "the marker is left after the installation: $(cat "$marker")"
for file in usr/bin/ctk usr/bin/ctk-hostd "opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter" \
  "opt/Corvanta Sign.app/Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken"; do
  [ -x "$root/$file" ] || fail "not installed: $file"
done

# A copy of the router runs: the installation is refused before anything is reserved or replaced.
"$work/CorvantaSessionRouter" 600 &
router=$!
install_package "$work/current.deb" && fail "installed while a copy of the router runs"
grep -q "^Corvanta Sign: Close Corvanta Sign before installing\." "$work/dpkg.log" || fail "no refusal while the router runs"
[ "$(status)" = "ii $build" ] || fail "after the refusal: $(status)"
[ ! -e "$marker" ] || fail "a refused installation left a marker"
kill "$router"; wait "$router" 2>/dev/null

# An older build is refused and leaves the installed one as it was.
install_package "$work/older.deb" && fail "an older build was installed"
grep -q "^Corvanta Sign: A newer Corvanta Sign is already installed\. Download the latest installer\.$" "$work/dpkg.log" ||
  fail "no refusal of an older build"
[ "$(status)" = "ii $build" ] || fail "after the downgrade: $(status)"
grep -q "<string>$build</string>" "$root/opt/Corvanta Sign.app/Contents/Info.plist" || fail "the app was replaced"
[ ! -e "$marker" ] || fail "a refused downgrade left a marker"

# A newer build replaces it.
install_package "$work/newer.deb" || fail "the upgrade"
[ "$(status)" = "ii $((build + 1))" ] || fail "after the upgrade: $(status)"
grep -q "<string>$((build + 1))</string>" "$root/opt/Corvanta Sign.app/Contents/Info.plist" || fail "the app was not replaced"
[ ! -e "$marker" ] || fail "the upgrade left a marker"
exit "$failures"
INSIDE
unshare -m -p -f --propagation private bash "$work/inside.sh" "$work" "$build" || failures=$((failures + $?))

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "the package places its files and its installer check refuses what it must"
