#!/usr/bin/env python3
"""The files the server control writes, against velmo-host with the test-pattern camera: a
snapshot never goes through a link or into a FIFO, a recording that cannot be written (a
file-size limit, as a full disk) ends with what it holds readable and the stop says so, and a
recording whose host is killed stays readable up to about a second before the kill.

Usage: recording_files.py CASE VELMO_HOST CONTROL_LIBRARY

Every case runs its own host in a private temporary folder; ffprobe judges the files.
"""
import os
import resource
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from avi_files import HEADER_BYTES, frame_bytes, frames_read, indexed_frames, size_of  # noqa: E402
from velmohost import DEADLINE_S, Host, fail, free_port, wait_until  # noqa: E402
from script_cases import cases_of, list_if_asked  # noqa: E402

OK = "RESULT 0x00000000"


def expect(host, line, expected):
    result = host.call(line)
    if result != expected:
        fail("%s gave %r, not %r" % (line, result, expected))


def started(host):
    expect(host, "zolSelectVideoDevice 0", OK + " true")
    expect(host, 'zolGetVideoSizeName 2', OK + ' " RGB 320X240, 24 bits"')
    expect(host, "zolStartCamPreview 2 true %d" % free_port(), OK + " true")


def case_snapshot_refuses_link_and_fifo(host, folder):
    started(host)
    good = os.path.join(folder, "good.bmp")
    # The first picture may still be on its way.
    wait_until(lambda: host.call('zolCaptureSingleFrame "%s"' % good) == OK + " true", "a first snapshot")
    target = os.path.join(folder, "precious.txt")
    with open(target, "w") as f:
        f.write("keep me")
    link = os.path.join(folder, "link.jpg")
    os.symlink(target, link)
    fifo = os.path.join(folder, "fifo.bmp")
    os.mkfifo(fifo)
    for path, what in ((link, "a link"), (fifo, "a FIFO")):
        begun = time.monotonic()
        result = host.call('zolCaptureSingleFrame "%s"' % path, deadline=3)
        if not result.startswith('ERROR 0x8000FFFF "Unable to capture frame : '):
            fail("a snapshot into %s gave %r" % (what, result))
        if time.monotonic() - begun > 1.5:
            fail("a snapshot into %s took %.1f s" % (what, time.monotonic() - begun))
    with open(target) as f:
        if f.read() != "keep me":
            fail("the link's target was written")
    if os.readlink(link) != target or not os.path.exists(fifo) or not os.path.samefile(fifo, fifo):
        fail("the link or the FIFO was replaced")
    # The loop still runs, and nothing but the pictures asked for was left in the folder.
    expect(host, "zolGetVersion", OK + ' "2.0.0.3"')
    left = sorted(os.listdir(folder))
    if [name for name in left if name.startswith(".")]:
        fail("a temporary file was left: %r" % left)


def case_recording_under_size_limit(host, folder):
    """A file-size limit is a write failure: the host lives, the stop fails with the writer's
    text, and the file holds the frames written before, readable."""
    started(host)
    avi = os.path.join(folder, "limited.avi")
    expect(host, 'zolStartRecordingVideoStream "%s" 0' % avi, OK + " true")
    frame = frame_bytes(avi)
    # About ten more frames fit: a second at ten frames a second.
    limit = size_of(avi) + 10 * frame + frame // 2
    hard = resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE)[1]
    resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE, (limit, hard))
    # The frame that does not fit is cut off again, so the file ends below the limit.
    wait_until(lambda: size_of(avi) >= limit - 2 * frame, "the file to reach the limit", 3 * DEADLINE_S)
    wait_until(lambda: "limited.avi ended: " in host.stderr(), "a frame past the limit to be refused",
               3 * DEADLINE_S)
    result = host.call("zolStopRecordingVideoStream")
    if not result.startswith('ERROR 0x8000FFFF "Failed to add Frame. Err: 8004406E'):
        fail("the stop gave %r" % result)
    if host.proc.poll() is not None:
        fail("the host ended with %r" % host.proc.returncode)
    kept = frames_read(avi)
    if kept != indexed_frames(avi, frame) or kept < 10:
        fail("%d frames kept in %d bytes" % (kept, size_of(avi)))
    # Once stopped, a new recording that fits works again.
    resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
    again = os.path.join(folder, "again.avi")
    expect(host, 'zolStartRecordingVideoStream "%s" 0' % again, OK + " true")
    frame = frame_bytes(again)
    wait_until(lambda: size_of(again) > HEADER_BYTES + 3 * frame, "the second file to grow")
    expect(host, "zolStopRecordingVideoStream", OK)
    if frames_read(again) < 3:
        fail("the second recording is short: %d frames in %d bytes" % (frames_read(again), size_of(again)))


def case_recording_survives_kill(host, folder):
    """kill -9 while recording: ffprobe reads the file up to about a second before the kill."""
    started(host)
    avi = os.path.join(folder, "killed.avi")
    expect(host, 'zolStartRecordingVideoStream "%s" 0' % avi, OK + " true")
    frame = frame_bytes(avi)
    # Three seconds of pictures at ten frames a second.
    wait_until(lambda: size_of(avi) > HEADER_BYTES + 30 * frame, "the file to grow", 3 * DEADLINE_S)
    stored = (size_of(avi) - HEADER_BYTES) // frame
    os.kill(host.proc.pid, signal.SIGKILL)
    host.proc.wait(timeout=DEADLINE_S)
    kept = frames_read(avi)
    # A second is ten frames; one more for the frame in flight.
    if kept < stored - 11:
        fail("%d frames read of the %d stored before the kill" % (kept, stored))


def main():
    list_if_asked(cases_of(globals()))
    case, host_path, library = sys.argv[1:4]
    folder = tempfile.mkdtemp(prefix="velmo-recording-files-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    files = os.path.join(folder, "files")
    os.makedirs(files)
    host = Host(host_path, "server", library, folder, close_timeout=5,
                stderr_file=os.path.join(folder, "host.stderr"))
    try:
        host.start()
        globals()["case_" + case](host, files)
        if host.proc.poll() is None:
            status = host.close()
            if status != 0:
                fail("velmo-host ended with status %d" % status)
    finally:
        host.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("OK", case)


if __name__ == "__main__":
    main()
