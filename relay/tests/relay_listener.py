#!/usr/bin/env python3
"""An independent listener of the audio relay: greets the relay's listen port from a chosen
loopback address, collects what it sends for a while, and writes a JSON result
{"ok", "errors", "commands": {cmd: count}, "format": [...], "audio_bytes"}. When the format
is GSM 6.10 and audio came, the audio is written as a GSM WAV file and decoded by sox into
16-bit PCM (--pcm). Only loopback addresses are used.
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "media", "tests"))
import ippeer  # noqa: E402

HELLO, BYE, REFUSED, FORMAT, AUDIO = ippeer.HELLO, ippeer.BYE, ippeer.REFUSED, ippeer.FORMAT, ippeer.AUDIO


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--result", required=True)
    parser.add_argument("--source", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--audio-packets", type=int, default=0, help="stop after this many")
    parser.add_argument("--gsm", default="")
    parser.add_argument("--pcm", default="")
    args = parser.parse_args()
    errors, commands, fmt, audio = [], {}, None, []
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.source, 0))
    link = ippeer.Link(sock, True, ("127.0.0.1", args.port))
    pid = 1
    link.send(ippeer.packet(HELLO, pid))
    greeted = False
    last_hello = time.monotonic()
    end = time.monotonic() + args.seconds
    pending = {}
    while time.monotonic() < end:
        if not greeted and time.monotonic() - last_hello > 1.0:
            pid += 1
            link.send(ippeer.packet(HELLO, pid))
            last_hello = time.monotonic()
        frag = link.receive(0.1)
        if frag is None:
            continue
        p = ippeer.parse(frag)
        try:
            data = ippeer.whole_packet(pending, p)
        except ValueError as e:
            errors.append(str(e))
            continue
        if data is None:
            continue
        cmd = p["cmd"]
        commands[str(cmd)] = commands.get(str(cmd), 0) + 1
        if cmd == HELLO:
            greeted = True
        elif cmd == FORMAT and len(data) >= 20:
            fmt = list(struct.unpack("<IIIII", data[:20]))
        elif cmd == AUDIO:
            audio.append(data)
            if args.audio_packets and len(audio) >= args.audio_packets:
                break
        elif cmd in (BYE, REFUSED):
            break
    sock.close()
    result = {"ok": not errors, "errors": errors, "commands": commands, "format": fmt,
              "audio_bytes": sum(len(a) for a in audio)}
    if args.gsm and audio and fmt and fmt[0] == 49:
        ippeer.gsm_wav(args.gsm, fmt[1], audio)
        if args.pcm:
            sox = subprocess.run(["sox", args.gsm, "-b", "16", "-e", "signed-integer", args.pcm],
                                 capture_output=True, text=True, timeout=30)
            result["sox"] = sox.returncode
            if sox.returncode != 0:
                result["ok"] = False
                errors.append("sox: " + sox.stderr.strip())
    with open(args.result, "w") as f:
        json.dump(result, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
