#!/usr/bin/env python3
"""Soak of the server: velmo-host with the server control and the test-pattern camera, and loopback
viewers that keep joining, being admitted, reading frames and leaving, for a given time. Among them
a viewer process killed in the middle of its session now and then, and one viewer that is admitted
and then never reads again.

Two hosts run side by side under the same load, one with the stalled viewer and one without, so
that the growth of resident memory can be told apart: the stalled viewer's queue is bounded (its
frames wait only below the droppable bound of the connection's queue), so the host with it may
grow by that much more and no further.

Prints each host's resident memory every --interval seconds, its resident memory, descriptors and
threads at the start, at their peak and at the end, the sessions served, and what the growth is.

  bench/soak/soak.py [--seconds 300] [--interval 15] [--viewers 50] [--build build/dev]
"""
import argparse
import os
import queue
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
SUPPORT = os.path.join(TOP, "tests", "support")
sys.path.insert(0, SUPPORT)
from session_wire import SM_ACCEPT, SM_AUTH, SM_FRAME, auth_info, message, split_message  # noqa: E402
from velmohost import environment, free_port  # noqa: E402

AUTH = auth_info("soak", "N", "", "")


class Session:
    """One viewer's connection: authorises, then reads messages."""

    def __init__(self, port, timeout=5.0, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        # Closed with a reset: thousands of sessions leave no port in TIME_WAIT that another
        # program on this machine (a test run beside) may want to bind.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.sendall(message(SM_AUTH, AUTH))
        self.buffer = b""

    def next_type(self):
        while True:
            whole, self.buffer = split_message(self.buffer)
            if whole:
                return whole[0]
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data

    def admitted(self):
        """True once the host admitted this viewer; False when it closed it or did not answer."""
        try:
            while True:
                msg_type = self.next_type()
                if msg_type in (None, SM_ACCEPT):
                    return msg_type == SM_ACCEPT
        except OSError:
            return False

    def close(self):
        self.sock.close()


def one_session(port, seconds):
    """True when the viewer was admitted and got frames."""
    session = Session(port)
    try:
        frames, admitted = 0, False
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            msg_type = session.next_type()
            if msg_type is None:
                break
            admitted = admitted or msg_type == SM_ACCEPT
            frames += msg_type == SM_FRAME
        return admitted and frames > 0
    finally:
        session.close()


class ServerHost:
    """velmo-host with the server control; admits every viewer that asks."""

    def __init__(self, build, folder, extra_env=None):
        program = os.path.join(build, "bin", "velmo-host")
        library = os.path.join(build, "lib", "libZOLVelmoServerLib.so")
        self.proc = subprocess.Popen([program, "server", "--library", library], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=environment(folder, extra_env), text=True,
                                     bufsize=1)
        self.results = queue.Queue()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(("RESULT ", "ERROR ")):
                self.results.put(line.rstrip("\n"))
            elif line.startswith("EVENT OnAuthorizationRequestReceived ") and self.admits(line):
                handle = line.split()[-3]
                threading.Thread(target=self.call, args=('zolAcceptRequest %s "soak"' % handle,),
                                 daemon=True).start()

    def admits(self, line):
        """Whether the viewer of that authorisation event is admitted."""
        return True

    def call(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.results.get(timeout=10)

    def figures(self):
        """(resident kB, descriptors, threads)."""
        rss = threads = 0
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, len(os.listdir("/proc/%d/fd" % self.proc.pid)), threads

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


KILLED_VIEWER = """
import socket, sys
sys.path.insert(0, sys.argv[3])
from session_wire import SM_AUTH, message
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(message(SM_AUTH, sys.argv[2].encode("latin-1")))
while s.recv(65536):
    pass
"""


STALLED_ADDRESS = "127.0.0.5"
# What a stalled viewer may hold at the host: frames wait in its queue only below this
# (net::QueueLimits::dropAbove), and one frame more may be on its way in.
STALLED_QUEUE_KB = 2 * 1024
# What a queued message costs beside its bytes (its allocation, its place in the queue), as a
# share: frames of about 2 kB each.
QUEUE_OVERHEAD = 1.25
# Growth below this is the allocator's and the page cache's moves, not a queue.
NOISE_KB = 256


class Soak:
    """One host under the viewers' load, with or without the stalled viewer."""

    def __init__(self, build, viewers, stalled):
        self.viewers, self.stalled = viewers, stalled
        self.folder = tempfile.mkdtemp(prefix="velmo-soak-")
        os.makedirs(os.path.join(self.folder, "run"), mode=0o700)
        self.host = ServerHost(build, self.folder)
        self.served = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.workers, self.killed, self.stalled_session = [], [], None
        self.samples = []  # (seconds since the start, resident kB)
        self.next_kill = 0

    def start(self):
        self.port = free_port()
        for line in ("zolSelectVideoDevice 0", "zolStartCamPreview 2 true %d" % self.port):
            result = self.host.call(line)
            if result != "RESULT 0x00000000 true":
                sys.exit("soak: %s gave %s" % (line, result))
        time.sleep(1.0)  # the graph settles before the first figures
        self.first = self.host.figures()
        self.peak = list(self.first)
        for i in range(self.viewers - 2):
            self.workers.append(threading.Thread(target=self._viewer_loop, args=(i,), daemon=True))
            self.workers[-1].start()
        if self.stalled:
            # Admitted, then never reads again: the server must drop its frames, not wait for it.
            # From an address of its own, so that the viewers' share of the waiting places never
            # turns it away.
            for _ in range(10):
                self.stalled_session = Session(self.port, source=STALLED_ADDRESS)
                self.stalled_session.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                if self.stalled_session.admitted():
                    break
                self.stalled_session.close()
            else:
                sys.exit("soak: the stalled viewer was not admitted")
        self.next_kill = time.monotonic()

    def _viewer_loop(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            try:
                if one_session(self.port, rng.uniform(0.3, 3.0)):
                    with self.lock:
                        self.served += 1
            except OSError:
                time.sleep(0.05)

    def tick(self):
        """Now and then a viewer process killed mid-session; the figures' peaks."""
        if time.monotonic() >= self.next_kill:
            self._end_killed()
            self.killed = [subprocess.Popen([sys.executable, "-c", KILLED_VIEWER, str(self.port),
                                             AUTH.decode("latin-1"), SUPPORT])]
            self.next_kill = time.monotonic() + 5
        now = self.host.figures()
        self.peak = [max(a, b) for a, b in zip(self.peak, now)]
        return now

    def _end_killed(self):
        for child in self.killed:
            child.send_signal(signal.SIGKILL)
            child.wait()
        self.killed = []

    def finish(self):
        self.stop.set()
        self._end_killed()
        for worker in self.workers:
            worker.join(timeout=10)
        if self.stalled_session:
            self.stalled_session.close()
        # The host has seen every viewer leave once its descriptors are back (bounded wait).
        settle = time.monotonic() + 10
        while self.host.figures()[1] > self.first[1] and time.monotonic() < settle:
            time.sleep(0.1)
        self.last = self.host.figures()

    def close(self):
        self.stop.set()
        self._end_killed()
        self.host.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def print_figures(title, soak):
    print("%s: %d sessions served" % (title, soak.served))
    for name, k, unit in (("resident memory", 0, " kB"), ("descriptors", 1, ""), ("threads", 2, "")):
        print("  %-16s start %8d%s, peak %8d%s, end %8d%s" % (name, soak.first[k], unit, soak.peak[k], unit,
                                                               soak.last[k], unit))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--interval", type=float, default=15, help="seconds between samples of resident memory")
    parser.add_argument("--viewers", type=int, default=50, help="viewers at each host")
    parser.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = parser.parse_args()

    soaks = [Soak(args.build, args.viewers, stalled=True), Soak(args.build, args.viewers, stalled=False)]
    try:
        for soak in soaks:
            soak.start()
        began = time.monotonic()
        end = began + args.seconds
        next_sample = began
        print("resident memory (kB) every %.0f s:   with the stalled viewer   without" % args.interval)
        while True:
            now = time.monotonic()
            figures = [soak.tick() for soak in soaks]
            if now >= next_sample or now >= end:
                for soak, f in zip(soaks, figures):
                    soak.samples.append((now - began, f[0]))
                print("  %6.0f s %34d %9d" % (now - began, figures[0][0], figures[1][0]), flush=True)
                next_sample += args.interval
            if now >= end:
                break
            time.sleep(min(0.5, max(0.0, end - time.monotonic())))
        for soak in soaks:
            soak.finish()
        print("soak of %.0f s with %d viewers at each host" % (args.seconds, args.viewers))
        print_figures("with the stalled viewer", soaks[0])
        print_figures("without it (for comparison)", soaks[1])
        # Growth from the first sample (the graph running, the viewers arriving) to the last.
        grown = [soak.samples[-1][1] - soak.samples[0][1] for soak in soaks]
        more = grown[0] - grown[1]
        print("growth over the run: %d kB with the stalled viewer, %d kB without; %d kB more with it"
              % (grown[0], grown[1], more))
        # Flat over the second half of the run: whatever grew has stopped growing.
        half = [soak.samples[-1][1] - next(kb for t, kb in soak.samples if t >= soak.samples[-1][0] / 2)
                for soak in soaks]
        print("growth over the second half: %d kB with the stalled viewer, %d kB without" % tuple(half))
        if more <= NOISE_KB:
            print("  the stalled viewer adds no growth beyond %d kB: its frames are dropped or wait in the kernel"
                  % NOISE_KB)
        elif more <= STALLED_QUEUE_KB * QUEUE_OVERHEAD and half[0] <= NOISE_KB:
            print("  that is the stalled viewer's queue: its bound is %d kB of messages (with their allocations, up to"
                  " %d kB), and it has stopped growing" % (STALLED_QUEUE_KB, STALLED_QUEUE_KB * QUEUE_OVERHEAD))
        else:
            print("  more than the stalled viewer's queue, which holds at most %d kB of messages (with their"
                  " allocations, %d kB) and then stops growing" % (STALLED_QUEUE_KB, STALLED_QUEUE_KB * QUEUE_OVERHEAD))
        if grown[1] > NOISE_KB:
            print("  the host without a stalled viewer grew by %d kB too: that is not the stalled viewer's doing"
                  % grown[1])
    finally:
        for soak in soaks:
            soak.close()


if __name__ == "__main__":
    main()
