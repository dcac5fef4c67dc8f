#!/usr/bin/env python3
"""Plays the server control's end of one video session on loopback, for the viewer's tests.

Usage: fake_session_server.py --log FILE [--frames FILE] [--port-file FILE] STEP...

Prints the listening port on its first line (and writes it to --port-file), accepts one connection and runs the steps in
order. A step sends its message(s) at once; a step written with a leading '+' is only queued,
so that it goes out in one segment with the next step that is not. Every message the viewer
sends is written to the log as "<type> <payload hex>", and "EOF" when the viewer closes.

With --stalled it accepts nothing and keeps its backlog full, so a connect to it stays pending.

Steps:
  wait-auth          read until the authorisation request (type 25) arrived
  format:WxH         FormatInfo with that videoformat text
  format-raw:TEXT    a format message whose payload is TEXT as it is
  accept / reject    types 23 ("host") and 24
  frames:N[:MS]      N frames from --frames (cycling), MS milliseconds apart
  chat:TEXT          a chat message
  header:TYPE:LEN    a bare header with that (possibly negative) length
  sleep:MS           wait, logging what arrives
  expect:TYPE        read until a message of that type arrived (bounded)
  until-eof          read until the viewer closes (bounded)
  close              close the connection
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from session_wire import (SM_ACCEPT, SM_AUTH, SM_CHAT, SM_FORMAT, SM_FRAME, SM_REJECT, bare_header,  # noqa: E402
                          format_info, message, split_message)
from velmohost import DEADLINE_S  # noqa: E402


def read_frames(path):
    """The coder helper's file: a little-endian 32-bit length before each coded frame."""
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from("<i", data, pos)
        frames.append(data[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return frames


class Session:
    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.buffer = b""
        self.types = []
        self.eof = False

    def pump(self, seconds):
        """Reads what arrives for up to `seconds`; returns early at EOF."""
        end = time.monotonic() + seconds
        while not self.eof:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.conn], [], [], left)
            if not ready:
                return
            try:
                chunk = self.conn.recv(65536)
            except ConnectionError:
                chunk = b""
            if not chunk:
                self.eof = True
                self.log.write("EOF\n")
                self.log.flush()
                return
            self.buffer += chunk
            while True:
                whole, self.buffer = split_message(self.buffer)
                if not whole:
                    break
                msg_type, payload = whole
                self.types.append(msg_type)
                self.log.write("%d %s\n" % (msg_type, payload.hex()))
                self.log.flush()

    def wait_for(self, predicate):
        end = time.monotonic() + DEADLINE_S
        while not predicate() and not self.eof and time.monotonic() < end:
            self.pump(0.05)

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--frames")
    parser.add_argument("--port-file")
    parser.add_argument("--stalled", action="store_true",
                        help="never accept, with the backlog full, so that connects stay pending")
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()
    frames = read_frames(args.frames) if args.frames else []

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0 if args.stalled else 1)
    port = listener.getsockname()[1]
    fillers = []
    if args.stalled:
        # Connections that fill the backlog; later SYNs are dropped and their connects wait.
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        time.sleep(0.2)
    print(port, flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.rename(args.port_file + ".tmp", args.port_file)
    if args.stalled:
        time.sleep(DEADLINE_S * 2)
        return 0
    listener.settimeout(DEADLINE_S * 2)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return 1
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with open(args.log, "w") as log:
        session = Session(conn, log)
        queued = b""
        next_frame = 0
        for raw_step in args.steps:
            defer = raw_step.startswith("+")
            step = raw_step[1:] if defer else raw_step
            name, _, arg = step.partition(":")
            out = b""
            if name == "wait-auth":
                session.wait_for(lambda: SM_AUTH in session.types)
            elif name == "expect":
                session.wait_for(lambda: int(arg) in session.types)
            elif name == "format":
                out = message(SM_FORMAT, format_info(arg))
            elif name == "format-raw":
                out = message(SM_FORMAT, arg.encode("latin-1"))
            elif name == "accept":
                out = message(SM_ACCEPT, b"host")
            elif name == "reject":
                out = message(SM_REJECT)
            elif name == "chat":
                out = message(SM_CHAT, arg.encode("latin-1"))
            elif name == "header":
                msg_type, _, length = arg.partition(":")
                out = bare_header(int(msg_type), int(length))
            elif name == "frames":
                count, _, gap = arg.partition(":")
                for i in range(int(count)):
                    frame = message(SM_FRAME, frames[next_frame % len(frames)])
                    next_frame += 1
                    if defer or not gap:
                        out += frame
                    else:
                        session.send(queued + frame)
                        queued = b""
                        session.pump(int(gap) / 1000.0)
            elif name == "sleep":
                session.pump(int(arg) / 1000.0)
            elif name == "until-eof":
                session.wait_for(lambda: False)
            elif name == "close":
                session.send(queued)
                queued = b""
                conn.close()
                return 0
            else:
                print("unknown step " + step, file=sys.stderr)
                return 2
            queued += out
            if not defer and queued:
                session.send(queued)
                queued = b""
        session.send(queued)
        session.pump(0.2)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
