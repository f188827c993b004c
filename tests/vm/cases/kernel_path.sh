# The daemon of this build on Debian's kernel, freshly booted (the WireGuard module not loaded),
# against a kernel WireGuard node: a full tunnel (guarded) and a split one are kernel links that
# carry traffic, counted on the node; the guard refuses what leaves outside the full tunnel; each
# stop leaves the machine's network exactly as it was. A listen port that is taken is reported as
# what it is.
source "$(dirname "$0")/../guest/lib.sh"

[ ! -e /sys/module/wireguard ] || fail "the WireGuard module is loaded after the boot"
start_daemon
trap 'status=$?; kill $daemon 2>/dev/null || true; [ $status = 0 ] || cat /run/daemon.log >&2' EXIT

# The node is made after the daemon's first tunnel, so that only our link loads the module; a
# node of the kernel's own kind follows for the rest.
node_up /run/full.conf 0.0.0.0/0 go
before=$(network_state)
resolv=$(cat /etc/resolv.conf)
step "first tunnel on a fresh boot"
tunnelctl start /run/full.conf --kill-switch off > /dev/null
[ "$(recorded_kind)" = wireguard ] || fail "the first tunnel is $(recorded_kind), not a kernel link"
[ -e /sys/module/wireguard ] || fail "a kernel link without the module?"
tunnelctl stop > /dev/null
ip netns pids node | xargs -r kill
ip netns del node
ip link del lab0 2>/dev/null || true

node_up /run/full.conf 0.0.0.0/0 kernel
sed 's|^AllowedIPs = .*|AllowedIPs = 10.66.0.0/24, 10.99.0.0/24|' /run/full.conf > /run/split.conf
before=$(network_state)
for shape in full split; do
  step "a $shape tunnel against the kernel node"
  guard=off; [ $shape = full ] && guard=auto
  tunnelctl start /run/$shape.conf --kill-switch $guard > /dev/null
  [ "$(recorded_kind)" = wireguard ] || fail "the tunnel is $(recorded_kind), not a kernel link"
  [ -z "$(pgrep -f '^wireguard-go -f wg0' || true)" ] || fail "a wireguard-go serves wg0"
  read -r received_before sent_before <<< "$(node_transfer)"
  through_tunnel
  ping -c 20 -i 0.05 -s 1000 -q 10.99.0.1 > /dev/null || fail "pings through the tunnel were lost"
  read -r received sent <<< "$(node_transfer)"
  [ $((received - received_before)) -ge 20000 ] && [ $((sent - sent_before)) -ge 20000 ] ||
    fail "the node counted $((received - received_before)) bytes in, $((sent - sent_before)) out for 20 pings of 1000 bytes"
  if [ $shape = full ]; then
    wg show wg0 fwmark | grep -q '^0x4c56' || fail "no mark of ours on wg0"
    ip rule show | grep -q "lookup $(printf %d "$(wg show wg0 fwmark)")" || fail "no policy rule for our table"
    nft list table inet lumivane_guard > /dev/null || fail "no guard while the full tunnel is up"
    # The node's own address on the link itself, outside the tunnel: the guard refuses it.
    if ping -c 1 -W 1 -I lab0 192.0.2.2 > /dev/null 2>&1; then fail "a ping outside the tunnel got through the guard"; fi
    grep -qx 'nameserver 10.66.0.1' /etc/resolv.conf || fail "the tunnel's name server is missing: $(cat /etc/resolv.conf)"
  else
    [ -z "$(ip rule show | grep -v 'lookup \(local\|main\|default\)')" ] || fail "a split tunnel with policy rules: $(ip rule show)"
    ip route get 10.99.0.1 | grep -q 'dev wg0' || fail "10.99.0.1 is not routed through wg0"
    ip route get 192.0.2.2 | grep -q 'dev lab0' || fail "the node's own address goes through the tunnel"
  fi
  tunnelctl stop > /dev/null
  after=$(network_state)
  [ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after") >&2 || true; fail "the $shape tunnel's stop left something"; }
  [ "$(cat /etc/resolv.conf)" = "$resolv" ] || fail "/etc/resolv.conf after the stop: $(cat /etc/resolv.conf)"
  ! nft list table inet lumivane_guard > /dev/null 2>&1 || fail "the guard stays after the stop"
  ping -c 1 -W 2 -I lab0 192.0.2.2 > /dev/null || fail "the node's link does not answer after the stop"
done

step "a daemon killed beside its kernel link, and the next one"
tunnelctl start /run/full.conf --kill-switch auto > /dev/null
index=$(cat /sys/class/net/wg0/ifindex)
kill -KILL $daemon
wait $daemon 2>/dev/null || true
through_tunnel
start_daemon
tunnelctl wait connected 30 > /dev/null
[ "$(cat /sys/class/net/wg0/ifindex)" = "$index" ] || fail "the restarted daemon did not adopt the running link"
through_tunnel
tunnelctl stop > /dev/null
[ "$(network_state)" = "$before" ] || { diff <(echo "$before") <(network_state) >&2 || true; fail "the adopted tunnel's stop left something"; }

step "a listen port that is taken"
python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 40123)); time.sleep(60)' &
holder=$!
sleep 0.5
sed '/^\[Interface\]/a ListenPort = 40123' /run/split.conf > /run/port.conf
if out=$(tunnelctl start /run/port.conf 2>&1); then fail "a tunnel came up on a taken port"; fi
kill $holder
echo "$out"
grep -q 'Address already in use' <<< "$out" || fail "the taken port is reported as: $out"
[ "$(network_state)" = "$before" ] || fail "the failed start left something"
echo "kernel path: kernel links, full and split, counted, guarded, nothing left"
