#!/usr/bin/env python3
"""The audio road across processes: velmo-host with the server control, whose microphone is a
virtual tone, and velmo-host with the client control, whose viewer plays the relayed sound into
a virtual speaker that writes a WAV file. The WAV files are read here and the tone is found by
its power (Goertzel) against the whole signal's.

Usage: audio_road.py CASE VELMO_HOST SERVER_LIBRARY CLIENT_LIBRARY

Each case runs in temporary folders of its own and ends every process it started. Only
loopback addresses are used. Exits 0 when the case holds; prints what went wrong otherwise.
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "velmo-host", "tests"))
import velmohost  # noqa: E402
from velmohost import DEADLINE_S, fail, free_port  # noqa: E402

OK = "RESULT 0x00000000"
RATE = 22050
LISTENER = os.path.join(HERE, "..", "..", "relay", "tests", "relay_listener.py")


def samples(path):
    """The 16-bit samples of a WAV file being written (what its data holds so far)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"data":
            body = data[at + 8:]
            body = body[:len(body) // 2 * 2]
            return list(struct.unpack("<%dh" % (len(body) // 2), body))
        at += 8 + size + (size & 1)
    return []


def tone_share(s, hz, rate=RATE):
    """Power at hz against the whole power: near 1 for that tone, near 0 for silence or another."""
    if len(s) < 1024:
        return 0.0
    k = 2 * math.cos(2 * math.pi * hz / rate)
    a = b = 0.0
    energy = 0.0
    for v in s:
        a, b = v + k * a - b, a
        energy += v * v
    if energy <= 0:
        return 0.0
    return 2 * (a * a + b * b - k * a * b) / (energy * len(s))


def holds(s, hz):
    return tone_share(s, hz) > 0.5


def wait_until(condition, what, deadline=DEADLINE_S):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def never_during(condition, what, seconds):
    """A bounded look: condition must not come true within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            fail(what)
        time.sleep(0.05)


class Host(velmohost.Host):
    def __init__(self, name, role, args, folder, devices, echo=False):
        program, server, client = args
        super().__init__(program, role, server if role == "server" else client, folder, name=name, echo=echo,
                         extra_env={"VELMO_WAVE_DEVICES": devices}, call_deadline=DEADLINE_S + 6)
        self.start()

    def expect(self, line, expected=OK):
        result = self.call(line)
        if result != expected:
            fail("%s: %s gave %r, not %r" % (self.name, line, result, expected))


class Pair:
    """A server host with a tone microphone and a client host whose viewer's speaker is a WAV."""

    def __init__(self, args, tone=440, name="", echo=False):
        self.folder = tempfile.mkdtemp(prefix="velmo-audio-e2e-")
        os.makedirs(os.path.join(self.folder, "run"), mode=0o700)
        self.wav = os.path.join(self.folder, "speaker.wav")
        self.server = Host("server" + name, "server", args, self.folder, "in:Tone Mic=tone:%d" % tone, echo)
        self.client = Host("client" + name, "client", args, self.folder, "out:Speaker=wav:" + self.wav, echo)
        self.port, self.audio_port = free_port(), free_port()
        self.server.expect("zolSelectVideoDevice 0", OK + " true")
        self.server.expect("zolStartCamPreview 2 true %d" % self.port, OK + " true")
        self.server.expect('zolOpenAudioIn 0 "" %d' % self.audio_port, OK + " true")

    def call(self):
        self.client.expect('zolClientCall "127.0.0.1" %d %d "alice" 320 240 "gsm" "N" "" ""'
                           % (self.port, self.audio_port))
        line = self.server.next_line(r'^EVENT OnAuthorizationRequestReceived "127\.0\.0\.1" ')
        return int(line.split()[-3])

    def accept(self, handle):
        self.server.expect('zolAcceptRequest %d "server1"' % handle)
        self.client.next_line(r"^EVENT OnConnectionRequestResponse true$")

    def heard(self):
        return samples(self.wav)

    def close(self):
        for host in (self.client, self.server):
            host.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def case_admitted_viewer_hears_the_tone_unless_paused(args):
    pair = Pair(args)
    try:
        handle = pair.call()
        # Waiting for admission: the viewer listens, but nothing comes.
        never_during(lambda: holds(pair.heard()[-RATE:], 440), "tone heard before admission", 1.5)
        pair.accept(handle)
        wait_until(lambda: len(pair.heard()) >= RATE and holds(pair.heard()[-RATE // 2:], 440),
                   "the tone after admission", DEADLINE_S + 4)
        pair.server.expect("zolPauseStream false true")
        paused_at = len(pair.heard()) + RATE // 4  # what was on its way
        never_during(lambda: holds(pair.heard()[paused_at:][-RATE // 2:], 440), "tone heard while paused", 1.5)
        pair.server.expect("zolPauseStream false false")
        resumed_at = len(pair.heard())
        wait_until(lambda: holds(pair.heard()[resumed_at:][-RATE // 2:], 440), "the tone after resuming",
                   DEADLINE_S)
    finally:
        pair.close()


def case_other_address_gets_nothing(args):
    pair = Pair(args)
    try:
        pair.accept(pair.call())
        wait_until(lambda: holds(pair.heard()[-RATE // 2:], 440), "the tone at the admitted viewer", DEADLINE_S + 4)
        result = os.path.join(pair.folder, "stranger.json")
        run = subprocess.run(["python3", LISTENER, "--result", result, "--source", "127.0.0.2",
                              "--port", str(pair.audio_port), "--seconds", "3"], timeout=30)
        with open(result) as f:
            got = json.load(f)
        if run.returncode != 0 or not got["ok"]:
            fail("listener: %r" % got)
        if got["commands"].get("16") or got["commands"].get("32") or got["audio_bytes"]:
            fail("a listener without an admitted session got %r" % got)
        before = len(pair.heard())
        wait_until(lambda: len(pair.heard()) > before + RATE // 2, "the admitted viewer going on", DEADLINE_S)
    finally:
        pair.close()


def case_two_controls_relay_their_own_tones(args):
    a = Pair(args, 440, "A")
    b = Pair(args, 660, "B")
    try:
        a.accept(a.call())
        b.accept(b.call())
        wait_until(lambda: holds(a.heard()[-RATE // 2:], 440), "440 Hz at viewer A", DEADLINE_S + 4)
        wait_until(lambda: holds(b.heard()[-RATE // 2:], 660), "660 Hz at viewer B", DEADLINE_S + 4)
        for pair, own, other in ((a, 440, 660), (b, 660, 440)):
            s = pair.heard()[RATE // 4:]
            if tone_share(s, other) > 0.05:
                fail("viewer of the %d Hz control heard %d Hz: %.3f" % (own, other, tone_share(s, other)))
    finally:
        b.close()
        a.close()


def main():
    case, args = sys.argv[1], sys.argv[2:5]
    globals()["case_" + case](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
