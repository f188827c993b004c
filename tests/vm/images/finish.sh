#!/bin/sh
# Turns a fresh debootstrap root into one of the lab's machines. Run by vm-image inside the root
# (chroot), with the machine's name as the one argument.
set -eu
name=$1
echo lumivane-vm > /etc/hostname
printf '127.0.0.1\tlocalhost\n127.0.1.1\tlumivane-vm\n::1\tlocalhost ip6-localhost\n' > /etc/hosts
: > /etc/fstab
# Nothing starts on its own while a test runs; the console is the runner's, not a login's.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
    man-db.timer serial-getty@ttyS0.service getty@tty1.service systemd-timesyncd.service; do
  systemctl mask --quiet "$unit"
done
# apt knows only the lab's own folder of packages (the machine has no network).
echo 'deb [trusted=yes] file:/var/local/lab-debs ./' > /etc/apt/sources.list
apt-get update -qq
apt-get clean

# The machine's name server, put there by whoever manages DNS on it: 10.9.9.9 on the plain
# machine; on the others the router's, from DHCP. Their uplink is lab0, one end of a veth pair
# whose other end is in the namespace "lan" (10.9.0.1, the router), where dnsmasq leases
# 10.9.0.100-199 with the router as name server, on the link as a home router is (so a query to
# it would leave outside a tunnel), and a renewal time of 10 s, so a client renews its lease every
# 10 s. What it hands out is /run/lab-lan/options, read again at `systemctl reload lab-lan`.
lan_uplink() {
  cat > /usr/local/sbin/lab-lan <<'SH'
#!/bin/sh
set -eu
mkdir -p /run/lab-lan
[ -f /run/lab-lan/options ] || echo 'option:dns-server,10.9.0.1' > /run/lab-lan/options
ip netns add lan
ip link add lab0 type veth peer name eth0 netns lan
ip -n lan link set lo up
ip -n lan addr add 10.9.0.1/24 dev eth0
ip -n lan link set eth0 up
# Forks once its sockets are bound: whoever starts after the unit finds the server listening.
exec ip netns exec lan dnsmasq --port=0 --no-resolv --no-hosts --user=root --bind-interfaces --interface=eth0 \
  --dhcp-range=10.9.0.100,10.9.0.199,255.255.255.0,2m --dhcp-option=option:T1,10 --dhcp-option=option:T2,60 \
  --no-ping --dhcp-authoritative --dhcp-optsfile=/run/lab-lan/options --dhcp-leasefile=/run/lab-lan/leases \
  --pid-file=/run/lab-lan/pid --log-dhcp
SH
  chmod 0755 /usr/local/sbin/lab-lan
  cat > /etc/systemd/system/lab-lan.service <<'UNIT'
[Unit]
Description=The lab machine's uplink lab0 and the DHCP server behind it
Before=network-pre.target NetworkManager.service
Wants=network-pre.target

[Service]
Type=forking
PIDFile=/run/lab-lan/pid
ExecStart=/usr/local/sbin/lab-lan
ExecReload=/bin/kill -HUP $MAINPID

[Install]
WantedBy=multi-user.target
UNIT
  systemctl enable --quiet lab-lan.service
}
nm_lab_link() { # NetworkManager takes lab0's address and name server from DHCP
  lan_uplink
  mkdir -p /etc/NetworkManager/system-connections /etc/NetworkManager/conf.d
  # A veth is left alone by NetworkManager's udev rules unless named here.
  printf '[main]\nno-auto-default=*\n\n[device-lab0]\nmatch-device=interface-name:lab0\nmanaged=1\n' \
    > /etc/NetworkManager/conf.d/lab-uplink.conf
  cat > /etc/NetworkManager/system-connections/lab.nmconnection <<'NM'
[connection]
id=lab
type=ethernet
interface-name=lab0
autoconnect=true

[ipv4]
method=auto

[ipv6]
method=disabled
NM
  chmod 600 /etc/NetworkManager/system-connections/lab.nmconnection
}
case "$name" in
  plain)
    rm -f /etc/resolv.conf
    printf 'nameserver 10.9.9.9\n' > /etc/resolv.conf ;;
  nm)
    nm_lab_link
    rm -f /etc/resolv.conf
    printf '# written by NetworkManager at boot\n' > /etc/resolv.conf ;;
  resolved-nm)
    nm_lab_link
    ln -sf ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf ;;
  resolvconf)
    # ifupdown's "inet dhcp" in a unit: dhclient's hook hands the lease's name server to
    # resolvconf as lab0.dhclient, at the lease and at every renewal.
    lan_uplink
    cat > /etc/systemd/system/lab-dhcp.service <<'UNIT'
[Unit]
Description=The lab machine's DHCP client on lab0, its name server through resolvconf
After=lab-lan.service resolvconf.service
Requires=lab-lan.service
Wants=resolvconf.service
Before=network-online.target

[Service]
Type=forking
PIDFile=/run/dhclient.lab0.pid
ExecStart=/sbin/dhclient -4 -pf /run/dhclient.lab0.pid -lf /run/dhclient.lab0.leases lab0

[Install]
WantedBy=multi-user.target
UNIT
    systemctl enable --quiet lab-dhcp.service
    ln -sf ../run/resolvconf/resolv.conf /etc/resolv.conf ;;
  *) echo "finish.sh: unknown machine $name" >&2; exit 1 ;;
esac
