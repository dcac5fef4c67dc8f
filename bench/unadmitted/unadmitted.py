#!/usr/bin/env python3
"""Load that unadmitted connections can put on the server: velmo-host with the server control
and the test-pattern camera, and loopback connections that never ask for admission, each
announcing a 1,000,000-byte frame and sending all but its last byte.

Prints the host's resident memory before and after, and how many of the connections it still
holds.

  bench/unadmitted/unadmitted.py [--connections 300] [--build build/dev]
"""
import argparse
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
from session_wire import SM_FRAME  # noqa: E402
from velmohost import Host, free_port  # noqa: E402

FRAME = 1000000


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="velmo-unadmitted-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    host = Host(os.path.join(args.build, "bin", "velmo-host"), "server",
                os.path.join(args.build, "lib", "libZOLVelmoServerLib.so"), folder)
    sockets = []
    try:
        host.start()
        port = free_port()
        for line in ("zolSelectVideoDevice 0", "zolStartCamPreview 2 true %d" % port):
            if host.call(line) != "RESULT 0x00000000 true":
                sys.exit("unadmitted: %s failed" % line)
        before = resident_kb(host.proc.pid)
        body = struct.pack("<ii", SM_FRAME, FRAME) + b"\0" * (FRAME - 1)
        for _ in range(args.connections):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                s.sendall(body)
            except OSError:
                pass  # closed by the host while sending
            sockets.append(s)
        time.sleep(0.5)  # the host reads what it was sent
        connected = host.call("zolGetNumConnectedClients").split()[-1]
        after = resident_kb(host.proc.pid)
        print("%d unadmitted connections announcing %d-byte frames:" % (args.connections, FRAME))
        print("  resident memory before %8d kB, after %8d kB" % (before, after))
        print("  connections the host still holds: %s" % connected)
    finally:
        for s in sockets:
            s.close()
        host.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
