#!/usr/bin/env python3
"""The audio road across processes: velmo-host with the server control, whose microphone is a
virtual tone, and velmo-host with the client control, whose viewer plays the relayed sound into
a WAV-file speaker.

Usage: audio_road.py CASE VELMO_HOST SERVER_LIBRARY CLIENT_LIBRARY

Each case runs in temporary folders of its own and ends every process it started. Only
loopback addresses are used. Exits 0 when the case holds; prints what went wrong otherwise.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from audio_road_hosts import RATE, AudioRoad, heard_for, holds, tone_share  # noqa: E402
from video_road_hosts import DEADLINE_S, fail, wait_until  # noqa: E402
from script_cases import cases_of, list_if_asked  # noqa: E402

LISTENER = os.path.join(HERE, "..", "..", "relay", "tests", "relay_listener.py")
CROWD = os.path.join(HERE, "..", "..", "relay", "tests", "relay_crowd.py")


def never_during(condition, what, seconds):
    """A bounded look: condition must not come true within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            fail(what)
        time.sleep(0.05)


def case_admitted_viewer_hears_the_tone_unless_paused(args):
    road = AudioRoad(args)
    try:
        handle = road.call_with_audio()
        # Waiting for admission: the viewer listens, but nothing comes.
        never_during(lambda: holds(road.heard()[-RATE:], 440), "tone heard before admission", 1.5)
        road.accept(handle)
        wait_until(lambda: len(road.heard()) >= RATE and holds(road.heard()[-RATE // 2:], 440),
                   "the tone after admission", DEADLINE_S + 4)
        road.server.expect("zolPauseStream false true")
        paused_at = len(road.heard()) + RATE // 4  # what was on its way
        never_during(lambda: holds(road.heard()[paused_at:][-RATE // 2:], 440), "tone heard while paused", 1.5)
        road.server.expect("zolPauseStream false false")
        resumed_at = len(road.heard())
        wait_until(lambda: holds(road.heard()[resumed_at:][-RATE // 2:], 440), "the tone after resuming",
                   DEADLINE_S)
    finally:
        road.close()


def case_other_address_gets_nothing(args):
    road = AudioRoad(args)
    try:
        road.accept(road.call_with_audio())
        wait_until(lambda: holds(road.heard()[-RATE // 2:], 440), "the tone at the admitted viewer", DEADLINE_S + 4)
        result = os.path.join(road.folder, "stranger.json")
        run = subprocess.run(["python3", LISTENER, "--result", result, "--source", "127.0.0.2",
                              "--port", str(road.audio_port), "--seconds", "3"], timeout=30)
        with open(result) as f:
            got = json.load(f)
        if run.returncode != 0 or not got["ok"]:
            fail("listener: %r" % got)
        if got["commands"].get("16") or got["commands"].get("32") or got["audio_bytes"]:
            fail("a listener without an admitted session got %r" % got)
        before = len(road.heard())
        wait_until(lambda: len(road.heard()) > before + RATE // 2, "the admitted viewer going on", DEADLINE_S)
    finally:
        road.close()


def crowd_status(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def case_stranger_greetings_hold_no_place(args):
    """Another address greets the listen port ten times a second, each greeting from a socket
    of its own, before and while a viewer calls and is admitted: the viewer hears the tone."""
    road = AudioRoad(args)
    status = os.path.join(road.folder, "crowd.json")
    crowd = subprocess.Popen(["python3", CROWD, "--status", status, "--source", "127.0.0.2",
                              "--port", str(road.audio_port), "--rate", "10", "--seconds", "60"])
    try:
        wait_until(lambda: crowd_status(status).get("answered", 0) >= 10, "the stranger in every place", DEADLINE_S)
        handle = road.call_with_audio()
        greeted = crowd_status(status)["greetings"]
        wait_until(lambda: crowd_status(status).get("greetings", 0) >= greeted + 10, "the stranger greeting on",
                   DEADLINE_S)
        road.accept(handle)
        wait_until(lambda: len(road.heard()) >= RATE and holds(road.heard()[-RATE // 2:], 440),
                   "the tone at the admitted viewer", DEADLINE_S + 4)
        got = crowd_status(status)
        if got.get("formats") or got.get("audio"):
            fail("the stranger got %r" % got)
    finally:
        crowd.terminate()
        crowd.wait(timeout=10)
        road.close()


def case_two_controls_relay_their_own_tones(args):
    a = AudioRoad(args, 440)
    b = AudioRoad(args, 660)
    try:
        a.accept(a.call_with_audio())
        b.accept(b.call_with_audio())
        # A second heard at each, so that the look for the other tone below covers some.
        wait_until(lambda: heard_for(a.heard(), RATE, 440), "440 Hz at viewer A", DEADLINE_S + 4)
        wait_until(lambda: heard_for(b.heard(), RATE, 660), "660 Hz at viewer B", DEADLINE_S + 4)
        for road, own, other in ((a, 440, 660), (b, 660, 440)):
            share = tone_share(road.heard()[RATE // 4:], other)
            if share > 0.05:
                fail("viewer of the %d Hz control heard %d Hz: %.3f" % (own, other, share))
    finally:
        b.close()
        a.close()


def main():
    list_if_asked(cases_of(globals()))
    case, args = sys.argv[1], sys.argv[2:5]
    globals()["case_" + case](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
