# A suspend and resume through logind with the package's service holding a tunnel: logind's real
# PrepareForSleep(true/false) reaches the daemon, and traffic flows through the tunnel after the
# resume. (The machine cannot resume from a real S3 here: systemd-suspend.service's sleep stands
# in for the kernel's, so everything around it is real.)
source "$(dirname "$0")/../guest/lib.sh"

install_package
node_up /run/full.conf 0.0.0.0/0 kernel
tunnelctl start /run/full.conf > /dev/null
through_tunnel
mkdir -p /run/systemd/system/systemd-suspend.service.d
printf '[Service]\nExecStart=\nExecStart=/bin/sleep 5\n' > /run/systemd/system/systemd-suspend.service.d/lab.conf
systemctl daemon-reload
since=$(date '+%Y-%m-%d %H:%M:%S')
step "suspending"
systemctl suspend
for i in $(seq 1 60); do
  journalctl -u lumivane-tunneld --since "$since" --no-pager -o cat | grep -q 'the machine woke up' && break
  sleep 0.5
done
log=$(journalctl -u lumivane-tunneld --since "$since" --no-pager -o cat)
echo "$log"
grep -q 'the machine is going to sleep' <<< "$log" || fail "the daemon did not hear logind's PrepareForSleep(true)"
grep -q 'the machine woke up' <<< "$log" || fail "the daemon did not hear the resume"
logind=$(journalctl -b -u systemd-logind --no-pager -o cat)
grep -q 'The system will suspend now' <<< "$logind" && grep -q "Operation 'sleep' finished" <<< "$logind" ||
  fail "logind did not go through a suspend: $logind"
tunnelctl wait connected 60 > /dev/null
through_tunnel
tunnelctl stop > /dev/null
echo "suspend: PrepareForSleep seen both ways, traffic after the resume"
