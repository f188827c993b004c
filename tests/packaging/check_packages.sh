#!/usr/bin/env bash
# The two Debian packages: they build from this tree, lintian finds no errors in them, and they
# install into a scratch copy of this machine's root (an overlay in a private mount namespace, so
# the machine itself is never touched): every file in place with its mode, the group made, the
# service enabled, the client answering --version, the desktop files valid, the unit verified;
# removal takes the tunnel down through the running daemon and deletes its key folder; a purge
# then takes everything away again (firewall tables of ours included), and the build tree's install script does the same round; a
# removal after the service was stopped (which keeps its tunnel) starts it to take the tunnel down.
#   check_packages.sh <source dir> <build dir>
set -euo pipefail
source_dir=${1:?source dir}
build_dir=${2:?build dir}
version=$(sed -n 's/^project(Lumivane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing packages into a scratch root needs root"
  exit 77
fi
if [ -z "${LUMIVANE_IN_NAMESPACE:-}" ]; then
  # Everything below runs in a mount namespace of its own; its mounts end with it. The network
  # namespace is its own too, so the firewall tables the removal takes away are only this test's.
  LUMIVANE_IN_NAMESPACE=1 exec unshare --mount --net --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/lumivane-packages.XXXXXX)
daemon_pid=
trap '[ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
  [ ! -s "$work/layers/root/tmp/unit.pid" ] || kill "$(cat "$work/layers/root/tmp/unit.pid")" 2>/dev/null || true
  umount -R "$work/layers" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== building the packages"
LUMIVANE_BUILD_DIR=$build_dir LUMIVANE_DIST_DIR=$work/dist LUMIVANE_JOBS=${LUMIVANE_JOBS:-2} \
  "$source_dir/scripts/package" >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; fail "scripts/package"; }
client=$work/dist/lumivane_${version}-1_amd64.deb
daemon=$work/dist/lumivane-tunneld_${version}-1_amd64.deb
[ -f "$client" ] && [ -f "$daemon" ] || fail "expected $client and $daemon, got: $(ls "$work/dist")"

echo "== lintian"
lintian --tag-display-limit 0 "$client" "$daemon" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.txt" || true
! grep -q '^E:' "$work/lintian.txt" || fail "lintian reports errors"

echo "== installing into a scratch root"
mkdir -p "$work/layers"
# The changes land on a tmpfs, so the layers never overlap and the disk keeps nothing.
mount -t tmpfs -o mode=0755 scratch "$work/layers"
mkdir -p "$work/layers"/{upper,work,root}
mount -t overlay overlay -o lowerdir=/,upperdir="$work/layers/upper",workdir="$work/layers/work" "$work/layers/root"
root=$work/layers/root
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755 run "$root/run"
mkdir -p "$root/tmp/debs" && cp "$client" "$daemon" "$root/tmp/debs/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# A machine that never had the packages: no group, no unit, no enablement.
in_root sh -c 'getent group lumivane >/dev/null && groupdel lumivane; rm -f /etc/systemd/system/lumivane-tunneld.service /etc/systemd/system/multi-user.target.wants/lumivane-tunneld.service; true'
in_root dpkg -i /tmp/debs/lumivane-tunneld_${version}-1_amd64.deb /tmp/debs/lumivane_${version}-1_amd64.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }

echo "== files, modes, group, enablement"
expect() { # path, type and mode as stat prints them
  local got
  got=$(stat -c '%F %a %U:%G' "$root$1" 2>/dev/null) || fail "$1 is missing"
  [ "$got" = "$2" ] || fail "$1: $got, expected $2"
}
expect /usr/lib/lumivane/lumivane "regular file 755 root:root"
expect /usr/lib/lumivane/lib/liblumivane_uiengine.so "regular file 644 root:root"
expect /usr/lib/lumivane/lib/liblumivane_widgets_tray.so "regular file 644 root:root"
# The program loads it only at run time, so the package must name what it needs itself.
dpkg-deb -f "$client" Depends | grep -q libqt6widgets6 || fail "the client package does not depend on Qt Widgets for its XEmbed tray"
expect /usr/lib/lumivane/data/app.so "regular file 644 root:root"
expect /usr/bin/lumivane "symbolic link 777 root:root"
expect /usr/share/applications/app.lumivane.Lumivane.desktop "regular file 644 root:root"
expect /usr/share/metainfo/app.lumivane.Lumivane.metainfo.xml "regular file 644 root:root"
expect /usr/share/icons/hicolor/scalable/apps/app.lumivane.Lumivane.svg "regular file 644 root:root"
for size in 16 22 24 32 48 64 128 256 512; do
  expect /usr/share/icons/hicolor/${size}x${size}/apps/app.lumivane.Lumivane.png "regular file 644 root:root"
