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

# The machine's name servers: 10.9.9.9 in every case, put there by whoever manages DNS on it.
nm_lab_link() { # a dummy link that NetworkManager brings up with a name server
  mkdir -p /etc/NetworkManager/system-connections
  cat > /etc/NetworkManager/system-connections/lab.nmconnection <<'NM'
[connection]
id=lab
type=dummy
interface-name=lab0
autoconnect=true

[ipv4]
method=manual
address1=10.9.0.2/24
dns=10.9.9.9;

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
    # What ifupdown's dns-nameservers line would hand to resolvconf for the machine's link.
    cat > /etc/systemd/system/lab-dns.service <<'UNIT'
[Unit]
Description=The lab machine's name server, through resolvconf
After=resolvconf.service
Wants=resolvconf.service
Before=network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'echo "nameserver 10.9.9.9" | /sbin/resolvconf -a lab0.inet'

[Install]
WantedBy=multi-user.target
UNIT
    systemctl enable --quiet lab-dns.service
    ln -sf ../run/resolvconf/resolv.conf /etc/resolv.conf ;;
  *) echo "finish.sh: unknown machine $name" >&2; exit 1 ;;
esac
