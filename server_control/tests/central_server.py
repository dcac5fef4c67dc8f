#!/usr/bin/env python3
"""Plays the central directory server, and the endpoint its login reply names, against velmo-host
running the server control with the test-pattern camera.

Usage: central_server.py CASE VELMO_HOST CONTROL_LIBRARY

The directory server is this script's own (http.server on 127.0.0.1): it records every POST
body, decoded with the standard library's form decoder, and answers what the case gives it. The
video sink is a TCP listener on 127.0.0.1 that reads session messages; the audio sink a UDP
socket on 127.0.0.1. Exits 0 when the case holds; prints what went wrong otherwise.
"""
import array
import http.server
import math
import os
import queue
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from session_wire import SM_FRAME, XML_HEADER, split_message  # noqa: E402
from velmohost import DEADLINE_S, Host, fail  # noqa: E402
from script_cases import cases_of, list_if_asked  # noqa: E402

UNAVAILABLE = r"^EVENT OnCentralServerUnavailable$"
WELCOMED = r'^EVENT OnLoginResponse "success" true "Welcome"$'
OK = "RESULT 0x00000000"
UNDER_WAY = "A request to the central server is still under way"


def wait_for(condition, what, deadline=DEADLINE_S):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.01)


class Directory:
    """The directory server: answer(fields) gives (status, body) or None for a reply that never
    comes; every request is recorded as (path, content type, raw body, decoded fields)."""

    def __init__(self, answer, tls=None):
        self.answer = answer
        self.requests = queue.Queue()
        self.released = threading.Event()
        directory = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    fields = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                                    strict_parsing=True, encoding="utf-8", errors="strict")
                except (ValueError, UnicodeError) as e:
                    fields = [("undecodable", str(e))]
                directory.requests.put((self.path, self.headers.get("Content-Type"), body, fields))
                reply = directory.answer(fields)
                if reply is None:
                    directory.released.wait(30)
                    return
                status, payload = reply
                self.send_response(status)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return "%s://127.0.0.1:%d/central" % (self.scheme, self.server.server_address[1])

    def request(self, deadline=DEADLINE_S):
        try:
            return self.requests.get(timeout=deadline)
        except queue.Empty:
            fail("the directory server got no request")

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class VideoSink:
    """The push's TCP end: counts connections and collects the session messages of the first."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.passes = 0
        self.messages = []
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                self.passes += 1
                continue
            except OSError:
                return
            self.connections += 1
            if self.connections == 1:
                threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        conn.settimeout(0.2)
        buffer = b""
        while not self.closing:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            buffer += data
            while True:
                whole, buffer = split_message(buffer)
                if not whole:
                    break
                self.messages.append(whole)
        conn.close()

    def settled(self):
        """Waits until the listener has looked for connections twice more: one made before
        this call has been counted."""
        seen = self.passes
        wait_for(lambda: self.passes >= seen + 2, "the video sink to look again")
        return self.connections

    def close(self):
        self.closing = True
        self.listener.close()
        self.thread.join(2)


class AudioSink:
    """The push's UDP end, speaking just enough of the audio packets: it answers the client's
    hello, keeps the format record and collects the audio, each packet's checksum checked by
    the packets' independent peer (media/tests/ippeer.py)."""

    def __init__(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "media", "tests"))
        import ippeer
        self.ippeer = ippeer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.format, self.audio, self.errors, self.hellos = None, [], [], 0
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        ippeer, pending, answer_id = self.ippeer, {}, 1
        while not self.closing:
            try:
                datagram, sender = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                part = ippeer.parse(datagram)
                data = ippeer.whole_packet(pending, part)
            except ValueError as e:
                self.errors.append(str(e))
                continue
            if data is None:
                continue
            if part["cmd"] == ippeer.HELLO:
                self.hellos += 1
                self.sock.sendto(ippeer.packet(ippeer.HELLO, answer_id), sender)
                answer_id += 1
            elif part["cmd"] == ippeer.FORMAT:
                self.format = data
            elif part["cmd"] == ippeer.AUDIO:
                self.audio.append(data)

    def close(self):
        self.closing = True
        self.thread.join(2)
        self.sock.close()


