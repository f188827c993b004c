# What the cases share inside a lab machine (sourced). The machine is the test's own: its network,
# its /etc and its services may be changed at will; all of it goes at power-off.
set -euo pipefail
lab_guest=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
tunnelctl() { python3 "$lab_guest/tunnelctl.py" "$@"; }

# A WireGuard node in the namespace "node", joined to this machine by a veth link (192.0.2.1 here,
# 192.0.2.2 there): wgn (not wg0: wg would find a wireguard-go node by its socket first) with 10.66.0.1/24 on port 51820 and a peer for us, and 10.99.0.1 on its
# loopback for the internet behind it. $1: where our configuration goes; $2: its AllowedIPs;
# $3: kernel (the module's link) or go (wireguard-go, which leaves the module unloaded). Our end of
# the link is lab0, or $NODE_LINK where the machine has a lab0 of its own.
node_up() {
  local config=$1 allowed=${2:-0.0.0.0/0} kind=${3:-kernel} link=${NODE_LINK:-lab0} node_key client_key
  ip netns add node
  ip link add "$link" type veth peer name eth0 netns node
  ip addr add 192.0.2.1/24 dev "$link"
  ip link set "$link" up
  ip -n node addr add 192.0.2.2/24 dev eth0
  ip -n node link set eth0 up
  ip -n node link set lo up
  ip -n node addr add 10.99.0.1/32 dev lo
  node_key=$(wg genkey)
  client_key=$(wg genkey)
  if [ "$kind" = kernel ]; then
    ip -n node link add wgn type wireguard
  else
    ip netns exec node wireguard-go wgn >/dev/null 2>&1
  fi
  echo "$node_key" > /run/node.key
  ip netns exec node wg set wgn listen-port 51820 private-key /run/node.key \
    peer "$(echo "$client_key" | wg pubkey)" allowed-ips 10.66.0.2/32
  ip -n node addr add 10.66.0.1/24 dev wgn
  ip -n node link set wgn up
  cat > "$config" <<EOF
[Interface]
PrivateKey = $client_key
Address = 10.66.0.2/32
DNS = 10.66.0.1

[Peer]
PublicKey = $(echo "$node_key" | wg pubkey)
Endpoint = 192.0.2.2:51820
AllowedIPs = $allowed
PersistentKeepalive = 5
EOF
}

# The bytes the node has had from us and sent us ("received sent").
node_transfer() { ip netns exec node wg show wgn transfer | awk '{ print $2, $3 }'; }

# What the machine's network looks like beside a tunnel: links, addresses, routes of every table,
# policy rules and nftables tables; what a tunnel's stop must bring back exactly.
network_state() {
  ip -br link | awk '{ print $1 }' | sort
  ip -br addr
  ip route show table all | grep -v '^local\|^broadcast\|^multicast\|fe80::\|ff00::' || true
  ip rule show
  ip -6 rule show
  nft list tables
}

# The package's daemon, installed offline from the build's packages; apt takes what else it
# needs from the machine's own folder of packages.
install_package() {
  local deb
  deb=$(ls "$LAB_DEBS"/lumivane-tunneld_*.deb)
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" > /run/apt.log 2>&1 ||
    { cat /run/apt.log >&2; fail "apt-get install $deb"; }
}

# The kind of link the daemon recorded for wg0 ("wireguard": the kernel's; "wireguard-go").
recorded_kind() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["kind"])' "${1:-/run/lumivane/private}/wg0.owned"
}

# Pings 10.99.0.1 (behind the node) through the tunnel until one answers.
through_tunnel() {
  local i
  for i in $(seq 1 30); do ping -c 1 -W 1 10.99.0.1 >/dev/null 2>&1 && return 0; done
  fail "nothing comes back from 10.99.0.1 through the tunnel"
}

# This build's daemon on /run/lumivane/tunneld.sock, outside systemd; sets daemon to its pid once
# it answers.
start_daemon() {
  local i
  mkdir -p /run/lumivane
  "$LAB_BUILD/bin/lumivane-tunneld" --socket /run/lumivane/tunneld.sock --group root >> /run/daemon.log 2>&1 &
  daemon=$!
  for i in $(seq 1 100); do tunnelctl stage > /dev/null 2>&1 && return 0; sleep 0.1; done
  fail "the daemon does not answer on its socket"
}
