#!/usr/bin/env python3
"""The video road across processes: velmo-host with the server control (test-pattern camera)
and velmo-host with the client control, which starts the viewer and calls the server on
loopback.

Usage: video_road.py CASE VELMO_HOST SERVER_LIBRARY CLIENT_LIBRARY

Each case runs in its own temporary folder (runtime folder, registry, configuration) and ends
every process it started. Exits 0 when the case holds; prints what went wrong otherwise.
"""
import os
import re
import resource
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmohost import DEADLINE_S, fail, free_port  # noqa: E402
import velmohost  # noqa: E402
from script_cases import list_if_asked  # noqa: E402
from video_road_hosts import OK, Road, viewer_pids, wait_until  # noqa: E402
from avi_files import HEADER_BYTES, frame_bytes, frames_read, indexed_frames, size_of  # noqa: E402
from test_pattern import colour_name, decoded, pattern_counts, rows, shows_pattern  # noqa: E402,F401


def raw_grab(region):
    """The screen's bytes (rgb24) of (x, y, w, h), through ffmpeg's X11 grab."""
    x, y, w, h = region
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                          "-i", "%s+%d,%d" % (os.environ["DISPLAY"], x, y), "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=20)
    if out.returncode != 0 or len(out.stdout) != w * h * 3:
        fail("screen grab failed: %s" % out.stderr.decode(errors="replace"))
    return out.stdout


def grab(region):
    return rows(raw_grab(region), region[2], region[3])


# --- cases -------------------------------------------------------------------------------------

def case_connect_accept_video(road):
    road.start_server()
    road.start_client()
    road.client.expect("zolClientIsClientConnected", OK + " false")
    road.admitted()
    road.client.next_line(r'^EVENT OnClientConnect "127\.0\.0\.1"$')
    road.client.expect("zolClientIsClientConnected", OK + " true")
    pids = viewer_pids(road.folder)
    if len(pids) != 1:
        fail("viewers: %r" % pids)
    fields = pids[0][1]
    if len(fields) != 13 or fields[0] != "127.0.0.1" or fields[1] != str(road.port) or fields[12] != "FROMCLIENT":
        fail("viewer argv %r" % fields)
    if not re.fullmatch(r"\{[0-9A-F-]{36}\}", fields[11]):
        fail("channel field %r" % fields[11])
    if "DISPLAY" not in os.environ:
        return
    # The embedded viewer shows the test pattern: red top left, green top right, blue bottom
    # left, white bottom right.
    width, height = 247, 241
    last = None
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        last = pattern_counts(grab((0, 0, width, height)), width, height)
        if shows_pattern(last):
            return
        time.sleep(0.2)
    fail("the client's window does not show the pattern: %r" % last)


def case_chat_both_ways(road):
    road.start_server()
    road.start_client()
    handle = road.admitted()
    road.client.expect('zolClientSendChatMessageToServer "hello, server"')
    road.server.next_line(r'^EVENT OnChatMessageReceived "hello, server"$')
    road.server.expect('zolSendChatMessage "hello, client" %d' % handle)
    road.client.next_line(r'^EVENT OnChatMessageReceived "hello, client"$')


def case_snapshot(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    snap = os.path.join(road.folder, "snap shot.jpg")
    # The first picture may still be on its way: ask again until one is saved.
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end and not road.client.has_seen(r"^EVENT OnImageCaptured "):
        road.client.expect('zolClientCaptureImage "%s"' % snap)
        time.sleep(0.2)
    line = road.client.next_line(r"^EVENT OnImageCaptured ")
    if line != 'EVENT OnImageCaptured "%s"' % snap:
        fail(line)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                            "-of", "csv=p=0", snap], capture_output=True, text=True, timeout=20)
    if probe.returncode != 0 or probe.stdout.strip() != "mjpeg,320,240":
        fail("ffprobe: %r %r" % (probe.stdout, probe.stderr))
    counts = pattern_counts(rows(decoded(snap, 320, 240), 320, 240), 320, 240)
    if not shows_pattern(counts):
        fail("the snapshot does not show the pattern: %r" % counts)


