#!/usr/bin/env python3
"""Plays a viewer against velmo-host running the server control with the test-pattern camera.

Usage: viewer_session.py CASE VELMO_HOST CONTROL_LIBRARY SSIPC_PEER

Every case starts its own host in a private temporary folder, selects the camera, starts the
preview on a free loopback port and then speaks the session protocol over a plain socket.
Exits 0 when the case holds; prints what went wrong otherwise.
"""
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from session_wire import (SM_ACCEPT, SM_AUTH, SM_CHAT, SM_FORMAT, SM_FRAME, auth_info, format_info,  # noqa: E402
                          message, split_message)
from velmohost import DEADLINE_S, Host, environment, fail, free_port  # noqa: E402
from script_cases import cases_of, list_if_asked  # noqa: E402

PEER = None


class Viewer:
    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S, source_address=(source, 0))
        self.buffer = b""

    def send(self, msg_type, payload=b""):
        self.sock.sendall(message(msg_type, payload))

    def next(self):
        """(type, payload), or None at EOF."""
        while True:
            whole, self.buffer = split_message(self.buffer)
            if whole:
                return whole
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data

    def next_of(self, msg_type):
        while True:
            m = self.next()
            if m is None:
                fail("connection closed while waiting for type %d" % msg_type)
            if m[0] == msg_type:
                return m[1]


def started(host):
    port = free_port()
    if host.call("zolSelectVideoDevice 0") != "RESULT 0x00000000 true":
        fail("device not selected")
    if host.call('zolGetVideoSizeName 2') != 'RESULT 0x00000000 " RGB 320X240, 24 bits"':
        fail("size 2 is not 320x240")
    result = host.call("zolStartCamPreview 2 true %d" % port)
    if result != "RESULT 0x00000000 true":
        fail("preview did not start: " + result)
    return port


def connected(host, port):
    viewer = Viewer(port)
    line = host.next_line(r'^EVENT OnSocketEvent "CONNECT" "127\.0\.0\.1" \d+$')
    return viewer, int(line.split()[-1])


def case_format_first(host):
    port = started(host)
    viewer, _ = connected(host, port)
    msg_type, payload = viewer.next()
    if msg_type != SM_FORMAT or payload not in (format_info("0x0"), format_info("320x240")):
        fail("first message %d %r" % (msg_type, payload))
    if payload == format_info("0x0"):
        # The size report of the running graph follows.
        if viewer.next_of(SM_FORMAT) != format_info("320x240"):
            fail("no 320x240 format")


def case_auth_event(host):
    port = started(host)
    viewer, handle = connected(host, port)
    viewer.send(SM_AUTH, auth_info("bob", "Y", "5000", "5001"))
    line = host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    expected = 'EVENT OnAuthorizationRequestReceived "127.0.0.1" 5000 "bob" true %d 5000 5001' % handle
    if line != expected:
        fail("%r != %r" % (line, expected))
    viewer.send(SM_AUTH, auth_info("Unknown User", "N", "", ""))
    line = host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    if line != 'EVENT OnAuthorizationRequestReceived "127.0.0.1" 0 "Unknown User" false %d 0 0' % handle:
        fail(line)
    # Latin-1 bytes, as the document declares, reach the host as those characters.
    viewer.send(SM_AUTH, auth_info("\xff\xfe\xc3 Ren\xe9", "N", "", ""))
    line = host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    if line != 'EVENT OnAuthorizationRequestReceived "127.0.0.1" 0 "\xff\xfe\xc3 Ren\xe9" false %d 0 0' % handle:
        fail(line)


def case_accept_frames(host):
    port = started(host)
    viewer, handle = connected(host, port)
    viewer.send(SM_AUTH, auth_info("bob", "N", "", ""))
    host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    if host.call('zolAcceptRequest %d "host1"' % handle) != "RESULT 0x00000000":
        fail("accept failed")
    if viewer.next_of(SM_ACCEPT) != b"host1":
        fail("accept payload")
    frames = []
    while len(frames) < 12:
        m = viewer.next()
        if m is None:
            fail("closed after %d frames" % len(frames))
        if m[0] == SM_FRAME:
            frames.append(m[1])
        elif m[0] != SM_FORMAT:
            fail("unexpected type %d" % m[0])
    folder = tempfile.mkdtemp()
    try:
        stream = os.path.join(folder, "frames.h263")
        with open(stream, "wb") as f:
            f.write(b"".join(frames))
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h263", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", stream],
                               capture_output=True, text=True, timeout=20)
        if probe.returncode != 0 or probe.stdout.strip() != "320,240,12":
            fail("ffprobe: %r %r" % (probe.stdout, probe.stderr))
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "h263", "-i", stream, "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=20)
        if decoded.returncode != 0 or len(decoded.stdout) != 12 * 320 * 240 * 3:
            fail("ffmpeg decoded %d bytes: %r" % (len(decoded.stdout), decoded.stderr))
        # The test pattern's top left quadrant is red.
        r, g, b = decoded.stdout[(20 * 320 + 40) * 3:(20 * 320 + 40) * 3 + 3]
        if not (r > 150 and g < 100 and b < 100):
            fail("top left is not red: %r" % ((r, g, b),))
    finally:
        shutil.rmtree(folder)


