# Applications outside the tunnel on Debian's kernel with the unified cgroup hierarchy at
# /sys/fs/cgroup, as a Debian 12 desktop mounts it (the build machines have the hybrid layout):
# the exclusions' test program, whose cgroups then sit at the hierarchy's top levels.
source "$(dirname "$0")/../guest/lib.sh"
[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || fail "/sys/fs/cgroup is not the unified hierarchy"
cd /tmp
step "tst_tunneld_split"
status=0
"$LAB_BUILD/tests/tunneld/split/tst_tunneld_split" -o -,txt > /tmp/split.log 2>&1 || status=1
grep -E '^(PASS|FAIL!|SKIP|Totals)|Loc:' /tmp/split.log | grep -v '^PASS' || true
[ $status = 0 ] || cat /tmp/split.log >&2
exit $status