def tone_share(samples, rate, frequency):
    """The share of the signal's energy at `frequency` (Goertzel)."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    total = sum(x * x for x in samples)
    return 2 * power / (len(samples) * total) if total else 0.0


class Road:
    """A host, a directory server, a video sink and an audio sink for one case."""

    def __init__(self, host_path, library, folder, answer, tls=None, extra_env=None, audio_sink=False):
        self.folder = folder
        self.closed = None
        self.video = VideoSink()
        if audio_sink:
            self.audio = AudioSink()
            self.audio_port = self.audio.port
        else:
            self.audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.audio.bind(("127.0.0.1", 0))
            self.audio_port = self.audio.getsockname()[1]
        self.directory = Directory(answer, tls)
        self.stderr_path = os.path.join(folder, "host.stderr")
        self.host = Host(host_path, "server", library, folder, close_timeout=5, stderr_file=self.stderr_path,
                         extra_env=extra_env).start()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_stderr(self, pattern):
        regex = re.compile(pattern)
        wait_for(lambda: regex.search(self.stderr()), "%r on the host's standard error" % pattern)

    def login(self, userid="anna", password="secret", url=None):
        return self.host.call('zolCentralLogin "%s" "%s" "%s"' % (userid, password, url or self.directory.url()))

    def view_user(self, userid, url=None):
        return self.host.call('zolViewUserStream "%s" "%s"' % (userid, url or self.directory.url()))

    def start_camera(self):
        if self.host.call("zolSelectVideoDevice 0") != OK + " true":
            fail("device not selected")
        if self.host.call("zolStartCamPreview 2 false 0") != OK + " true":
            fail("preview did not start")

    def close(self):
        if self.closed is not None:
            return self.closed
        self.closed = self.host.close()
        self.directory.close()
        self.video.close()
        self.audio.close()
        return self.closed


def xml(actionid="login", root="info", **elements):
    inner = "".join("<%s>%s</%s>" % (name, value, name) for name, value in elements.items() if value is not None)
    return (XML_HEADER + "<%s><actionid>%s</actionid>%s</%s>" % (root, actionid, inner, root)).encode("latin-1")


def login_reply(road, result="success", welcomemsg="Welcome", ip="127.0.0.1", videoport=None, audioport=None,
                actionid="login"):
    return xml(actionid, result=result, videoport=road.video.port if videoport is None else videoport,
               audioport=road.audio_port if audioport is None else audioport, ip=ip, welcomemsg=welcomemsg)


# The table of login replies: what the server answers, the event the host gets, and whether
# the push goes to the endpoint (a message box line on standard error when it must not).
REPLIES = {
    "success": (lambda r: (200, login_reply(r)), WELCOMED, True, None),
    "success_in_other_case": (lambda r: (200, login_reply(r, result="Success")),
                              r'^EVENT OnLoginResponse "Success" false "Welcome"$', False, None),
    "refused_login": (lambda r: (200, login_reply(r, result="unknown user", welcomemsg="")),
                      r'^EVENT OnLoginResponse "unknown user" false ""$', False, None),
    "no_welcomemsg": (lambda r: (200, login_reply(r, welcomemsg=None)),
                      r'^EVENT OnLoginResponse "success" true ""$', True, None),
    "unknown_actionid": (lambda r: (200, login_reply(r, actionid="logout")), UNAVAILABLE, False,
                         r'no answer: the reply\'s actionid "logout" answers no request'),
    "empty_actionid": (lambda r: (200, login_reply(r, actionid="")), UNAVAILABLE, False,
                       r'no answer: the reply\'s actionid "" answers no request'),
    "malformed_xml": (lambda r: (200, login_reply(r)[:-4]), UNAVAILABLE, False,
                      r"no answer: the reply does not parse as XML"),
    "http_500": (lambda r: (500, login_reply(r)), UNAVAILABLE, False, r"no answer: HTTP error \(status 500\)"),
    "no_reply": (lambda r: None, UNAVAILABLE, False, r"no answer: (lost|timed out)"),
    "port_out_of_range": (lambda r: (200, login_reply(r, videoport="70000")),
                          WELCOMED, False,
                          r'no usable video port: "70000"'),
    "audio_port_no_number": (lambda r: (200, login_reply(r, audioport="abc")),
                             WELCOMED, False,
                             r'no usable audio port: "abc"'),
    "address_a_name": (lambda r: (200, login_reply(r, ip="localhost")),
                       WELCOMED, True, None),
    "address_no_quad": (lambda r: (200, login_reply(r, ip="999.0.0.1")),
                        WELCOMED, False,
                        r'no usable address: "999\.0\.0\.1"'),
    # 0.0.0.0 would connect to the video sink, a listener of this machine.
    "address_unspecified": (lambda r: (200, login_reply(r, ip="0.0.0.0")),
                            WELCOMED, False,
                            r'an unspecified address for the push: "0\.0\.0\.0"'),
    "address_broadcast": (lambda r: (200, login_reply(r, ip="255.255.255.255")),
                          WELCOMED, False,
                          r'a broadcast address for the push: "255\.255\.255\.255"'),
    "address_multicast": (lambda r: (200, login_reply(r, ip="224.0.0.1")),
                          WELCOMED, False,
                          r'a multicast address for the push: "224\.0\.0\.1"'),
}


def run_reply_case(road, name):
    _, event, pushed, refusal = REPLIES[name]
    if road.login() != OK:
        fail("the login call failed")
    path, content_type, _, fields = road.directory.request()
    if content_type != "application/x-www-form-urlencoded" or path != "/central":
        fail("request %r %r" % (path, content_type))
    if [name for name, _ in fields] != ["id", "userid", "password", "videosize", "audiocodec"]:
        fail("fields %r" % fields)
    road.host.next_line(event, deadline=DEADLINE_S + 3)
    if refusal:
        road.wait_stderr(refusal)
    if pushed:
        wait_for(lambda: road.video.connections == 1, "the video push to connect")
    elif road.video.settled() != 0:
        fail("the push connected although it must not")
    # Exactly one event: the next request is answered on its own.
    road.directory.answer = lambda fields: (200, xml("viewuser", userid="bob"))
    if road.view_user("bob") != OK:
        fail("a request after the reply was refused")
    road.host.next_line(r'^EVENT OnViewUserStreamResponse "bob" ')
    for line in road.host.seen:
        if re.search(r"^EVENT On(LoginResponse|CentralServerUnavailable)", line):
            fail("a second event: " + line)


def attribute_flood():
    """A 1 MiB login reply whose one element carries 105,000 attributes."""
    names = ("".join(chr(97 + n // 26 ** k % 26) for k in range(4)) for n in range(105000))
    body = login_reply_head() + b"<welcomemsg" + b"".join(b" %s=''" % n.encode() for n in names)
    return body[:1 << 20]


def login_reply_head():
    return (XML_HEADER + "<info><actionid>login</actionid><result>success</result>").encode("latin-1")


def case_attribute_flood(road):
    """The reply is refused unparsed: the host's calls are answered at once meanwhile."""
    flood = attribute_flood()
    road.directory.answer = lambda fields: (200, flood)
    if road.login() != OK:
        fail("the login call failed")
    road.directory.request()
    longest = 0.0
    while not road.host.has_seen(UNAVAILABLE):
        asked = time.monotonic()
        if road.host.call("zolGetNumConnectedClients") != OK + " 0":
            fail("a host call failed")
        longest = max(longest, time.monotonic() - asked)
    road.host.next_line(UNAVAILABLE)
    for _ in range(5):
        asked = time.monotonic()
        road.host.call("zolGetNumConnectedClients")
        longest = max(longest, time.monotonic() - asked)
    # Parsing that reply holds a loop for seconds; refusing it costs a millisecond.
    if longest > 1.0:
        fail("a host call waited %.2f s" % longest)
    if road.video.settled() != 0:
        fail("pushed after a refused reply")