def case_reject(host):
    port = started(host)
    viewer, handle = connected(host, port)
    viewer.send(SM_AUTH, auth_info("eve", "N", "", ""))
    host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    host.call("zolRejectRequest %d" % handle)
    while True:
        m = viewer.next()
        if m is None:
            break
        if m[0] != SM_FORMAT:
            fail("a rejected viewer got type %d" % m[0])
    host.next_line(r'^EVENT OnSocketEvent "DISCONNECT" "127\.0\.0\.1" %d$' % handle)


def case_chat(host):
    port = started(host)
    viewer, handle = connected(host, port)
    host.call('zolAcceptRequest %d "me"' % handle)
    viewer.next_of(SM_ACCEPT)
    viewer.send(SM_CHAT, "hello from the viewer".encode())
    host.next_line(r'^EVENT OnChatMessageReceived "hello from the viewer"$')
    host.call('zolSendChatMessage "hi there" 0')
    if viewer.next_of(SM_CHAT) != b"hi there":
        fail("chat to the viewer")
    host.call('zolSendChatMessage "just you" %d' % handle)
    if viewer.next_of(SM_CHAT) != b"just you":
        fail("chat to one viewer")


def case_pause(host):
    """A paused stream sends no frames; resuming sends them again."""
    port = started(host)
    viewer, handle = connected(host, port)
    host.call('zolAcceptRequest %d "me"' % handle)
    viewer.next_of(SM_ACCEPT)
    viewer.next_of(SM_FRAME)
    host.call("zolPauseStream true false")
    # Frames already handed over may still arrive; after them the stream is quiet.
    viewer.sock.settimeout(0.5)
    quiet = False
    for _ in range(50):
        try:
            m = viewer.next()
        except socket.timeout:
            quiet = True
            break
        if m is None:
            fail("closed while paused")
    if not quiet:
        fail("frames kept coming while paused")
    viewer.sock.settimeout(DEADLINE_S)
    host.call("zolPauseStream false false")
    viewer.next_of(SM_FRAME)


def default_channel_peer(host):
    peer = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=environment(host.folder))
    if peer_line(peer) != "READY":
        fail("peer not ready")
    return peer


def peer_line(peer):
    """The peer's next line, within the deadline."""
    ready, _, _ = select.select([peer.stdout], [], [], DEADLINE_S)
    if not ready:
        fail("the peer said nothing")
    return peer.stdout.readline().strip()


def first_message_or_eof(viewer):
    """The first message's type, or None when the host closed the connection at once."""
    try:
        m = viewer.next()
    except ConnectionResetError:
        return None
    return None if m is None else m[0]


