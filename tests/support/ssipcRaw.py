#!/usr/bin/env python3
# Speaks the window wire to one endpoint: sends the records the channel tests name and prints each
# reply as "REPLY <status> <result>", or "CLOSED" when the endpoint ends the connection.
import socket
import struct
import sys

path, target = sys.argv[1], int(sys.argv[2])
records = [
    (2, b"two\0"),        # any non-zero dwData is a text
    (0, b"\x01\x02\x03"),  # dwData 0: binary
    (1, b""),              # cbData 0: an empty text
    (1, b"ab\0cd\0"),      # up to the first NUL
    (1, b"xyz"),           # no NUL: cbData - 1 bytes
]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)


def reply():
    data = b""
    while len(data) < 16:
        chunk = s.recv(16 - len(data))
        if not chunk:
            return None
        data += chunk
    return struct.unpack("<IIq", data)


for dw, payload in records:
    s.sendall(struct.pack("<IIQQQII", 0x47534D56, 74, target, 0, dw, len(payload), 0) + payload)
    r = reply()
    if r is None or r[0] != 0x50524D56:
        print("CLOSED", flush=True)
        sys.exit(0)
    print("REPLY %d %d" % (r[1], r[2]), flush=True)
# A wrong target is answered as no such window; a wrong magic ends the connection.
s.sendall(struct.pack("<IIQQQII", 0x47534D56, 74, target + 1, 0, 1, 0, 0))
r = reply()
print("REPLY %d %d" % (r[1], r[2]) if r else "CLOSED", flush=True)
s.sendall(struct.pack("<IIQQQII", 0x12345678, 74, target, 0, 1, 0, 0))
print("CLOSED" if reply() is None else "ANSWERED", flush=True)
