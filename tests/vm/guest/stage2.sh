#!/bin/bash
# Runs the one command in the machine and powers it off. The runner copies this into the run
# folder (/lab-io here); on a machine with systemd lab-command.service starts it once the boot is
# done, otherwise it is PID 1.
io=/lab-io
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb

port() { # the device of the virtio serial port named $1
  local d name
  for d in /sys/class/virtio-ports/*; do
    read -r name < "$d/name" 2>/dev/null && [ "$name" = "$1" ] && { echo "/dev/${d##*/}"; return; }
  done
  echo /dev/null
}
uptime_now() { local up _; read -r up _ < /proc/uptime; echo "$up"; }

if [ $$ != 1 ]; then
  # Whatever state the boot ended in (a machine may well be "degraded"), the command runs.
  systemctl is-system-running --wait > "$io/boot-state" 2>&1
fi
uptime_now > "$io/booted"
set -a
. "$io/env"
set +a
cd "$(cat "$io/cwd")" 2>/dev/null || cd /
if [ $$ = 1 ]; then
  # A session of its own, so that the command's children can be told apart from PID 1.
  setsid -w bash "$io/command" < /dev/null > "$(port lab.out)" 2> "$(port lab.err)"
else
  bash "$io/command" < /dev/null > "$(port lab.out)" 2> "$(port lab.err)"
fi
echo $? > "$io/rc.tmp"
mv "$io/rc.tmp" "$io/rc"
# The host has read the ports by now; nothing in the machine is worth a clean shutdown (its
# writes are in a tmpfs that goes with it).
sleep 0.3
echo o > /proc/sysrq-trigger
sleep 30
