#!/usr/bin/env python3
"""A crowd of listeners at the audio relay's listen port, all from one loopback address: each
greeting (cmd_hello, 8 bytes) comes from a socket of its own, so each is a peer of its own. With
--rate the crowd greets that many times a second until --seconds pass; with --count it stops
making sockets after that many. Every socket is kept and read. A JSON status is written to
--status every 100 ms and at the end: how many greetings went out and how many sockets got at
least one hello, format, audio, bye or refusal back. Only loopback addresses are used.
"""
import argparse
import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "media", "tests"))
import ippeer  # noqa: E402

NAMES = {ippeer.HELLO: "answered", ippeer.FORMAT: "formats", ippeer.AUDIO: "audio", ippeer.BYE: "bye",
         ippeer.REFUSED: "refused"}


def write_status(path, greetings, got):
    status = {"greetings": greetings}
    for name in NAMES.values():
        status[name] = sum(1 for kinds in got.values() if name in kinds)
    with open(path + ".tmp", "w") as f:
        json.dump(status, f)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", required=True)
    parser.add_argument("--source", default="127.0.0.2")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rate", type=float, default=10.0)
    parser.add_argument("--count", type=int, default=0, help="sockets at the most (0: no bound)")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    if not args.source.startswith("127."):
        return 2
    sockets, got = [], {}
    greetings = 0
    start = time.monotonic()
    end = start + args.seconds
    last_status = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        due = int((now - start) * args.rate) + 1
        while greetings < due and (args.count == 0 or greetings < args.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((args.source, 0))
            s.sendto(ippeer.packet(ippeer.HELLO, 1), ("127.0.0.1", args.port))
            sockets.append(s)
            got[s.fileno()] = set()
            greetings += 1
        # A greeting has gone out before the first look, so there is always a socket to wait on.
        ready = select.select(sockets, [], [], 0.02)[0]
        for s in ready:
            try:
                datagram = s.recv(65536)
            except OSError:
                continue
            if len(datagram) >= 8:
                name = NAMES.get(ippeer.parse(datagram)["cmd"])
                if name:
                    got[s.fileno()].add(name)
        if now - last_status >= 0.1:
            write_status(args.status, greetings, got)
            last_status = now
    write_status(args.status, greetings, got)
    for s in sockets:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
