# The daemon's own test programs whose cases take the kernel's path where the kernel has WireGuard,
# run on Debian's kernel: each case holds there as it does on a kernel without the module (where
# CI's other runs take wireguard-go).
source "$(dirname "$0")/../guest/lib.sh"
cd /tmp
status=0
for program in tunnel/tst_tunneld_real_tunnel service/tst_tunneld_daemon system/tst_wireguard_device; do
  step "$program"
  "$LAB_BUILD/tests/tunneld/$program" -o -,txt > "/tmp/${program##*/}.log" 2>&1 || status=1
  grep -E '^(PASS|FAIL!|SKIP|Totals)|Loc:' "/tmp/${program##*/}.log" | grep -v '^PASS' || true
  [ $status = 0 ] || cat "/tmp/${program##*/}.log" >&2
done
exit $status
