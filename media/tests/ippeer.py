#!/usr/bin/env python3
"""An independent peer of the audio packets, for the tests of the IP stream components.

It has its own checksum table and its own struct packing, so it checks our bytes instead of
repeating our code. Every mode writes a JSON result {"ok": bool, "errors": [...], ...} to the
file named by --result and exits 0; a failure is a list of readable errors.

Modes:
  vectors                  checksums of the known inputs and the headers of cut packets
  client  --port P         speaks to our server (TunavclIPInStream): hello, format, audio,
                           a refused second speaker, server audio, bye
  server  --port-file F    serves our client (TunavclIPOutStream): optionally loses the first
                           hello, sends audio before its format, then format, audio, bye
Only loopback addresses are used.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

HELLO, BYE, REFUSED, FORMAT, AUDIO = 1, 2, 3, 16, 32
LOOPBACK = "127.0.0.1"


def make_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    table[0] = 0x000000AA  # the one entry every peer of these packets has changed
    return table


TABLE = make_table()


def crc(data, init=0xFFFFFFFF):
    c = init
    for b in data:
        c = (c >> 8) ^ TABLE[(c ^ b) & 0xFF]
    return c


def fold(c):
    return (c & 0xFFFF) ^ (c >> 16)


def fragments(cmd, pid, data, limit=8000):
    d = min(limit, 8000, len(data) + 8)
    room = d - 8
    out, pos, number = [], 0, 0
    checksum = fold(crc(data))
    while True:
        n = min(len(data) - pos, room)
        last = pos + n >= len(data)
        out.append(struct.pack("<BHHBH", cmd, checksum, pid, number | (0x80 if last else 0), n) + data[pos:pos + n])
        pos += n
        number += 1
        if last:
            return out


def packet(cmd, pid, data=b""):
    return fragments(cmd, pid, data)[0]


def parse(datagram):
    if len(datagram) < 8:
        raise ValueError("short fragment %s" % datagram.hex())
    cmd, checksum, pid, index, size = struct.unpack("<BHHBH", datagram[:8])
    return {"cmd": cmd, "checksum": checksum, "id": pid, "index": index, "size": size, "data": datagram[8:8 + size]}


def whole_packet(pending, part):
    """Adds a parsed fragment to the packets being put together (a dict the caller keeps): the
    packet's data once its last fragment came, else None. ValueError when its checksum fails."""
    pieces = pending.setdefault((part["cmd"], part["id"]), [])
    pieces.append(part["data"])
    if not part["index"] & 0x80:
        return None
    data = b"".join(pending.pop((part["cmd"], part["id"])))
    if part["checksum"] != fold(crc(data)):
        raise ValueError("checksum of packet %d" % part["id"])
    return data


