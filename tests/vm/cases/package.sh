# The package on a freshly booted Debian 12 with systemd, a plain /etc/resolv.conf and the
# WireGuard module not loaded: it installs (and brings no DNS tool), its hardened service starts,
# and a tunnel through the service is a kernel link; a full and a split tunnel carry traffic, and
# each stop puts the machine back as it was, its name server included.
source "$(dirname "$0")/../guest/lib.sh"

step "installing"
install_package
! grep -q '^Setting up openresolv' /run/apt.log || fail "openresolv was installed with the package"
systemctl is-active --quiet lumivane-tunneld || fail "the service is not running"
systemd-analyze security lumivane-tunneld.service --no-pager | tail -n 1
[ ! -e /sys/module/wireguard ] || fail "the WireGuard module is loaded before any tunnel: the check would prove nothing"

# The node runs wireguard-go, so that only our link can load the module.
node_up /run/full.conf 0.0.0.0/0 go
before=$(network_state)
resolv=$(cat /etc/resolv.conf)
for shape in full split; do
  step "a $shape tunnel through the service"
  config=/run/full.conf
  if [ $shape = split ]; then sed 's|^AllowedIPs = .*|AllowedIPs = 10.66.0.0/24, 10.99.0.0/24|' /run/full.conf > /run/split.conf; config=/run/split.conf; fi
  tunnelctl start $config > /dev/null
  [ "$(recorded_kind)" = wireguard ] || fail "the tunnel is $(recorded_kind), not a kernel link"
  ip -d link show wg0 | grep -qw wireguard || fail "wg0 is not a kernel WireGuard link"
  [ "$(pgrep -c -f '^wireguard-go -f wg0')" = 0 ] || fail "a wireguard-go serves wg0"
  wg show wg0 peers | grep -q . || fail "wg0 has no peer"
  if [ $shape = full ]; then wg show wg0 fwmark | grep -q '^0x4c56' || fail "no mark of ours on wg0: $(wg show wg0 fwmark)"; fi
  grep -qx 'nameserver 10.66.0.1' /etc/resolv.conf || fail "the tunnel's name server is not in /etc/resolv.conf: $(cat /etc/resolv.conf)"
  through_tunnel
  tunnelctl stop > /dev/null
  [ "$(cat /etc/resolv.conf)" = "$resolv" ] || fail "after the stop /etc/resolv.conf is: $(cat /etc/resolv.conf)"
  [ "$(network_state)" = "$before" ] || { diff <(echo "$before") <(network_state) >&2 || true; fail "the $shape tunnel's stop left something"; }
done
step "removing with a tunnel up"
tunnelctl start /run/full.conf > /dev/null
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q lumivane-tunneld > /run/purge.log 2>&1 || { cat /run/purge.log >&2; fail "apt-get purge"; }
! systemctl is-active --quiet lumivane-tunneld || fail "the service runs after the purge"
[ "$(cat /etc/resolv.conf)" = "$resolv" ] || fail "after the purge /etc/resolv.conf is: $(cat /etc/resolv.conf)"
[ "$(network_state)" = "$before" ] || { diff <(echo "$before") <(network_state) >&2 || true; fail "the purge left something"; }
echo "package: kernel link through the service, full and split, name server restored, removal takes the tunnel down"
