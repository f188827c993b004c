#!/usr/bin/env bash
# The runner itself: a command's standard output and error come back apart and its exit code is
# the runner's; a command that outlives its time ends with 124 and its machine is gone (no qemu of
# this run left, no run folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# vm-case's checks: where the lab cannot run, this skips too.
"$here/vm-case" host --prepare . >/dev/null || exit $?
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rc=0
TMPDIR=$work "$here/vm-run" host -c 'echo out; echo err >&2; test -w /usr/bin && echo "root writable"; touch /usr/bin/lab-probe; exit 7' \
  > "$work/out" 2> "$work/err" || rc=$?
[ $rc = 7 ] || fail "exit code $rc, expected 7 ($(cat "$work/err"))"
[ "$(cat "$work/out")" = "$(printf 'out\nroot writable')" ] || fail "stdout: $(cat "$work/out")"
grep -qx err "$work/err" || fail "stderr: $(cat "$work/err")"
[ ! -e /usr/bin/lab-probe ] || { rm -f /usr/bin/lab-probe; fail "a write in the machine reached this one"; }

rc=0
started=$SECONDS
TMPDIR=$work "$here/vm-run" -t 20 host -c 'echo started; sleep 600' > "$work/out" 2> "$work/err" || rc=$?
[ $rc = 124 ] || fail "a command past its time ended with $rc, expected 124"
[ $((SECONDS - started)) -lt 40 ] || fail "the timeout took $((SECONDS - started)) s"
grep -qx started "$work/out" || fail "the output before the timeout is lost"
! pgrep -f -- "$work/lumivane-vm" >/dev/null || fail "qemu of the timed-out run is still there"
[ -z "$(ls "$work" | grep lumivane-vm)" ] || fail "run folder left: $(ls "$work")"
# Killed outright (as a test runner's timeout may), the runner takes its machine with it.
TMPDIR=$work "$here/vm-run" host -c 'sleep 600' > /dev/null 2>&1 &
runner=$!
for i in $(seq 1 100); do pgrep -f -- "$work/lumivane-vm" > /dev/null && break; sleep 0.1; done
pgrep -f -- "$work/lumivane-vm" > /dev/null || fail "no qemu for the runner to take along"
kill -KILL $runner
wait $runner 2>/dev/null || true
for i in $(seq 1 50); do pgrep -f -- "$work/lumivane-vm" > /dev/null || break; sleep 0.1; done
! pgrep -f -- "$work/lumivane-vm" > /dev/null || fail "qemu outlived its runner"
echo "runner: output, exit code, timeout and power-off as expected"