def case_lone_surrogate(road):
    """A UTF-16 reply with a lone surrogate: refused, and the XML library writes nothing to the
    host's standard error."""
    text = (XML_HEADER.replace("iso-8859-1", "UTF-16") + "<info><actionid>login</actionid><welcomemsg>")
    body = b"\xff\xfe" + text.encode("utf-16-le") + b"\x00\xd8" + "</welcomemsg></info>".encode("utf-16-le")
    road.directory.answer = lambda fields: (200, body)
    for _ in range(3):
        if road.login() != OK:
            fail("the login call failed")
        road.host.next_line(UNAVAILABLE)
    status = road.close()
    if status != 0:
        fail("velmo-host ended with status %d" % status)
    if re.search(r"encoding error|I/O error|parser error", road.stderr()):
        fail("the XML library wrote to standard error: %r" % road.stderr()[:300])


def case_closed_port(road):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    if road.login(url="http://127.0.0.1:%d/central" % port) != OK:
        fail("the login call failed")
    road.host.next_line(UNAVAILABLE)
    road.wait_stderr(r"no answer: unreachable")


def case_untrusted_https(road):
    # The server of this case is made in main() with a certificate nobody trusts.
    if road.login() != OK:
        fail("the login call failed")
    road.host.next_line(UNAVAILABLE)
    road.wait_stderr(r"no answer: refused")
    if road.video.settled() != 0:
        fail("pushed after an untrusted server")