done
expect /usr/share/man/man1/lumivane.1.gz "regular file 644 root:root"
expect /usr/share/bash-completion/completions/lumivane "regular file 644 root:root"
expect /usr/share/zsh/vendor-completions/_lumivane "regular file 644 root:root"
expect /usr/share/fish/vendor_completions.d/lumivane.fish "regular file 644 root:root"
expect /usr/lib/systemd/user/lumivane.service "regular file 644 root:root"
expect /usr/sbin/lumivane-tunneld "regular file 755 root:root"
expect /lib/systemd/system/lumivane-tunneld.service "regular file 644 root:root"
expect /usr/lib/tmpfiles.d/lumivane-tunneld.conf "regular file 644 root:root"
expect /usr/lib/NetworkManager/conf.d/90-lumivane-tunneld.conf "regular file 644 root:root"
expect /usr/share/man/man8/lumivane-tunneld.8.gz "regular file 644 root:root"
for package in lumivane lumivane-tunneld; do
  expect /usr/share/doc/$package/copyright "regular file 644 root:root"
  expect /usr/share/doc/$package/changelog.Debian.gz "regular file 644 root:root"
done
in_root getent group lumivane >/dev/null || fail "the group lumivane was not made"
[ -L "$root/etc/systemd/system/multi-user.target.wants/lumivane-tunneld.service" ] || fail "the service was not enabled"

echo "== the installed client runs"
got=$(in_root lumivane --version) || fail "lumivane --version failed"
[ "$got" = "lumivane $version" ] || fail "lumivane --version said '$got'"
in_root lumivane --help | grep -q -- '--version' || fail "lumivane --help does not list --version"
in_root lumivane status --help | grep -q -- '--watch' || fail "lumivane status --help does not list --watch"
# No client runs in the scratch root: the command says so, and ends with 3.
in_root env XDG_RUNTIME_DIR=/tmp lumivane status >/dev/null 2>&1 && fail "lumivane status without a client succeeded"
[ "$(in_root env XDG_RUNTIME_DIR=/tmp lumivane status >/dev/null 2>&1; echo $?)" = 3 ] || fail "lumivane status without a client did not end with 3"
[ -z "$(find "$root/etc/systemd/user" -name lumivane.service 2>/dev/null)" ] || fail "the user service was enabled by the package"
# The test inspector stays out of packages: not offered, and refused when asked for.
! in_root lumivane --help | grep -q -- '--inspector' || fail "lumivane --help offers the test inspector"
got=$(in_root lumivane --inspector /tmp/inspector.sock 2>&1) && fail "lumivane --inspector was accepted"
[[ $got == *"no inspector"* ]] || fail "lumivane --inspector said '$got'"

echo "== desktop entry, metadata, unit"
desktop-file-validate "$root/usr/share/applications/app.lumivane.Lumivane.desktop" | grep -v '^.*: hint:' | grep . && fail "desktop entry" || true
appstreamcli validate --no-net "$root/usr/share/metainfo/app.lumivane.Lumivane.metainfo.xml" >"$work/appstream.txt" 2>&1 ||
  { cat "$work/appstream.txt" >&2; fail "AppStream metadata"; }