def loop_thread_ticks(host):
    """CPU time (clock ticks) the host's loop thread has used."""
    with open("/proc/%d/task/%d/stat" % (host.proc.pid, host.proc.pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def case_descriptor_limit(host):
    """Under a low descriptor limit the host refuses viewers beyond it, without spinning, and
    serves new viewers again once the others have gone."""
    port = started(host)
    resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (128, 128))
    held, refused = [], 0
    for _ in range(400):
        viewer = Viewer(port)
        kind = first_message_or_eof(viewer)
        if kind is None:
            viewer.sock.close()
            refused += 1
            if refused == 20:
                break
        elif kind == SM_FORMAT:
            held.append(viewer)
        else:
            fail("first message of type %d" % kind)
    if refused < 20 or len(held) < 50:
        fail("held %d, refused %d" % (len(held), refused))
    # At the limit the loop thread idles: watched for one second, it stays well below a core.
    ticks, start = loop_thread_ticks(host), time.monotonic()
    select.select([held[0].sock], [], [], 1.0)
    used = (loop_thread_ticks(host) - ticks) / os.sysconf("SC_CLK_TCK")
    if used > 0.5 * (time.monotonic() - start):
        fail("the loop thread used %.2f s of CPU in %.2f s at the limit" % (used, time.monotonic() - start))
    if host.call("zolGetNumConnectedClients") != "RESULT 0x00000000 %d" % len(held):
        fail("connected count at the limit")
    for viewer in held:
        viewer.sock.close()
    end = time.monotonic() + DEADLINE_S
    while host.call("zolGetNumConnectedClients") != "RESULT 0x00000000 0":
        if time.monotonic() > end:
            fail("the viewers did not all go")
    # And back: a new viewer is served as ever.
    host.seen = [line for line in host.seen if not line.startswith("EVENT OnSocketEvent")]
    viewer, handle = connected(host, port)
    if first_message_or_eof(viewer) != SM_FORMAT:
        fail("no format for the viewer after the limit")
    viewer.send(SM_AUTH, auth_info("back", "N", "", ""))
    line = host.next_line(r"^EVENT OnAuthorizationRequestReceived ")
    if line != 'EVENT OnAuthorizationRequestReceived "127.0.0.1" 0 "back" false %d 0 0' % handle:
        fail(line)


def case_one_address_cannot_close_out_the_others(host):
    """One address keeps 64 idle connections open and reopens those closed: it holds its share of
    the waiting places, and a viewer from another address is served, admitted and sent frames."""
    port = started(host)
    idle = [Viewer(port, "127.0.0.2") for _ in range(64)]
    held = [v for v in idle if first_message_or_eof(v) == SM_FORMAT]
    if len(held) != 8:
        fail("one address holds %d waiting places" % len(held))
    for _ in range(8):
        if first_message_or_eof(Viewer(port, "127.0.0.2")) is not None:
            fail("a reopened connection of that address was served")
    for _ in range(3):
        viewer = Viewer(port, "127.0.0.3")
        line = host.next_line(r'^EVENT OnSocketEvent "CONNECT" "127\.0\.0\.3" \d+$')
        if viewer.next()[0] != SM_FORMAT:
            fail("no format for the viewer of the other address")
        viewer.send(SM_AUTH, auth_info("carol", "N", "", ""))
        host.next_line(r'^EVENT OnAuthorizationRequestReceived "127\.0\.0\.3" ')
        if host.call('zolAcceptRequest %d "host1"' % int(line.split()[-1])) != "RESULT 0x00000000":
            fail("accept failed")
        if viewer.next_of(SM_ACCEPT) != b"host1":
            fail("accept payload")
        viewer.next_of(SM_FRAME)
    for v in idle:
        v.sock.close()


def case_busy_viewer_file(host):
    """A viewer started from the written-out file keeps running from its old file, and no viewer
    is told to close."""
    program = os.path.join(host.folder, "run", "velmo", "tessaro")
    os.makedirs(os.path.dirname(program), mode=0o700)
    shutil.copy("/bin/sleep", program)
    running = subprocess.Popen([program, "30"])
    listener = default_channel_peer(host)
    marker = default_channel_peer(host)
    try:
        host.start()
        host.call("zolGetVersion")
        # The control's texts on the default channel would have come before this one.
        marker.stdin.write("SEND marker\n")
        marker.stdin.flush()
        line = peer_line(listener)
        if line != "GOT marker":
            fail("the channel got %r" % line)
        with open(program, "rb") as f, open("/bin/sleep", "rb") as g:
            if f.read() == g.read():
                fail("the viewer program was not written")
        if running.poll() is not None:
            fail("the running program ended")
    finally:
        for p in (running, listener, marker):
            p.kill()
            p.wait()


def case_unwritable_viewer_file(host):
    """A viewer program that cannot be written: every running viewer is told to close."""
    program = os.path.join(host.folder, "run", "velmo", "tessaro")
    os.makedirs(os.path.dirname(program), mode=0o700)
    os.mkdir(program)
    listener = default_channel_peer(host)
    try:
        host.start()
        host.call("zolGetVersion")
        line = peer_line(listener)
        if line != "GOT MSG_CLOSE":
            fail("the channel got %r" % line)
    finally:
        listener.kill()
        listener.wait()


# Settings a case runs the host with: the descriptor case must reach the descriptor limit
# before the cap on waiting viewers.
CASE_SETTINGS = {"descriptor_limit": {"VELMO_MAX_WAITING_VIEWERS": "1000", "VELMO_MAX_WAITING_PER_ADDRESS": "1000"}}


def main():
    global PEER
    list_if_asked(cases_of(globals()))
    case, host_path, library, PEER = sys.argv[1:5]
    folder = tempfile.mkdtemp(prefix="velmo-viewer-session-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    host = Host(host_path, "server", library, folder, close_timeout=5, extra_env=CASE_SETTINGS.get(case))
    try:
        if case not in ("busy_viewer_file", "unwritable_viewer_file"):
            host.start()
        globals()["case_" + case](host)
        status = host.close()
        if status != 0:
            fail("velmo-host ended with status %d" % status)
    finally:
        host.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("OK", case)


if __name__ == "__main__":
    main()