def case_two_logins(road):
    answer = threading.Event()
    road.directory.answer = lambda fields: (answer.wait(DEADLINE_S), (200, login_reply(road)))[1]
    if road.login() != OK:
        fail("the first login failed")
    road.directory.request()
    second = road.login(userid="bert")
    if second != 'ERROR 0x8000FFFF "%s"' % UNDER_WAY:
        fail("the second login gave %r" % second)
    answer.set()
    road.host.next_line(WELCOMED)
    if not road.directory.requests.empty():
        fail("the second login was sent")
    wait_for(lambda: road.video.connections == 1, "the video push to connect")


def case_user_id_intact(road):
    userid, password = "a&b=c+d e%\u00fc\u20ac", "p@ss=w+rd&x"
    road.directory.answer = lambda fields: (200, login_reply(road, result="denied"))
    if road.login(userid=userid, password=password) != OK:
        fail("the login call failed")
    _, _, body, fields = road.directory.request()
    expected = [("id", "login"), ("userid", userid), ("password", password), ("videosize", "160x120"),
                ("audiocodec", "g723")]
    if fields != expected:
        fail("the server read %r from %r" % (fields, body))
    road.host.next_line(r'^EVENT OnLoginResponse "denied" false')
    road.directory.answer = lambda fields: (200, xml("viewuser", userid=fields[1][1]))
    if road.view_user(userid) != OK:
        fail("the view-user call failed")
    _, _, _, fields = road.directory.request()
    if fields != [("id", "viewuser"), ("userid", userid)]:
        fail("view user: the server read %r" % fields)


def case_size_before_camera(road):
    road.directory.answer = lambda fields: (200, login_reply(road, result="denied"))
    road.login()
    if dict(road.directory.request()[3])["videosize"] != "160x120":
        fail("not 160x120 before the camera's size is known")
    road.host.next_line(r"^EVENT OnLoginResponse ")
    road.start_camera()
    # The camera's size report restarts the encoder at 320x240; the next login says so.
    end = time.monotonic() + DEADLINE_S
    while True:
        road.login()
        size = dict(road.directory.request()[3])["videosize"]
        road.host.next_line(r"^EVENT OnLoginResponse ")
        if size == "320x240":
            break
        if size != "160x120" or time.monotonic() > end:
            fail("videosize %r" % size)