def gsm_wav(path, rate, blocks):
    """A WAV file of GSM 6.10 audio packets (65-byte blocks of 320 samples), as sox reads it."""
    data = b"".join(blocks)
    data = data[:len(data) // 65 * 65]
    fmt = struct.pack("<HHIIHHHH", 49, 1, rate, rate * 65 // 320, 65, 0, 2, 320)
    fact = struct.pack("<I", len(data) // 65 * 320)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", 4) + fact +
            b"data" + struct.pack("<I", len(data)) + data)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


WAVE_FORMAT = struct.pack("<IIIII", 1, 22050, 16, 1, 0)  # PCM 22050 Hz, 16 bit, mono


class Link:
    """One UDP or TCP conversation with our side; TCP bytes are cut into fragments here."""

    def __init__(self, sock, udp, peer=None):
        self.sock, self.udp, self.peer, self.pending = sock, udp, peer, b""

    def send(self, data, bytewise=False):
        if self.udp:
            self.sock.sendto(data, self.peer)
        elif bytewise:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
        else:
            self.sock.sendall(data)

    def receive(self, timeout):
        """The next fragment as bytes, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.udp and len(self.pending) >= 8:
                size = struct.unpack("<H", self.pending[6:8])[0] + 8
                if len(self.pending) >= size:
                    frag, self.pending = self.pending[:size], self.pending[size:]
                    return frag
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            if self.udp:
                data, addr = self.sock.recvfrom(70000)
                if self.peer is None:
                    self.peer = addr
                return data
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.pending += chunk

    def expect(self, errors, what, cmd, timeout=3.0, skip=()):
        """The next packet of that command (packets of the commands in skip are passed over)."""
        deadline = time.monotonic() + timeout
        while True:
            frag = self.receive(max(0.0, deadline - time.monotonic()))
            if frag is None:
                errors.append("%s: nothing arrived" % what)
                return None
            p = parse(frag)
            if p["cmd"] in skip:
                continue
            if p["cmd"] != cmd:
                errors.append("%s: command %d instead of %d (%s)" % (what, p["cmd"], cmd, frag.hex()))
                return None
            if p["checksum"] != fold(crc(p["data"])):
                errors.append("%s: checksum %04x, expected %04x" % (what, p["checksum"], fold(crc(p["data"]))))
            return p


def check(errors, condition, text):
    if not condition:
        errors.append(text)


def mode_vectors(args, result):
    inputs = {
        "empty": b"", "abc": b"abc", "ff": b"\xff", "ffff": b"\xff\xff", "digits": b"123456789",
        "zeros4": bytes(4), "zeros65": bytes(65), "wave": WAVE_FORMAT, "ramp20000": bytes(i & 0xFF for i in range(20000)),
    }
    for k, v in inputs.items():
        result["crc_" + k] = crc(v)
        result["fold_" + k] = fold(crc(v))
    for length, limit in ((0, 8000), (7992, 8000), (7993, 8000), (20000, 8000), (65535, 8000), (100, 12)):
        data = bytes(i & 0xFF for i in range(length))
        result["cut_%d/%d" % (length, limit)] = [f[:8].hex() for f in fragments(AUDIO, 3, data, limit)]


def open_link(proto, port):
    if proto == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((LOOPBACK, 0))
        return Link(s, True, (LOOPBACK, port))
    s = socket.create_connection((LOOPBACK, port), timeout=3)
    return Link(s, False)


def mode_client(args, result):
    errors = result["errors"]
    udp = args.proto == "udp"
    link = open_link(args.proto, args.port)
    link.send(packet(HELLO, 1), bytewise=not udp)
    hello = link.expect(errors, "server hello", HELLO)
    if hello:
        check(errors, parse(packet(HELLO, 1)) == hello, "server hello bytes")
        check(errors, hello["id"] == 1, "server hello id %d" % hello["id"])
    fmt = link.expect(errors, "server format", FORMAT)
    if fmt:
        check(errors, fmt["id"] == 2, "server format id %d" % fmt["id"])
        check(errors, fmt["data"] == WAVE_FORMAT, "server format record %s" % fmt["data"].hex())
        check(errors, fmt["index"] == 0x80, "server format index %02x" % fmt["index"])
    # Our format and two audio packets; TCP sends them a byte at a time.
    link.send(packet(FORMAT, 2, WAVE_FORMAT), bytewise=not udp)
    link.send(packet(AUDIO, 3, b"client-audio-1"), bytewise=not udp)
    link.send(packet(AUDIO, 4, b"client-audio-2" * 40))
    # A second speaker is refused, and gets no hello.
    second = open_link(args.proto, args.port)
    second.send(packet(HELLO, 1))
    frag = second.receive(3.0)
    if frag is None:
        errors.append("second speaker: no answer")
    else:
        check(errors, frag == bytes.fromhex("0300000100800000"), "second speaker got %s" % frag.hex())
    # Our server's own audio reaches us once its format went out.
    audio = link.expect(errors, "server audio", AUDIO, timeout=5.0)
    if audio:
        check(errors, audio["id"] == 3, "server audio id %d" % audio["id"])
        result["serverAudio"] = audio["data"].decode("latin-1")
    link.send(packet(BYE, 5))
    time.sleep(0.05)
    link.sock.close()
    second.sock.close()


def mode_server(args, result):
    errors = result["errors"]
    udp = args.proto == "udp"
    if udp:
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, 0))
    if not udp:
        listener.listen(1)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    if udp:
        link = Link(listener, True)
    else:
        ready, _, _ = select.select([listener], [], [], 5.0)
        if not ready:
            errors.append("no client connected")
            return
        conn, _ = listener.accept()
        link = Link(conn, False)
    hello = link.expect(errors, "client hello", HELLO)
    if not hello:
        return
    check(errors, parse(packet(HELLO, 1)) == hello, "client hello bytes")
    last_id = hello["id"]
    if args.lose_hello:
        started = time.monotonic()
        again = link.expect(errors, "repeated client hello", HELLO, timeout=3.0)
        if not again:
            return
        result["helloRepeatMs"] = int((time.monotonic() - started) * 1000)
        check(errors, again["id"] == last_id + 1, "repeated hello id %d" % again["id"])
        last_id = again["id"]
    link.send(packet(HELLO, 1))
    fmt = link.expect(errors, "client format", FORMAT)
    if not fmt:
        return
    check(errors, fmt["id"] == last_id + 1, "client format id %d after %d" % (fmt["id"], last_id))
    check(errors, fmt["data"] == WAVE_FORMAT, "client format record %s" % fmt["data"].hex())
    next_id = 2
    if args.audio_first:
        # Audio before any format: the client asks for our format with a hello.
        link.send(packet(AUDIO, next_id, b"too-early"))
        next_id += 1
        prompt = link.expect(errors, "hello prompted by early audio", HELLO, timeout=3.0, skip=(AUDIO,))
        if not prompt:
            return
    link.send(packet(FORMAT, next_id, WAVE_FORMAT))
    link.send(packet(AUDIO, next_id + 1, b"server-audio"))
    audio = link.expect(errors, "client audio", AUDIO, timeout=5.0, skip=(FORMAT, HELLO))
    if audio:
        result["clientAudio"] = audio["data"].decode("latin-1")
    link.send(packet(BYE, next_id + 2))
    link.expect(errors, "client bye", BYE, timeout=5.0, skip=(AUDIO, FORMAT, HELLO))
    link.sock.close()
    if not udp:
        listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("vectors", "client", "server"))
    parser.add_argument("--result", required=True)
    parser.add_argument("--proto", choices=("udp", "tcp"), default="udp")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", default="")
    parser.add_argument("--lose-hello", action="store_true")
    parser.add_argument("--audio-first", action="store_true")
    args = parser.parse_args()
    result = {"errors": []}
    try:
        {"vectors": mode_vectors, "client": mode_client, "server": mode_server}[args.mode](args, result)
    except Exception as e:  # reported, not raised: the test reads the file
        result["errors"].append("%s: %s" % (type(e).__name__, e))
    result["ok"] = not result["errors"]
    with open(args.result + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(args.result + ".tmp", args.result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
