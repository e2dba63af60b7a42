#!/usr/bin/env bash
# The Debian package of the build, made by CPack, installed with dpkg into a throwaway root: the
# files it places, and the installer check its maintainer scripts run (a first installation, a
# refusal while a copy of the app or the router runs, a refused downgrade, an upgrade), and what
# dpkg, a restart and an administrator do to it (an unpacking configured after a restart and again,
# an unpacking undone, an unpacking killed, dpkg-reconfigure, a foreign folder at the app's place,
# the host's user unit disabled, a removal).
#
# package_test.sh CPACK CPACK_CONFIG BUILD_NUMBER APP_STAND_IN CMAKE UNOWN_OPT_SCRIPT
#
# The throwaway root sees the system's programs and package database through overlays in a mount
# namespace of its own, and its own processes only (a PID namespace): nothing is written outside
# the test's folder, and no other program of the machine that happens to share a name with the
# system's is seen. Until the app's window is built, the package carries no app; the test then
# adds APP_STAND_IN, a program the build signed with the app's identity, where the app belongs.
# A copy of the package that this machine itself has installed is neither seen nor touched.
set -euo pipefail

if [ "$#" -ne 6 ]; then
  echo "usage: $0 CPACK CPACK_CONFIG BUILD_NUMBER APP_STAND_IN CMAKE UNOWN_OPT_SCRIPT" >&2
  exit 2
fi
cpack=$1 config=$2 build=$3 stand_in=$4 cmake=$5 unown_opt=$6
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package into a throwaway root needs root (mount and PID namespaces, dpkg --root)"
for tool in unshare dpkg dpkg-deb readelf ar tar dpkg-reconfigure systemctl; do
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
for needed in libc6 libplist3 libssl3 procps; do expect_in "$predepends" "$needed" "Pre-Depends"; done
depends=$(dpkg-deb -f "$package" Depends)
for needed in libc6 libplist3 libssl3; do expect_in "$depends" "$needed" "the computed Depends"; done
# What the programs start by path: /usr/bin/pinentry and xdg-open.
for needed in "pinentry-curses | pinentry" xdg-utils; do expect_in "$depends" "$needed" "Depends"; done
# /opt is the system's: a package that owned it would take an empty /opt away with it.
members=$(dpkg-deb -c "$package" | awk '{ print $6 }')
! grep -qx './opt/' <<<"$members" || fail "the package owns /opt"

dpkg-deb -R "$package" "$work/tree"
bundle="$work/tree/opt/Corvanta Sign.app"
for file in \
  usr/bin/ctk usr/bin/ctk-hostd \
  usr/libexec/corvanta-sign/installer-check usr/libexec/corvanta-sign/verify-app \
  "opt/Corvanta Sign.app/Contents/Info.plist" \
  "opt/Corvanta Sign.app/Contents/Resources/CorvantaMark.png" \
  "opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter" \
  "opt/Corvanta Sign.app/Contents/Library/LaunchAgents/SessionRouter.plist" \
  "opt/Corvanta Sign.app/Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken" \
  usr/share/ro.corvanta.ctk/drivers/ro.corvanta.sign.development.Token.json \
  usr/share/applications/ro.corvanta.sign.desktop \
  usr/share/icons/hicolor/scalable/apps/ro.corvanta.sign.svg \
  usr/lib/systemd/user/ctk-hostd.service \
  usr/share/doc/corvanta-sign/copyright usr/share/doc/corvanta-sign/changelog.gz; do
  [ -e "$work/tree/$file" ] || fail "the package does not place $file"
