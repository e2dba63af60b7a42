# The token host's user unit, enabled for every user on the first installation and again only
# where no one disabled it globally since (the state that deb-systemd-helper keeps).
if [ "$1" = "configure" ] || [ "$1" = "abort-upgrade" ] || [ "$1" = "abort-deconfigure" ] || [ "$1" = "abort-remove" ]; then
  deb-systemd-helper --user unmask 'ctk-hostd.service' >/dev/null || true
  if deb-systemd-helper --quiet --user was-enabled 'ctk-hostd.service'; then
    deb-systemd-helper --user enable 'ctk-hostd.service' >/dev/null || true
  else
    deb-systemd-helper --user update-state 'ctk-hostd.service' >/dev/null || true
  fi
fi