def case_pause(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    for video, audio in (("true", "true"), ("true", "false"), ("false", "true"), ("false", "false")):
        road.client.expect("zolClientPause %s %s" % (video, audio))
    road.client.expect("zolClientIsClientConnected", OK + " true")
    if "DISPLAY" not in os.environ:
        return
    # Paused, the picture stands still; resumed, the pattern's bar moves again.
    region = (0, 0, 247, 241)

    def moving():
        first = raw_grab(region)
        time.sleep(0.4)
        return raw_grab(region) != first

    wait_until(moving, "the picture to move", 2 * DEADLINE_S)
    road.client.expect("zolClientPause true false")
    # Pictures already on their way may still be drawn; then it stands still (at 15 pictures a
    # second an unpaused picture never does).
    wait_until(lambda: not moving(), "the paused picture to stand still")
    road.client.expect("zolClientPause false false")
    wait_until(moving, "the picture to move again", 2 * DEADLINE_S)


def case_reject(road):
    road.start_server()
    road.start_client()
    handle = road.call()
    # A rejection closes the connection without a message: the viewer reports a disconnect
    # and ends, never an admission.
    road.server.expect("zolRejectRequest %d" % handle)
    road.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" ')
    road.client.next_line(r"^EVENT OnClientDisconnect$")
    wait_until(lambda: not viewer_pids(road.folder), "the viewer to end")
    # The process may still be ending after its command line has gone from /proc.
    wait_until(lambda: road.client.call("zolClientIsClientConnected") == OK + " false", "the control to see it ended")
    if road.client.has_seen(r"^EVENT OnConnectionRequestResponse true"):
        fail("a rejected viewer was admitted")


def case_disconnect(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    road.client.expect("zolClientDisconnect")
    # The viewer answers inside the send: the event comes before the result.
    if not road.client.has_seen(r"^EVENT OnClientDisconnect$"):
        fail("no OnClientDisconnect before the result: %r" % road.client.seen)
    road.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" "127\.0\.0\.1" \d+$')
    wait_until(lambda: not viewer_pids(road.folder), "the viewer to end")
    # The process may still be ending after its command line has gone from /proc.
    wait_until(lambda: road.client.call("zolClientIsClientConnected") == OK + " false", "the control to see it ended")


def case_viewer_ends_with_control(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    if not viewer_pids(road.folder):
        fail("no viewer runs")
    road.client.proc.stdin.close()
    road.client.next_line(r"^EVENT OnClientDisconnect$")
    road.client.next_line(r"^EVENT OnDestroy$")
    road.client.proc.wait(timeout=8)
    road.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" ')
    wait_until(lambda: not viewer_pids(road.folder), "the viewer to end")


def case_second_call_replaces_viewer(road):
    road.start_server()
    road.start_client()
    road.admitted()
    first = viewer_pids(road.folder)
    road.admitted()
    second = viewer_pids(road.folder)
    if len(second) != 1 or second[0][0] == first[0][0]:
        fail("viewers before %r, after %r" % (first, second))


def case_methods_without_viewer(road):
    road.start_client()
    road.client.expect('zolClientCall "" 1 0 "" 320 240 "" "N" "" ""', 'ERROR 0x8000FFFF "Error : Invalid ip address"')
    if viewer_pids(road.folder):
        fail("a viewer was started")
    road.client.expect("zolClientGetVersion", OK + ' "2.0.0.3"')
    # The standard form properties.
    road.client.expect("get Caption", OK + ' "ZOLVelmoClient"')
    road.client.expect('set Caption "call"')
    road.client.expect("get Caption", OK + ' "call"')
    road.client.expect("get PixelsPerInch", OK + " 96")
    road.client.expect("set AxBorderStyle 3")
    road.client.expect("get AxBorderStyle", OK + " 3")
    road.client.expect("set AxBorderStyle 9", 'ERROR 0x8000FFFF "Invalid property value"')
    road.client.expect("set DoubleBuffered true")
    road.client.expect("get DoubleBuffered", OK + " true")
    road.client.expect("zolClientGetAudioOutDeviceName 0", OK + ' "Test Speaker"')
    if not road.client.call("zolClientGetAudioOutDeviceName 99").startswith('ERROR 0x8000FFFF "List index out of bounds'):
        fail("an index outside the device list did not fail")
    road.client.expect("zolClientGetCompressionCodecDesc 0", OK + ' ""')
    count = road.client.call("zolClientGetCompressionCodecCount")
    if not re.fullmatch(OK + r" [1-9]\d*", count):
        fail(count)
    road.client.expect("zolClientGetCompressionCodecDesc 0", OK + ' "No Compression"')
    # No viewer takes the texts: the recording calls say so.
    road.client.expect('zolClientStartRecording "a.avi" 40 "" false true true "0" "0"', OK + " false")
    road.client.expect("zolClientStopRecording", OK + " false")
    if not road.client.call('zolClientStartRecording "a,b.avi" 40 "" false true true "0" "0"').startswith("ERROR "):
        fail("a file name with the separator was sent")
    road.client.proc.stdin.close()
    road.client.next_line(r"^EVENT OnDestroy$")


def case_viewer_killed(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    for pid, _ in viewer_pids(road.folder):
        os.kill(pid, 9)
    # The viewer could say nothing: its end is the end of the session, reported once.
    road.client.next_line(r"^EVENT OnClientDisconnect$")
    road.client.expect("zolClientIsClientConnected", OK + " false")
    if road.client.has_seen(r"^EVENT OnClientDisconnect$"):
        fail("the end was reported twice")


def case_calls_that_cannot_be_made(road):
    road.start_client(stderr_file=os.path.join(road.folder, "client.stderr"))
    port = free_port()
    calls = ['"hello" %d 0 "" 320 240' % port, '"localhost" %d 0 "" 320 240' % port,
             '"999.1.1.1" %d 0 "" 320 240' % port, '"127.0.0.1" %d 0 "" -5 0' % port]
    for call in calls:
        road.client.expect('zolClientCall %s "" "N" "" ""' % call)
        # A viewer without a session ends 10 s after its start.
        road.client.next_line(r"^EVENT OnClientDisconnect$", DEADLINE_S + 10)
        wait_until(lambda: road.client.call("zolClientIsClientConnected") == OK + " false", "the viewer to end")
    road.client.expect("zolClientGetVersion", OK + ' "2.0.0.3"')
    if road.client.has_seen(r"^EVENT OnClientDisconnect$"):
        fail("an end was reported twice: %r" % road.client.seen)
    if "unembedded" in road.client.stderr():
        fail("stderr speaks of a viewer that runs: %r" % road.client.stderr())


def case_recording_refused(road):
    road.start_server()
    road.start_client()
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    refused = [os.path.join(road.folder, "a.avi") + '" 60 "ZZZZ" false true true "0" "0"',
               os.path.join(road.folder, "no", "such", "a.avi") + '" 60 "" false true true "0" "0"',
               os.path.join(road.folder, "a.avi") + '" 60 "" true false true "0" "0"']
    for args in refused:
        road.client.expect('zolClientStartRecording "' + args, OK + " false")
    good = 'zolClientStartRecording "%s" 60 "" false true true "0" "0"' % os.path.join(road.folder, "b.avi")
    road.client.expect(good, OK + " true")
    road.client.expect("zolClientStopRecording", OK + " true")


def recording_viewer(road, name):
    """A connected viewer that records video into `name` in the road's folder: its pid, the
    file and the size of one frame chunk in it."""
    road.start_server()
    # The viewer's lines go to its client host's stderr.
    road.start_client(stderr_file=os.path.join(road.folder, "client.stderr"))
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    avi = os.path.join(road.folder, name)
    road.client.expect('zolClientStartRecording "%s" 60 "" false true true "0" "0"' % avi, OK + " true")
    pids = viewer_pids(road.folder)
    if len(pids) != 1:
        fail("viewers: %r" % pids)
    return pids[0][0], avi, frame_bytes(avi)


def case_recording_under_size_limit(road):
    """A file-size limit on the viewer is a write failure: the viewer lives, the stop answers
    false and the file holds the frames written before, readable."""
    pid, avi, frame = recording_viewer(road, "limited.avi")
    hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)[1]
    limit = size_of(avi) + 10 * frame + frame // 2
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (limit, hard))
    wait_until(lambda: size_of(avi) >= limit - 2 * frame, "the file to reach the limit", 3 * DEADLINE_S)
    wait_until(lambda: "File too large" in road.client.stderr(), "a frame past the limit to be refused",
               3 * DEADLINE_S)
    road.client.expect("zolClientStopRecording", OK + " false")
    if [p for p, _ in viewer_pids(road.folder)] != [pid]:
        fail("the viewer did not live through the limit")
    kept = frames_read(avi)
    if kept != indexed_frames(avi, frame) or kept < 10:
        fail("%d frames kept in %d bytes" % (kept, size_of(avi)))
    road.client.expect("zolClientIsClientConnected", OK + " true")


def case_recording_survives_kill(road):
    """kill -9 of the recording viewer: ffprobe reads the file up to about a second before."""
    pid, avi, frame = recording_viewer(road, "killed.avi")
    # Two seconds of pictures at about 16 frames a second.
    wait_until(lambda: size_of(avi) > HEADER_BYTES + 32 * frame, "the file to grow", 3 * DEADLINE_S)
    stored = (size_of(avi) - HEADER_BYTES) // frame
    os.kill(pid, 9)
    wait_until(lambda: not viewer_pids(road.folder), "the viewer to end")
    kept = frames_read(avi)
    # A second is 17 frames; one more for the frame in flight.
    if kept < stored - 18:
        fail("%d frames read of the %d stored before the kill" % (kept, stored))


def case_server_control_leaves_other_viewers(road):
    road.start_server()
    road.start_client()
    handle = road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    before = viewer_pids(road.folder)
    program = os.path.join(road.folder, "run", "velmo", "tessaro")
    written = os.stat(program).st_mtime_ns
    # Another host's server control writes the same program out: the running viewer stays.
    other = road.start_server("server2")
    other.expect("zolGetVersion", OK + ' "2.0.0.3"')
    road.client.expect('zolClientSendChatMessageToServer "still there"')
    road.server.next_line(r'^EVENT OnChatMessageReceived "still there"$')
    road.server.expect('zolSendChatMessage "yes" %d' % handle)
    road.client.next_line(r'^EVENT OnChatMessageReceived "yes"$')
    if viewer_pids(road.folder) != before or road.client.has_seen(r"^EVENT OnClientDisconnect$"):
        fail("the viewer went: %r, %r" % (viewer_pids(road.folder), road.client.seen))
    if os.stat(program).st_mtime_ns != written:
        fail("the same program was written again")


def case_host_checks_its_control(road):
    # A library of the other kind is refused before a control is made.
    for role, library in (("server", road.client_library), ("client", road.server_library)):
        run = subprocess.run([road.host_program, role, "--library", library], input="", capture_output=True,
                             text=True, env=velmohost.environment(road.folder), timeout=DEADLINE_S)
        if run.returncode != 1 or "not the %s control" % role not in run.stderr or run.stdout:
            fail("%s with %s: %r %r %r" % (role, library, run.returncode, run.stdout, run.stderr))
    # A client given a size shows the viewer at that size.
    road.start_server()
    road.start_client(size="320x240")
    road.admitted()
    road.client.next_line(r"^EVENT OnClientConnect ")
    if "DISPLAY" not in os.environ:
        return
    # The right edge of the picture lies beyond the 247 pixels of the control's own size.
    last = edge = None
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        pixels = grab((0, 0, 320, 240))
        last = pattern_counts(pixels, 320, 240)
        edge = [colour_name(pixels[y][310]) for y in (50, 190)]
        if shows_pattern(last) and edge == ["green", "white"]:
            return
        time.sleep(0.2)
    fail("the client's window does not show the pattern at 320 x 240: %r, right edge %r" % (last, edge))


def control_help(road, role, library):
    """velmo-host's help of a control: (member, its parameter names, its help text) a member."""
    run = subprocess.run([road.host_program, role, "help", "--library", library], input="", capture_output=True,
                         text=True, env=velmohost.environment(road.folder), timeout=DEADLINE_S)
    if run.returncode != 0:
        fail("%s help: %r %r" % (role, run.returncode, run.stderr))
    lines = run.stdout.splitlines()
    members = []
    for i, line in enumerate(lines):
        m = re.match(r"^  (\w+)(?:\(([^)]*)\))?(?: -> (\w+))?", line)
        if not m:
            continue
        params = [p.split()[-2] for p in (m.group(2) or "").split(",") if p.strip()]
        if m.group(3):
            params.append(m.group(3))
        text = lines[i + 1].strip() if i + 1 < len(lines) and lines[i + 1].startswith("      ") else ""
        members.append((m.group(1), params, text))
    return members


def case_help_texts_say_what_the_controls_do(road):
    said = {
        "zolSendChatMessage": ["admitted or not (0: to every admitted viewer)"],
        "zolSetEncoderCompressionLevel": ["5 to 100", "Compression level needs to be between 5 and 100",
                                          "5 to 31, a higher value codes as 31"],
        "zolStartMotionDetection": ["one event a picture", "0 (or below) never reports motion",
                                    "11 (or above) reports motion in every picture"],
        "OnCentralServerUnavailable": ["could not be reached", "error status", "does not parse",
                                       "answers no request", "a log line says which"],
        "OnConnectionRequestResponse": ["closes a rejected call", "OnClientDisconnect", "not false"],
    }
    for role, library in (("server", road.server_library), ("client", road.client_library)):
        members = control_help(road, role, library)
        # A help text names parameters by its own member's names, never by another member's.
        params = {p for _, ps, _ in members for p in ps}
        names = {n for n, _, _ in members}
        for name, own, text in members:
            for word in re.findall(r"\b[a-z]+[A-Z]\w*\b", text):
                if word in params and word not in own and word not in names:
                    fail("%s's help names %s, a parameter of another member: %r" % (name, word, text))
            for phrase in said.pop(name, []):
                if phrase not in text:
                    fail("%s's help does not say %r: %r" % (name, phrase, text))
    if said:
        fail("no help for %s" % sorted(said))
    # One argument too many, also in the return value's place, is counted as such.
    road.start_server()
    road.server.expect("zolGetVersion", 'RESULT 0x00000000 "2.0.0.3"')
    road.server.expect("zolGetVersion 1", 'ERROR 0x8002000E "Invalid number of parameters"')
    road.server.expect("zolSetKeyFrameInterval 1 2", 'ERROR 0x8002000E "Invalid number of parameters"')


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def private_display():
    """A display of this case's own (Xvfb picks a free number), when the tests have one: the
    screen checks look at screen pixels, which other tests' windows on a shared display cover."""
    if "DISPLAY" not in os.environ or not shutil.which("Xvfb"):
        return None
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb", buffering=0) as announced:
        # The number is written once the server takes connections.
        end = time.monotonic() + DEADLINE_S
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([announced], [], [], max(0.0, end - time.monotonic()))
            chunk = announced.read(16) if ready else b""
            if ready and not chunk:
                break
            number += chunk
    number = number.strip()
    if not number:
        server.kill()
        server.wait()
        fail("the private X server did not start")
    os.environ["DISPLAY"] = ":" + number.decode()
    return server


def main():
    list_if_asked(CASES)
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    display = private_display()
    road = Road(sys.argv[2:], echo=os.environ.get("VELMO_E2E_ECHO") == "1")
    try:
        CASES[sys.argv[1]](road)
    finally:
        road.close()
        if display:
            display.terminate()
            try:
                display.wait(timeout=5)
            except subprocess.TimeoutExpired:
                display.kill()
                display.wait()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
