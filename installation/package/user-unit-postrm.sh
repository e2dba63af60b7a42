# A removed package keeps the unit masked until it is purged, so that its enablement link does not
# start a host that is no longer there.
if [ "$1" = "remove" ] && command -v deb-systemd-helper >/dev/null; then
  deb-systemd-helper --user mask 'ctk-hostd.service' >/dev/null || true
fi
if [ "$1" = "purge" ] && command -v deb-systemd-helper >/dev/null; then
  deb-systemd-helper --user purge 'ctk-hostd.service' >/dev/null || true
  deb-systemd-helper --user unmask 'ctk-hostd.service' >/dev/null || true
fi