done
expect_in "$(cat "$bundle/Contents/Info.plist")" "<string>$build</string>" "the bundle's version"
expect_in "$(cat "$work/tree/DEBIAN/preinst")" "installer-check\" preflight $build" "preinst"
expect_in "$(cat "$work/tree/DEBIAN/postinst")" "installer-check\" configure $build" "postinst"
expect_in "$(cat "$work/tree/DEBIAN/postrm")" "installer-check\" withdraw $build" "postrm"
for tool in installer-check verify-app; do
  [ -x "$work/tree/DEBIAN/$tool" ] || fail "$tool does not travel with the maintainer scripts"
  cmp -s "$work/tree/DEBIAN/$tool" "$work/tree/usr/libexec/corvanta-sign/$tool" ||
    fail "$tool in the control files is not the installed one"
  # What the check and its identity tool load before the dependencies are unpacked (the
  # sanitizers' runtimes of a test build aside) is what the package pre-depends on.
  for library in $(readelf -d "$work/tree/DEBIAN/$tool" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    case "$library" in
      libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libplist-2.0.so.3 | libcrypto.so.3 | libasan.so.* | libubsan.so.*) ;;
      *) fail "$tool loads $library, which the package does not pre-depend on" ;;
    esac
  done
done
desktop=$(cat "$work/tree/usr/share/applications/ro.corvanta.sign.desktop")
expect_in "$desktop" 'Exec="/opt/Corvanta Sign.app/Contents/MacOS/Corvanta Sign"' "the desktop entry"
expect_in "$desktop" "Icon=ro.corvanta.sign" "the desktop entry"
expect_in "$desktop" "StartupWMClass=Corvanta Sign" "the desktop entry"
expect_in "$(cat "$work/tree/usr/lib/systemd/user/ctk-hostd.service")" "ExecStart=/usr/bin/ctk-hostd" "the host's service"
# Enabled by the maintainer scripts, not by a link the package owns, which no one could disable.
[ ! -e "$work/tree/usr/lib/systemd/user/default.target.wants" ] || fail "the package owns the host's enablement"

# --- The packages the installations use: this build (with the app or its stand-in), an older
# build and a newer one, made from it as a build of another number would be.
repack() {  # NUMBER OUTPUT
  local tree="$work/tree-$1"
  cp -a "$work/tree" "$tree"
  sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
  sed -i "s/<string>$build<\/string>/<string>$1<\/string>/" "$tree/opt/Corvanta Sign.app/Contents/Info.plist"
  sed -i "s/\(preflight\|configure\|withdraw\) $build\b/\1 $1/" "$tree/DEBIAN/preinst" "$tree/DEBIAN/postinst" \
    "$tree/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$tree" "$2" >/dev/null
  "$cmake" -DPACKAGE="$2" -P "$unown_opt"
}
if [ ! -e "$bundle/Contents/MacOS/Corvanta Sign" ]; then
  install -m 0755 "$stand_in" "$bundle/Contents/MacOS/Corvanta Sign"
fi
repack "$build" "$work/current.deb"
repack $((build - 1)) "$work/older.deb"
repack $((build + 1)) "$work/newer.deb"
# Another package that places a file of this one.
mkdir -p "$work/other/DEBIAN" "$work/other/usr/bin"
printf 'Package: other-ctk\nVersion: 1\nArchitecture: all\nMaintainer: Test <test@example.org>\nDescription: a file of the same name\n' \
  >"$work/other/DEBIAN/control"
printf '#!/bin/sh\n' >"$work/other/usr/bin/ctk"
chmod 0755 "$work/other/usr/bin/ctk"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$work/other" "$work/other.deb" >/dev/null
# Empty packages in place of the programs the package depends on by name, for a machine that lacks
# them: installed into the throwaway root only where its copy of the database has none.
for name in xdg-utils pinentry-curses; do
  mkdir -p "$work/$name/DEBIAN"
  printf 'Package: %s\nVersion: 0\nArchitecture: all\nMaintainer: Test <test@example.org>\nDescription: stand-in\n' \
    "$name" >"$work/$name/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$work/$name" "$work/$name.deb" >/dev/null
done

