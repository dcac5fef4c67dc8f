#!/usr/bin/env python3
"""The demo's two-way call: hosts A and B on loopback, each with a server control (A's test camera
paints the first pattern, B's the second) and a client control calling the other side; events
printed as they come, each side's picture of the other saved as a snapshot.

Usage: demo_two_way.py BUILD_DIR SECONDS OUTPUT_DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import two_way_hosts  # noqa: E402
from velmohost import DEADLINE_S  # noqa: E402


def main():
    build, seconds, output = sys.argv[1], float(sys.argv[2]), os.path.abspath(sys.argv[3])
    call = two_way_hosts.TwoWayCall([os.path.join(build, "bin", "velmo-host"),
                                     os.path.join(build, "lib", "libZOLVelmoServerLib.so"),
                                     os.path.join(build, "lib", "libZOLVelmoClientLib.so")], echo=True)
    snapshots = {name: os.path.join(output, "two-way-seen-by-%s.jpg" % name) for name in "AB"}
    try:
        a, b = call.start()
        call.call_both_ways()
        a.expect("client", 'zolClientSendChatMessageToServer "hello from A"')
        b.expect("client", 'zolClientSendChatMessageToServer "hello from B"')
        print("demo: the two-way call runs for %g s%s" % (seconds, " (see both hosts' windows)"
                                                         if os.environ.get("DISPLAY") else ""), flush=True)
        time.sleep(seconds)
        for name, host in call.hosts.items():
            if os.path.exists(snapshots[name]):
                os.unlink(snapshots[name])
            end = time.monotonic() + DEADLINE_S
            while time.monotonic() < end and not host.has_seen(r"^EVENT client OnImageCaptured "):
                host.expect("client", 'zolClientCaptureImage "%s"' % snapshots[name])
                time.sleep(0.2)
            host.event("client", r"OnImageCaptured ")
        for host in call.hosts.values():
            host.expect("client", "zolClientDisconnect")
    finally:
        call.close()
    for name in "AB":
        print("demo: %s's picture of the other side saved as %s" % (name, snapshots[name]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
