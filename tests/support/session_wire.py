"""The video session's framing as the server control and the viewer speak it: a little-endian
32-bit type and payload length before each payload; the XML documents of the session.

Shared by the Python tests that play one end of a session. Standard library only.
"""
import struct

SM_FRAME, SM_FORMAT, SM_ACCEPT, SM_REJECT, SM_AUTH, SM_CHAT = 21, 22, 23, 24, 25, 27
HEADER_BYTES = 8
XML_HEADER = '<?xml version="1.0" encoding="iso-8859-1"?>'


def message(msg_type, payload=b""):
    return struct.pack("<ii", msg_type, len(payload)) + payload


def bare_header(msg_type, length):
    """A header alone, with any (even negative) length."""
    return struct.pack("<ii", msg_type, length)


def split_message(buffer):
    """((type, payload), rest) for the first whole message of buffer, or (None, buffer)."""
    if len(buffer) < HEADER_BYTES:
        return None, buffer
    msg_type, length = struct.unpack_from("<ii", buffer)
    if len(buffer) < HEADER_BYTES + length:
        return None, buffer
    end = HEADER_BYTES + length
    return (msg_type, buffer[HEADER_BYTES:end]), buffer[end:]


def auth_info(auth, cb, cbport, cbaport):
    return (XML_HEADER + "<info><auth>%s</auth><cb>%s</cb><cbport>%s</cbport><cbaport>%s</cbaport></info>"
            % (auth, cb, cbport, cbaport)).encode("latin-1")


def format_info(size):
    return (XML_HEADER + "<info><videoformat>%s</videoformat><audiocodec>g723</audiocodec></info>"
            % size).encode("latin-1")
