#!/usr/bin/env python3
"""The demo's two-way call: hosts A and B on loopback, each with a server control (A's test camera
paints the first pattern and its microphone is a virtual 440 Hz tone, B's the second pattern and
660 Hz) and a client control calling the other side; events printed as they come, each side's
picture of the other saved as a snapshot and each viewer's speaker kept as a WAV file.

Usage: demo_two_way.py BUILD_DIR SECONDS OUTPUT_DIR
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import two_way_hosts  # noqa: E402
from audio_road_hosts import RATE, samples, tone_share  # noqa: E402
from velmohost import DEADLINE_S  # noqa: E402

TONES = {"A": 440, "B": 660}


def snapshot(host, path):
    if os.path.exists(path):
        os.unlink(path)
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end and not host.has_seen(r"^EVENT client OnImageCaptured "):
        host.expect("client", 'zolClientCaptureImage "%s"' % path)
        time.sleep(0.2)
    host.event("client", r"OnImageCaptured ")


def main():
    build, seconds, output = sys.argv[1], float(sys.argv[2]), os.path.abspath(sys.argv[3])
    call = two_way_hosts.TwoWayCall([os.path.join(build, "bin", "velmo-host"),
                                     os.path.join(build, "lib", "libZOLVelmoServerLib.so"),
                                     os.path.join(build, "lib", "libZOLVelmoClientLib.so")], echo=True, tones=TONES)
    pictures = {name: os.path.join(output, "two-way-seen-by-%s.jpg" % name) for name in "AB"}
    speakers = {name: os.path.join(output, "two-way-speaker-%s.wav" % name) for name in "AB"}
    shares = {}
    try:
        a, b = call.start()
        call.call_both_ways()
        a.expect("client", 'zolClientSendChatMessageToServer "hello from A"')
        b.expect("client", 'zolClientSendChatMessageToServer "hello from B"')
        print("demo: the two-way call runs for %g s%s" % (seconds, " (see both hosts' windows)"
                                                         if os.environ.get("DISPLAY") else ""), flush=True)
        time.sleep(seconds)
        for name, host in call.hosts.items():
            snapshot(host, pictures[name])
            shares[name] = tone_share(samples(call.speaker(name))[-RATE:], TONES[call.other(name)])
        for host in call.hosts.values():
            host.expect("client", "zolClientDisconnect")
        for name in "AB":
            shutil.copyfile(call.speaker(name), speakers[name])
    finally:
        call.close()
    for name in "AB":
        other = TONES[call.other(name)]
        print("demo: %s's picture of the other side saved as %s; its speaker %s the other side's %d Hz (share "
              "%.2f), kept as %s" % (name, pictures[name], "holds" if shares[name] > 0.5 else "does NOT hold", other,
                                     shares[name], speakers[name]), flush=True)
    return 0 if all(share > 0.5 for share in shares.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