def case_view_user(road):
    if road.view_user("") != 'ERROR 0x8000FFFF "User required"':
        fail("an empty user id was taken")
    # Another root and another element order; the event keeps its own order.
    road.directory.answer = lambda fields: (200, (
        XML_HEADER + "<reply><ip>127.0.0.2</ip><audiocodec>gsm</audiocodec><videosize>176x144</videosize>"
        "<audioport>17999</audioport><videoport>5555</videoport><userid>bob</userid>"
        "<actionid>viewuser</actionid></reply>").encode("latin-1"))
    if road.view_user("bob") != OK:
        fail("the view-user call failed")
    if road.directory.request()[3] != [("id", "viewuser"), ("userid", "bob")]:
        fail("view-user fields")
    road.host.next_line(r'^EVENT OnViewUserStreamResponse "bob" "5555" "17999" "176x144" "gsm" "127\.0\.0\.2"$')
    if road.video.settled() != 0:
        fail("a view-user reply connected somewhere")


def case_relogin(road):
    road.directory.answer = lambda fields: (200, login_reply(road))
    road.login()
    road.host.next_line(r'^EVENT OnLoginResponse "success" true')
    wait_for(lambda: road.video.connections == 1, "the video push to connect")
    # The same endpoint again: the push stays as it is.
    road.login()
    road.host.next_line(r'^EVENT OnLoginResponse "success" true')
    # Another port: shown, and the push keeps its first endpoint.
    other = VideoSink()
    try:
        road.directory.answer = lambda fields: (200, login_reply(road, videoport=other.port))
        road.login()
        road.host.next_line(r'^EVENT OnLoginResponse "success" true')
        road.wait_stderr(r"already goes to the central server at 127\.0\.0\.1 port %d" % road.video.port)
        if other.settled() != 0 or road.video.settled() != 1:
            fail("the push moved")
    finally:
        other.close()


def case_password_not_logged(road):
    password = "Unl1kely-Pa55word"
    if road.host.call("zolLog true") != OK:
        fail("zolLog")
    road.directory.answer = lambda fields: (200, login_reply(road, videoport="0"))
    road.login(password=password)
    road.host.next_line(r'^EVENT OnLoginResponse "success" true')
    road.wait_stderr(r"no usable video port")
    # A failing audio open writes the log, so the log file exists and is read.
    road.host.call("zolOpenAudioIn 99 \"\" 0")
    road.directory.answer = lambda fields: (500, b"")
    road.login(password=password)
    road.host.next_line(UNAVAILABLE)
    status = road.close()
    if status != 0:
        fail("velmo-host ended with status %d" % status)
    log = os.path.join(os.path.dirname(road.host.program), "velmo-host.velmo.log")
    texts = [road.stderr()]
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            texts.append(f.read())
    if any(password in text for text in texts):
        fail("the password was written out")


def case_video_push(road):
    road.start_camera()
    road.directory.answer = lambda fields: (200, login_reply(road))
    road.login()
    road.host.next_line(WELCOMED)
    wait_for(lambda: len(road.video.messages) >= 12, "twelve pushed frames", deadline=DEADLINE_S + 4)
    messages = road.video.messages[:12]
    if any(msg_type != SM_FRAME for msg_type, _ in messages):
        fail("the push carried other messages: %r" % sorted({t for t, _ in messages}))
    stream = os.path.join(road.folder, "push.h263")
    with open(stream, "wb") as f:
        f.write(b"".join(payload for _, payload in messages))
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h263", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", stream],
                           capture_output=True, text=True, timeout=20)
    if probe.returncode != 0 or probe.stdout.strip() != "320,240,12":
        fail("ffprobe: %r %r" % (probe.stdout, probe.stderr))
    types = subprocess.run(["ffprobe", "-v", "error", "-f", "h263", "-show_entries", "frame=pict_type", "-of",
                            "csv=p=0", stream], capture_output=True, text=True, timeout=20)
    if types.returncode != 0 or not types.stdout.startswith("I"):
        fail("the push does not start at a key frame: %r" % types.stdout)


