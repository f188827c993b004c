#!/usr/bin/env bash
# Installs lumivane-tunneld as a system service: the group whose members may drive tunnels,
# the binary and the unit. Run as root from a build tree; safe to run again.
#   install-tunneld.sh <path to lumivane-tunneld> [user to add to the group]
set -euo pipefail
binary=${1:?usage: install-tunneld.sh <lumivane-tunneld binary> [user]}
user=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" -eq 0 ] || { echo "install-tunneld.sh: run as root" >&2; exit 1; }
getent group lumivane >/dev/null || groupadd --system lumivane
if [ -n "$user" ]; then usermod -a -G lumivane "$user"; fi

install -D -m 0755 "$binary" /usr/local/sbin/lumivane-tunneld
unit=$here/lumivane-tunneld.service
# The unit names the packaged binary in /usr/sbin; this copy runs the one installed above.
sed 's#^ExecStart=/usr/sbin/#ExecStart=/usr/local/sbin/#' "$unit" > /etc/systemd/system/lumivane-tunneld.service
chmod 0644 /etc/systemd/system/lumivane-tunneld.service
install -D -m 0644 "$here/lumivane-tunneld.tmpfiles" /etc/tmpfiles.d/lumivane-tunneld.conf
if command -v systemd-tmpfiles >/dev/null; then systemd-tmpfiles --create lumivane-tunneld.conf || true; fi
if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now lumivane-tunneld.service
fi
echo "lumivane-tunneld installed; members of group lumivane may use /run/lumivane/tunneld.sock"
