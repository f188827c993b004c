#!/usr/bin/env bash
# Installs lumivane-tunneld as a system service: the group whose members may drive tunnels,
# the binary and the unit. Run as root from a build tree; safe to run again.
#   install-tunneld.sh <path to lumivane-tunneld> [user to add to the group]
#   install-tunneld.sh --uninstall      takes the tunnel down, then the service and its files
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "install-tunneld.sh: run as root" >&2; exit 1; }
with_systemd() { command -v systemctl >/dev/null && [ -d /run/systemd/system ]; }

if [ "${1:-}" = --uninstall ]; then
  # The daemon alone knows what it set up, so the tunnel comes down through it, before the daemon
  # goes; then the folder with the tunnel's private key. The group stays, as with the package.
  if [ -x /usr/local/sbin/lumivane-tunneld ]; then
    /usr/local/sbin/lumivane-tunneld --stop-tunnel --socket /run/lumivane/tunneld.sock || true
  fi
  if with_systemd; then systemctl disable --now lumivane-tunneld.service 2>/dev/null || true; fi
  rm -f /usr/local/sbin/lumivane-tunneld /etc/systemd/system/lumivane-tunneld.service /etc/tmpfiles.d/lumivane-tunneld.conf \
    /etc/NetworkManager/conf.d/90-lumivane-tunneld.conf
  if with_systemd; then systemctl daemon-reload; fi
  rm -rf /run/lumivane/private
  rmdir /run/lumivane 2>/dev/null || true
  # The empty backup file tmpfiles made for resolvconf; one resolvconf filled stays.
  if [ -f /etc/resolv.conf.bak ] && [ ! -s /etc/resolv.conf.bak ]; then rm -f /etc/resolv.conf.bak; fi
  echo "lumivane-tunneld removed; the group lumivane stays"
  exit 0
fi

binary=${1:?usage: install-tunneld.sh <lumivane-tunneld binary> [user] | --uninstall}
user=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

getent group lumivane >/dev/null || groupadd --system lumivane
if [ -n "$user" ]; then usermod -a -G lumivane "$user"; fi

install -D -m 0755 "$binary" /usr/local/sbin/lumivane-tunneld
unit=$here/lumivane-tunneld.service
# The unit names the packaged binary in /usr/sbin; this copy runs the one installed above.
sed 's#^ExecStart=/usr/sbin/#ExecStart=/usr/local/sbin/#' "$unit" > /etc/systemd/system/lumivane-tunneld.service
chmod 0644 /etc/systemd/system/lumivane-tunneld.service
install -D -m 0644 "$here/lumivane-tunneld.tmpfiles" /etc/tmpfiles.d/lumivane-tunneld.conf
install -D -m 0644 "$here/lumivane-tunneld.networkmanager.conf" /etc/NetworkManager/conf.d/90-lumivane-tunneld.conf
if command -v systemd-tmpfiles >/dev/null; then systemd-tmpfiles --create lumivane-tunneld.conf || true; fi
if with_systemd; then
  systemctl daemon-reload
  systemctl enable --now lumivane-tunneld.service
fi
echo "lumivane-tunneld installed; members of group lumivane may use /run/lumivane/tunneld.sock"