# The unit's Documentation= is checked in the scratch root itself; verify would ask this machine.
in_root man -w 8 lumivane-tunneld >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man page lumivane-tunneld(8) not found"
systemd-analyze verify --man=no --root="$root" lumivane-tunneld.service 2>&1 | tee "$work/verify.txt"
# The user service: verify takes no --root with --user, so a copy that starts the scratch root's program.
mkdir -p -m 0700 "$work/user-run"
sed "s|^ExecStart=/usr/bin/lumivane|ExecStart=$root/usr/bin/lumivane|" "$root/usr/lib/systemd/user/lumivane.service" >"$work/lumivane.service"
XDG_RUNTIME_DIR="$work/user-run" systemd-analyze verify --user --man=no "$work/lumivane.service" 2>&1 | tee -a "$work/verify.txt"
[ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify has complaints"
systemd-analyze security --offline=yes --root="$root" --threshold=30 lumivane-tunneld.service >"$work/security.txt" 2>&1 ||
  { cat "$work/security.txt" >&2; fail "the unit's exposure is above 3.0"; }
grep 'Overall exposure level' "$work/security.txt"

# The installed daemon, serving as the unit would (in a network namespace of its own, so it never
# looks at this machine's links), with a key file in its folder. Debug lines show each request.
serve_in_root() { # binary
  rm -f "$root/run/lumivane/tunneld.sock"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare --net "$1" --verbose --interface lvpkg0 \
    >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 100); do [ -S "$root/run/lumivane/tunneld.sock" ] && break; sleep 0.1; done
  [ -S "$root/run/lumivane/tunneld.sock" ] || { cat "$work/daemon.log" >&2; fail "$1 did not come up"; }
  echo "PrivateKey = not a real key" >"$root/run/lumivane/private/lvpkg0.conf"
}
# What removal must have done: asked that daemon to stop the tunnel, then deleted the key folder.
removal_stopped_tunnel() { # log of the removal
  grep -q 'lumivane-tunneld: no tunnel was running' "$1" || { cat "$1" >&2; fail "removal did not stop the tunnel"; }
  grep -q 'debug: request stop' "$work/daemon.log" || { cat "$work/daemon.log" >&2; fail "the daemon was not asked to stop"; }
  [ ! -e "$root/run/lumivane/private" ] || fail "the key folder /run/lumivane/private is still there"
  kill "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

echo "== purge stops the tunnel first and leaves nothing behind"
serve_in_root /usr/sbin/lumivane-tunneld
# As a daemon that died while blocking would leave them: its tables and the wish to be connected.
nft -f - <<'EOF2' || fail "could not make the tables a daemon leaves"
add table inet lumivane_guard
add chain inet lumivane_guard output { type filter hook output priority filter; policy accept; }
add table ip lumivane_routing
add table inet someone_else
EOF2
echo '{"target":"connected"}' >"$root/run/lumivane/private/target.json"
in_root dpkg --purge lumivane lumivane-tunneld >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
removal_stopped_tunnel "$work/purge.log"
tables=$(nft list tables)
! grep -q lumivane <<<"$tables" || fail "tables of ours are left after the purge: $tables"
grep -q someone_else <<<"$tables" || fail "the purge took another program's table"
nft delete table inet someone_else
for path in /usr/lib/lumivane /usr/bin/lumivane /usr/sbin/lumivane-tunneld /lib/systemd/system/lumivane-tunneld.service \
  /usr/lib/NetworkManager/conf.d/90-lumivane-tunneld.conf /var/lib/lumivane-tunneld \
  /etc/systemd/system/multi-user.target.wants/lumivane-tunneld.service /usr/share/doc/lumivane; do
  [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is still there after the purge"
done
echo "== the build tree's install script, there and back"
# From a copy inside the scratch root: the tree may live on a mount the overlay does not show.
mkdir -p "$root/tmp/tree/bin"
cp "$source_dir"/tunneld/{install-tunneld.sh,lumivane-tunneld.service,lumivane-tunneld.tmpfiles,lumivane-tunneld.networkmanager.conf} "$root/tmp/tree/"
cp "$build_dir/bin/lumivane-tunneld" "$root/tmp/tree/bin/"
in_root /tmp/tree/install-tunneld.sh /tmp/tree/bin/lumivane-tunneld >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "install-tunneld.sh"; }
expect /usr/local/sbin/lumivane-tunneld "regular file 755 root:root"
expect /etc/systemd/system/lumivane-tunneld.service "regular file 644 root:root"
expect /etc/NetworkManager/conf.d/90-lumivane-tunneld.conf "regular file 644 root:root"
serve_in_root /usr/local/sbin/lumivane-tunneld
in_root /tmp/tree/install-tunneld.sh --uninstall >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log" >&2; fail "install-tunneld.sh --uninstall"; }
removal_stopped_tunnel "$work/uninstall.log"
for path in /usr/local/sbin/lumivane-tunneld /etc/systemd/system/lumivane-tunneld.service /etc/tmpfiles.d/lumivane-tunneld.conf \
  /etc/NetworkManager/conf.d/90-lumivane-tunneld.conf; do
  [ ! -e "$root$path" ] || fail "$path is still there after install-tunneld.sh --uninstall"
done
echo "== removal after the service was stopped"
# A stand-in for systemd: the scripts see it running, and starting or stopping the unit runs or
# ends the daemon as the unit would.
mkdir -p "$root/run/systemd/system"
cat >"$root/usr/bin/deb-systemd-invoke" <<'STANDIN'
#!/bin/sh
for unit; do :; done
[ "$unit" = lumivane-tunneld.service ] || exit 0
case $1 in
start)
  unshare --net /usr/sbin/lumivane-tunneld --verbose --interface lvpkg0 >>/tmp/unit.log 2>&1 </dev/null &
  echo $! >/tmp/unit.pid ;;
stop)
  [ ! -s /tmp/unit.pid ] || { kill "$(cat /tmp/unit.pid)"; while kill -0 "$(cat /tmp/unit.pid)" 2>/dev/null; do sleep 0.1; done; }
  : >/tmp/unit.pid ;;
esac
STANDIN
chmod 0755 "$root/usr/bin/deb-systemd-invoke"
in_root dpkg -i /tmp/debs/lumivane-tunneld_${version}-1_amd64.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
for _ in $(seq 100); do [ -S "$root/run/lumivane/tunneld.sock" ] && break; sleep 0.1; done
[ -S "$root/run/lumivane/tunneld.sock" ] || { cat "$root/tmp/unit.log" >&2; fail "installing did not start the service"; }
in_root deb-systemd-invoke stop lumivane-tunneld.service
echo "PrivateKey = not a real key" >"$root/run/lumivane/private/lvpkg0.conf"
: >"$root/tmp/unit.log"
in_root dpkg --purge lumivane-tunneld >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
grep -q 'lumivane-tunneld: no tunnel was running' "$work/purge.log" || { cat "$work/purge.log" >&2; fail "removal did not stop the tunnel"; }
grep -q 'debug: request stop' "$root/tmp/unit.log" || { cat "$root/tmp/unit.log" >&2; fail "the started daemon was not asked to stop"; }
[ ! -s "$root/tmp/unit.pid" ] || fail "removal left the service running"
[ ! -e "$root/run/lumivane/private" ] || fail "the key folder /run/lumivane/private is still there"
echo "packages: every check passed"