def case_destroyed_while_waiting(road):
    # The request's own time-out is far off: only the control's destruction ends it.
    road.directory.answer = lambda fields: None
    road.login()
    road.directory.request()
    started = time.monotonic()
    status = road.close()
    if status != 0:
        fail("velmo-host ended with status %d" % status)
    if time.monotonic() - started > 4:
        fail("the host waited %.1f s for a request under way" % (time.monotonic() - started))
    printed = list(road.host.seen)
    while not road.host.lines.empty():
        printed.append(road.host.lines.get() or "")
    if any(line.startswith("EVENT OnCentralServerUnavailable") for line in printed):
        fail("an event from a control that is going away")


def case_audio_push(road):
    road.directory.answer = lambda fields: (200, login_reply(road))
    road.login()
    road.host.next_line(WELCOMED)
    sink = road.audio
    # Two seconds of GSM 6.10 at 22050 Hz: 65 bytes a block of 320 samples.
    wait_for(lambda: sum(len(a) for a in sink.audio) >= 2 * 22050 * 65 // 320, "two seconds of pushed audio",
             deadline=DEADLINE_S + 4)
    if sink.errors:
        fail("the audio push: %r" % sink.errors)
    if not sink.format or len(sink.format) < 20:
        fail("no format record came: %r" % sink.format)
    tag, rate, bits, channels = struct.unpack("<IIII", sink.format[:16])
    if (tag, rate, channels) != (49, 22050, 1):
        fail("the push's format is %r" % ((tag, rate, bits, channels),))
    gsm, pcm = os.path.join(road.folder, "push.wav"), os.path.join(road.folder, "push.raw")
    sink.ippeer.gsm_wav(gsm, rate, sink.audio)
    sox = subprocess.run(["sox", gsm, "-t", "raw", "-b", "16", "-e", "signed-integer", pcm], capture_output=True,
                         text=True, timeout=30)
    if sox.returncode != 0:
        fail("sox: %r" % sox.stderr)
    samples = array.array("h")
    with open(pcm, "rb") as f:
        samples.frombytes(f.read())
    if len(samples) < rate:
        fail("sox decoded %d samples" % len(samples))
    # A second from the middle: the virtual microphone's 440 Hz tone holds most of it.
    middle = samples[len(samples) // 2 - rate // 2:len(samples) // 2 + rate // 2]
    share = tone_share(middle, rate, 440)
    if share < 0.5:
        fail("440 Hz holds only %.2f of the pushed audio" % share)


def certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                          capture_output=True, timeout=30)
    if made.returncode != 0:
        fail("openssl: %r" % made.stderr)
    return cert, key


def main():
    list_if_asked(cases_of(globals(), extra=REPLIES))
    case, host_path, library = sys.argv[1:4]
    folder = tempfile.mkdtemp(prefix="velmo-central-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    # A reply that never comes ends the request well before the test's own deadline.
    # The microphone of every case plays a tone: no real device is opened. Without a display
    # the host's message boxes are lines on its standard error, where the cases read them.
    extra_env = {"VELMO_HTTP_TIMEOUT_MS": "1500", "VELMO_HTTP_CONNECT_TIMEOUT_MS": "1500",
                 "VELMO_WAVE_DEVICES": "in:Mic=tone:440", "DISPLAY": ""}
    tls = certificate(folder) if case == "untrusted_https" else None
    road = None
    try:
        if case == "destroyed_while_waiting":
            extra_env["VELMO_HTTP_TIMEOUT_MS"] = "30000"
        road = Road(host_path, library, folder, lambda fields: (500, b""), tls, extra_env,
                    audio_sink=case == "audio_push")
        if case in REPLIES:
            road.directory.answer = lambda fields: REPLIES[case][0](road)
            run_reply_case(road, case)
        else:
            if case == "untrusted_https":
                road.directory.answer = lambda fields: (200, login_reply(road))
            globals()["case_" + case](road)
        status = road.close()
        if status != 0:
            fail("velmo-host ended with status %d" % status)
    finally:
        if road:
            road.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("OK", case)


if __name__ == "__main__":
    main()
