#!/usr/bin/env python3
"""Drives the tunnel daemon over its socket, as the client does, from inside a lab machine.

  tunnelctl.py [--socket PATH] start CONFIG_FILE [--server ADDRESS] [--kill-switch auto|off]
  tunnelctl.py [--socket PATH] stop | stage | dns | wait STAGE [SECONDS]

start initializes wg0, starts the tunnel and waits until the daemon says "connected"; the others
print the answer's stage; dns prints who handles DNS and whether the tunnel's goes through it
("systemd-resolved through"). A refusal prints the daemon's code and text and ends with 1.
"""
import argparse
import json
import socket
import sys
import time


class Daemon:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")
        self.next_id = 1

    def call(self, op, **body):
        request = {"id": self.next_id, "op": op, **body}
        self.next_id += 1
        self.file.write(json.dumps(request).encode() + b"\n")
        self.file.flush()
        while True:
            line = self.file.readline()
            if not line:
                sys.exit("tunnelctl: the daemon closed the connection")
            answer = json.loads(line)
            if answer.get("id") == request["id"]:
                if not answer.get("ok"):
                    print("tunnelctl: %s refused: %s: %s" % (op, answer.get("code"), answer.get("error")), file=sys.stderr)
                    sys.exit(1)
                return answer

    def wait(self, stage, seconds):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            last = self.call("currentStage")["stage"]
            if last == stage:
                return
            time.sleep(0.2)
        sys.exit("tunnelctl: still %s after %s s, not %s" % (last, seconds, stage))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", default="/run/lumivane/tunneld.sock")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start")
    start.add_argument("config")
    start.add_argument("--server", default="192.0.2.2")
    start.add_argument("--kill-switch", default="off")
    start.add_argument("--timeout", type=float, default=60)
    sub.add_parser("stop")
    sub.add_parser("stage")
    sub.add_parser("dns")
    wait = sub.add_parser("wait")
    wait.add_argument("stage")
    wait.add_argument("seconds", type=float, nargs="?", default=60)
    args = parser.parse_args()

    daemon = Daemon(args.socket)
    if args.command == "start":
        with open(args.config) as f:
            config = f.read()
        daemon.call("initialize", name="wg0")
        daemon.call("start", serverAddress=args.server, config=config, providerId="vm-lab", killSwitch=args.kill_switch)
        daemon.wait("connected", args.timeout)
        print("connected")
    elif args.command == "stop":
        daemon.call("stop")
        daemon.wait("disconnected", 60)
        print("disconnected")
    elif args.command == "stage":
        print(daemon.call("currentStage")["stage"])
    elif args.command == "dns":
        answer = daemon.call("currentStage")
        print(answer.get("dnsManager", ""), "through" if answer.get("dnsThroughTunnel") else "beside")
    else:
        daemon.wait(args.stage, args.seconds)
        print(args.stage)


if __name__ == "__main__":
    main()
