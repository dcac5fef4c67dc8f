"""What the tests of recordings ask of an AVI file we wrote, through ffprobe. Standard library
only."""
import os
import subprocess

from velmohost import fail, wait_until

HEADER_BYTES = 12 + 4096 + 12  # RIFF, the header room and the movi list before the first frame


def probe(path, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", entries, "-of", "csv=p=0", path], capture_output=True, text=True, timeout=30)
    return out.returncode, out.stdout.strip().split(","), out.stderr


def frames_read(path):
    """The frames ffprobe decodes from the file's video stream; fails when it cannot read it."""
    status, fields, err = probe(path, "stream=codec_name,nb_read_frames")
    if status != 0 or len(fields) != 2 or fields[0] != "rawvideo":
        fail("ffprobe of %s: %r %r" % (path, fields, err))
    return int(fields[1])


def frame_bytes(path):
    """An uncompressed 32-bit frame's chunk in the file: its size read from the headers, which
    are written with the first frame."""
    found = []

    def headers():
        status, fields, _ = probe(path, "stream=width,height")
        if status == 0 and len(fields) == 2 and all(f.isdigit() for f in fields):
            found.append(int(fields[0]) * int(fields[1]) * 4 + 8)
        return bool(found)

    wait_until(headers, "the headers of " + path)
    return found[0]


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def indexed_frames(path, frame):
    """The frames a completed file holds by its size: chunks and their index entries."""
    return (size_of(path) - HEADER_BYTES - 8) // (frame + 16)
