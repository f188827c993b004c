#!/usr/bin/env python3
"""A name server that knows one name: answers A queries for NAME with ADDRESS, refuses names that
begin with "refused.", NXDOMAIN for any other name, over UDP and TCP on HOST:53, and writes one
line per query it saw to LOG.

  dns_server.py HOST NAME ADDRESS LOG
"""
import socket
import socketserver
import struct
import sys
import threading

host, known, address, log = sys.argv[1], sys.argv[2].lower().rstrip("."), sys.argv[3], sys.argv[4]
lock = threading.Lock()


def answer(query):
    ident, _flags, count = struct.unpack("!HHH", query[:6])
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    qtype, = struct.unpack("!H", query[at + 1:at + 3])
    question = query[12:at + 5]
    name = ".".join(labels).lower()
    with lock, open(log, "a") as f:
        f.write("%s %d\n" % (name, qtype))
    if name == known and qtype == 1:
        record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        return struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record
    # The name has no other records; refused names are refused; other names do not exist.
    rcode = 0 if name == known else 5 if name.startswith("refused.") else 3
    return struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 0, 0, 0) + question


class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(answer(data), self.client_address)


class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        size, = struct.unpack("!H", self.request.recv(2))
        data = b""
        while len(data) < size:
            data += self.request.recv(size - len(data))
        reply = answer(data)
        self.request.sendall(struct.pack("!H", len(reply)) + reply)


udp = socketserver.ThreadingUDPServer((host, 53), Udp)
tcp = socketserver.ThreadingTCPServer((host, 53), Tcp)
threading.Thread(target=tcp.serve_forever, daemon=True).start()
udp.serve_forever()