# --- Installations into the throwaway root.
cp /bin/sleep "$work/CorvantaSessionRouter"
cp /bin/sleep "$work/corvanta-sign-model"
cat >"$work/inside.sh" <<'INSIDE'
set -uo pipefail
work=$1 build=$2
root=$work/root
mkdir -p "$root"/{usr,etc,var/lib/dpkg,var/log,var/cache/debconf,tmp,run,proc,dev,opt} "$work"/layers/{usr,etc,dpkg}/{upper,work}
chmod 1777 "$root/tmp"
ln -s usr/bin "$root/bin"; ln -s usr/lib "$root/lib"; ln -s usr/lib64 "$root/lib64"; ln -s usr/sbin "$root/sbin"
overlay() { mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/layers/$2/upper,workdir=$work/layers/$2/work" "$3"; }
overlay /usr usr "$root/usr" && overlay /etc etc "$root/etc" && overlay /var/lib/dpkg dpkg "$root/var/lib/dpkg" &&
  mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" || exit 1
marker=$root/run/ro.corvanta.sign.installing
app="$root/opt/Corvanta Sign.app"
enablement=$root/etc/systemd/user/default.target.wants/ctk-hostd.service
status() { chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}${Version}' corvanta-sign 2>/dev/null; }
dpkg_root() { dpkg --root="$root" --log="$root/var/log/dpkg.log" "$@" >"$work/dpkg.log" 2>&1; }
install_package() { dpkg_root -i "$1"; }
failures=0
fail() { echo "FAILED: $*" >&2; sed 's/^/  dpkg: /' "$work/dpkg.log" >&2; failures=$((failures + 1)); }
refused_with() {  # LINE DESCRIPTION
  grep -qxF "Corvanta Sign: $1" "$work/dpkg.log" || fail "$2: no line \"Corvanta Sign: $1\""
}
no_marker() { [ ! -e "$marker" ] || fail "$1 left a reservation: $(cat "$marker")"; }
installed_build() {  # BUILD DESCRIPTION
  [ "$(status)" = "ii $1" ] || fail "$2: $(status)"
  grep -q "<string>$1</string>" "$app/Contents/Info.plist" 2>/dev/null || fail "$2: the app is not build $1"
}
copy_running_refused() {  # PROGRAM
  "$1" 600 &
  local copy=$!
  install_package "$work/current.deb" && fail "installed while $(basename "$1") runs"
  refused_with "Close Corvanta Sign before installing. If a certificate request is open, finish or cancel it and close that app. Other users of this computer must also quit Corvanta Sign. If this continues, restart the computer and run the installer before opening Corvanta Sign." \
    "$(basename "$1") runs"
  installed_build "$build" "after the refusal while $(basename "$1") runs"
  no_marker "a refusal while $(basename "$1") runs"
  kill "$copy"; wait "$copy" 2>/dev/null
}

# This machine's own installation of the package, if any, is not seen here: its record leaves the
# root's copy of the package database and its files are hidden, without running its scripts.
if [ -e "$root/var/lib/dpkg/info/corvanta-sign.list" ]; then
  while IFS= read -r path; do
    if [ -f "$root$path" ] || [ -L "$root$path" ]; then rm -f "$root$path"; fi
  done <"$root/var/lib/dpkg/info/corvanta-sign.list"
  rm -f "$root"/var/lib/dpkg/info/corvanta-sign.*
fi
awk 'BEGIN { RS = ""; ORS = "\n\n" } !/(^|\n)Package: corvanta-sign\n/' "$root/var/lib/dpkg/status" >"$work/status"
cat "$work/status" >"$root/var/lib/dpkg/status"
[ "$(status)" = "" ] || { echo "FAILED: the machine's record is still seen: $(status)" >&2; exit 1; }
for name in xdg-utils pinentry-curses; do
  if [ "$(chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}' "$name" 2>/dev/null)" != "ii " ]; then
    dpkg_root -i "$work/$name.deb" || fail "installing a stand-in of $name"
  fi
done

# A first installation takes over a marker left behind by an interrupted one, and ends the
# reservation once the app is in place. The token host starts with every user's session.
printf '%s\n' $((build + 7)) >"$marker"
chmod 0644 "$marker"
install_package "$work/current.deb" || fail "the first installation"
installed_build "$build" "the first installation"
no_marker "the first installation"
for file in usr/bin/ctk usr/bin/ctk-hostd "opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter" \
  "opt/Corvanta Sign.app/Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken"; do
  [ -x "$root/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$enablement")" = /usr/lib/systemd/user/ctk-hostd.service ] || fail "the host is not enabled for users"

# An administrator disables the host for every user; the package's later runs keep it disabled.
chroot "$root" systemctl --global disable ctk-hostd.service >"$work/dpkg.log" 2>&1 || fail "systemctl --global disable"
[ ! -e "$enablement" ] && [ ! -L "$enablement" ] || fail "systemctl --global disable left the host enabled"

# dpkg-reconfigure runs the checks of an installation of the build in place again.
chroot "$root" env DEBIAN_FRONTEND=noninteractive dpkg-reconfigure corvanta-sign >"$work/dpkg.log" 2>&1 ||
  fail "dpkg-reconfigure ended with $?"
installed_build "$build" "after dpkg-reconfigure"
no_marker "dpkg-reconfigure"

# A copy of the app without its window, or of the router, runs: the installation is refused before
# anything is reserved or replaced.
copy_running_refused "$work/corvanta-sign-model"
copy_running_refused "$work/CorvantaSessionRouter"

# An older build is refused and leaves the installed one as it was.
install_package "$work/older.deb" && fail "an older build was installed"
refused_with "A newer Corvanta Sign is already installed. Download the latest installer." "an older build"
installed_build "$build" "after the downgrade"
no_marker "a refused downgrade"

# An upgrade that dpkg undoes (a file it cannot replace: a mount point) leaves the installed build
# and no reservation.
mount --bind "$root/usr/bin/ctk" "$root/usr/bin/ctk" || fail "mounting over /usr/bin/ctk"
install_package "$work/newer.deb" && fail "an upgrade over a file dpkg cannot replace"
grep -q "unable to .* '\\./usr/bin/ctk'" "$work/dpkg.log" ||
  fail "the upgrade failed, but not at the file in the way"
umount "$root/usr/bin/ctk"
installed_build "$build" "after the undone upgrade"
no_marker "an undone upgrade"

# A newer build replaces it.
install_package "$work/newer.deb" || fail "the upgrade"
installed_build $((build + 1)) "after the upgrade"
no_marker "the upgrade"
[ ! -e "$enablement" ] && [ ! -L "$enablement" ] || fail "the upgrade enabled the host the administrator disabled"

# Removal takes every file of the package away and keeps the host's user unit masked, so that an
# enablement link left behind starts nothing; a purge then forgets the package, its folders and
# what it kept of the unit's state, and leaves /opt, which is the system's.
chroot "$root" dpkg-query -L corvanta-sign >"$work/files" 2>/dev/null || fail "listing the package's files"
dpkg_root --remove corvanta-sign || fail "the removal"
[[ "$(status)" != i* ]] || fail "after the removal: $(status)"
while IFS= read -r path; do
  if [ -f "$root$path" ] || [ -L "$root$path" ]; then fail "the removal left $path"; fi
done <"$work/files"
[ "$(readlink "$root/etc/systemd/user/ctk-hostd.service")" = /dev/null ] || fail "the removal left the host's unit unmasked"
dpkg_root --purge corvanta-sign || fail "the purge"
[ "$(status)" = "" ] || fail "after the purge: $(status)"
for folder in "$app" "$root/usr/libexec/corvanta-sign"; do
  [ ! -e "$folder" ] || fail "the purge left $folder"
done
leftovers=$(find "$root/etc/systemd/user" "$root/var/lib/systemd" -name '*ctk-hostd*' 2>/dev/null
  grep -rls ctk-hostd "$root/var/lib/systemd" 2>/dev/null)
[ -z "$leftovers" ] || fail "the purge left the host's unit state: $leftovers"
[ -d "$root/opt" ] || fail "the purge took /opt away"

# dpkg killed while it unpacks (after the reservation, before the files are in place): the package
# is left half installed, with the files it has unpacked so far under dpkg's temporary names.
kill_while_unpacking() {  # PACKAGE DESCRIPTION
  dpkg --root="$root" --log="$root/var/log/dpkg.log" -i "$1" >"$work/dpkg.log" 2>&1 &
  local installing=$! waited=0
  until [ -n "$(find "$app" -name '*.dpkg-new' -print -quit 2>/dev/null)" ]; do
    kill -0 "$installing" 2>/dev/null && [ "$waited" -lt 6000 ] || break
    sleep 0.01
    waited=$((waited + 1))
  done
  kill -KILL "$installing" 2>/dev/null
  wait "$installing" 2>/dev/null
  [[ "$(status)" == iHR* ]] || fail "$2: not half installed: $(status)"
  [ -n "$(find "$app" -name '*.dpkg-new' -print -quit 2>/dev/null)" ] || fail "$2: no file left unpacked"
  [ -e "$marker" ] || fail "$2: no reservation"
}
no_unpacked_files() {  # DESCRIPTION
  local left
  left=$(find "$root/opt" "$root/usr" -name '*.dpkg-new' 2>/dev/null)
  [ -z "$left" ] || fail "$1 left unpacked files: $left"
}

# A first installation killed while dpkg unpacks it: dpkg has written no file list yet, and no
# identity check can pass over the unpacked files, but dpkg records them as the package's half
# installed: installed again, the package is whole and the reservation gone.
kill_while_unpacking "$work/current.deb" "a first installation killed"
install_package "$work/current.deb" || fail "installing again after a first installation was killed"
installed_build "$build" "installed again after a first installation was killed"
no_marker "installed again after a first installation was killed"
no_unpacked_files "installed again after a first installation was killed"

# An upgrade killed while dpkg unpacks it, then the half-installed package removed: nothing of it
# is left, the reservation included.
chroot "$root" dpkg-query -L corvanta-sign >"$work/files" 2>/dev/null || fail "listing the package's files"
kill_while_unpacking "$work/newer.deb" "an upgrade killed"
dpkg_root --remove --force-remove-reinstreq corvanta-sign || fail "removing the half-installed package"
[[ "$(status)" != i* ]] || fail "after removing the half-installed package: $(status)"
while IFS= read -r path; do
  if [ -f "$root$path" ] || [ -L "$root$path" ]; then fail "removing the half-installed package left $path"; fi
done <"$work/files"
no_unpacked_files "removing the half-installed package"
[ ! -e "$app" ] || fail "removing the half-installed package left $(find "$app")"
no_marker "removing the half-installed package"
dpkg_root --purge corvanta-sign || fail "purging the half-installed package"

# A first installation that dpkg undoes (a file of another package) leaves no reservation.
dpkg_root -i "$work/other.deb" || fail "installing another package"
install_package "$work/current.deb" && fail "installed over another package's file"
grep -q "trying to overwrite '/usr/bin/ctk'" "$work/dpkg.log" || fail "no conflict at /usr/bin/ctk"
[ "$(status)" != "ii $build" ] || fail "installed over another package's file: $(status)"
no_marker "an undone first installation"
dpkg_root --purge other-ctk corvanta-sign || fail "removing the other package"

# A foreign folder at the app's place: the check's own line, from the identity tool that travels
# with it (nothing of the package is installed yet), and the folder left as it was.
mkdir -p "$app/Contents"
echo foreign >"$app/Contents/file"
install_package "$work/current.deb" && fail "installed over a foreign folder"
refused_with "The existing app could not be verified as Corvanta Sign. Contact Corvanta support." "a foreign folder"
[ "$(cat "$app/Contents/file")" = foreign ] || fail "the foreign folder was changed"
no_marker "a refusal of a foreign folder"
rm -r "$app"

# Unpacked, then the reservation gone as a restart empties /run: the configure step still
# completes the installation. A configure step that ran before dpkg recorded it runs again.
dpkg_root --unpack "$work/current.deb" || fail "the unpacking"
[ -e "$marker" ] || fail "the unpacking made no reservation"
rm -f "$marker"
dpkg_root --configure -a || fail "configuring after a restart"
installed_build "$build" "configured after a restart"
dpkg_root --unpack "$work/current.deb" || fail "the second unpacking"
chroot "$root" /var/lib/dpkg/info/corvanta-sign.postinst configure "" >"$work/dpkg.log" 2>&1 || fail "the first configure step"
no_marker "the first configure step"
dpkg_root --configure -a || fail "the configure step run again"
installed_build "$build" "configured twice"
no_marker "the configure step run again"
exit "$failures"
INSIDE
unshare -m -p -f --propagation private bash "$work/inside.sh" "$work" "$build" || failures=$((failures + $?))

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "the package places its files and its installer check refuses what it must"
