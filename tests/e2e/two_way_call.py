#!/usr/bin/env python3
"""A two-way call across two processes on loopback: hosts A and B each hold a server control
(A's test camera paints the first pattern, B's the second) and a client control; A's client
calls B's server and B's client calls A's server, each side admits the other, and each viewer
shows the other side's camera; with audio open, each viewer's speaker plays the other side's tone.

Usage: two_way_call.py CASE VELMO_HOST SERVER_LIBRARY CLIENT_LIBRARY

Each case ends every process it started. Exits 0 when the case holds.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmohost import DEADLINE_S, fail  # noqa: E402
from test_pattern import decoded, rows, which_pattern  # noqa: E402
from two_way_hosts import OK, TwoWayCall  # noqa: E402
from audio_road_hosts import RATE, heard_for, samples, tone_share  # noqa: E402
from video_road_hosts import wait_until  # noqa: E402
from script_cases import list_if_asked  # noqa: E402

ECHO = os.environ.get("VELMO_E2E_ECHO") == "1"


def snapshot(host, path):
    """The picture host's viewer shows, saved by the viewer as a JPEG; its pixels."""
    # The first picture may still be on its way: ask again until one is saved.
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end and not host.has_seen(r"^EVENT client OnImageCaptured "):
        host.expect("client", 'zolClientCaptureImage "%s"' % path)
        time.sleep(0.2)
    line = host.event("client", r"OnImageCaptured ")
    if line != 'EVENT client OnImageCaptured "%s"' % path:
        fail(line)
    return rows(decoded(path, 320, 240), 320, 240)


def case_video_both_ways(args):
    with TwoWayCall(args, echo=ECHO) as call:
        video_both_ways(call)


def video_both_ways(call):
    a, b = call.start()
    call.call_both_ways()
    for name, host in call.hosts.items():
        viewers = call.viewers(name)
        if len(viewers) != 1 or viewers[0][1][1] != str(call.ports[call.other(name)]):
            fail("%s's viewers: %r" % (name, viewers))
        host.expect("server", "zolGetNumConnectedClients", OK + " 1")
        host.expect("client", "zolClientIsClientConnected", OK + " true")
    # Each viewer shows the other side's camera: A sees B's pattern, B sees A's.
    for name, want in (("A", 2), ("B", 1)):
        pixels = snapshot(call.hosts[name], os.path.join(call.root, "seen by %s.jpg" % name))
        if which_pattern(pixels, 320, 240) != want:
            fail("%s's viewer does not show the other side's pattern %d" % (name, want))
    # Chat goes both ways on both sessions.
    a.expect("client", 'zolClientSendChatMessageToServer "from A"')
    b.event("server", r'OnChatMessageReceived "from A"$')
    b.expect("client", 'zolClientSendChatMessageToServer "from B"')
    a.event("server", r'OnChatMessageReceived "from B"$')
    # One side hangs up: the other side's server sees its viewer go; the other session stays.
    a.expect("client", "zolClientDisconnect")
    b.event("server", r'OnSocketEvent "DISCONNECT" "127\.0\.0\.1" \d+$')
    b.expect("client", "zolClientIsClientConnected", OK + " true")
    a.expect("server", "zolGetNumConnectedClients", OK + " 1")


def case_audio_both_ways(args):
    # A's microphone plays 440 Hz, B's 660 Hz; each side's speaker gets the other's tone only.
    tones = {"A": 440, "B": 660}
    with TwoWayCall(args, echo=ECHO, tones=tones) as call:
        call.start()
        call.call_both_ways()
        for name in "AB":
            theirs = tones[call.other(name)]
            # A second of sound, its last half the other side's tone.
            wait_until(lambda: heard_for(samples(call.speaker(name)), RATE, theirs), "%d Hz at %s's speaker" % (theirs, name),
                       DEADLINE_S + 4)
        for name in "AB":
            own = tones[name]
            share = tone_share(samples(call.speaker(name)), own)
            if share > 0.05:
                fail("%s's speaker holds its own %d Hz: %.3f" % (name, own, share))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    list_if_asked(CASES)
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    CASES[sys.argv[1]](sys.argv[2:])
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
