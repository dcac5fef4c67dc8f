"""The video road's two hosts with sound: the server's microphone is a virtual tone and the
viewer's speaker a virtual device that writes a WAV file, which is read here; the tone is found
by its power (Goertzel) against the whole signal's.

Shared by the end-to-end tests and the demo. Standard library only.
"""
import math
import os
import struct

import video_road_hosts
from video_road_hosts import OK, free_port

RATE = 22050


def samples(path):
    """The 16-bit samples a WAV file being written holds so far."""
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
    a = b = energy = 0.0
    for v in s:
        a, b = v + k * a - b, a
        energy += v * v
    if energy <= 0:
        return 0.0
    return 2 * (a * a + b * b - k * a * b) / (energy * len(s))


def holds(s, hz):
    return tone_share(s, hz) > 0.5


def heard_for(s, count, hz):
    """At least count samples, the last half second of them the tone."""
    return len(s) >= count and holds(s[-RATE // 2:], hz)


class AudioRoad(video_road_hosts.Road):
    """A server with a `tone` Hz microphone that has opened audio, and a client whose viewer's
    speaker writes `wav`."""

    def __init__(self, args, tone=440, echo=False, client_size=None):
        super().__init__(args, echo)
        self.client_size = client_size
        self.wav = os.path.join(self.folder, "speaker.wav")
        self.server_devices = "in:Tone Mic=tone:%d" % tone
        self.client_devices = "out:Speaker=wav:" + self.wav
        self.audio_port = free_port()
        self.start_server()
        self.server.expect('zolOpenAudioIn 0 "" %d' % self.audio_port, OK + " true")
        self.start_client()

    def call_with_audio(self):
        return self.call(audio_port=self.audio_port, audio_codec="gsm")

    def accept(self, handle):
        self.server.expect('zolAcceptRequest %d "server1"' % handle)
        self.client.next_line(r"^EVENT OnConnectionRequestResponse true$")

    def heard(self):
        return samples(self.wav)
