#!/usr/bin/env python3
"""Soak of the server: velmo-host with the server control and the test-pattern camera, and loopback
viewers that keep joining, being admitted, reading frames and leaving, for a given time. Among them
a viewer process killed in the middle of its session now and then, and one viewer that is admitted
and then never reads again.

Prints the host's resident memory, descriptors and threads at the start, at their peak and at the
end, and the sessions served.

  bench/soak/soak.py [--seconds 60] [--viewers 50] [--build build/dev]
"""
import argparse
import os
import queue
import random
import shutil
import signal
import socket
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

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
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

    def __init__(self, build, folder):
        program = os.path.join(build, "bin", "velmo-host")
        library = os.path.join(build, "lib", "libZOLVelmoServerLib.so")
        self.proc = subprocess.Popen([program, "server", "--library", library], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=environment(folder), text=True, bufsize=1)
        self.results = queue.Queue()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(("RESULT ", "ERROR ")):
                self.results.put(line.rstrip("\n"))
            elif line.startswith("EVENT OnAuthorizationRequestReceived "):
                handle = line.split()[-3]
                threading.Thread(target=self.call, args=('zolAcceptRequest %s "soak"' % handle,),
                                 daemon=True).start()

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--viewers", type=int, default=50)
    parser.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="velmo-soak-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    host = ServerHost(args.build, folder)
    served = [0]
    served_lock = threading.Lock()
    stop = threading.Event()
    workers, killed = [], []
    try:
        port = free_port()
        for line in ("zolSelectVideoDevice 0", "zolStartCamPreview 2 true %d" % port):
            result = host.call(line)
            if result != "RESULT 0x00000000 true":
                sys.exit("soak: %s gave %s" % (line, result))
        time.sleep(1.0)  # the graph settles before the first figures
        start = host.figures()
        peak = list(start)

        def viewer_loop(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                try:
                    if one_session(port, rng.uniform(0.3, 3.0)):
                        with served_lock:
                            served[0] += 1
                except OSError:
                    time.sleep(0.05)

        for i in range(args.viewers - 2):
            workers.append(threading.Thread(target=viewer_loop, args=(i,), daemon=True))
            workers[-1].start()
        # Admitted, then never reads again: the server must drop its frames, not wait for it.
        stalled = Session(port)
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

        end = time.monotonic() + args.seconds
        next_kill = time.monotonic()
        while time.monotonic() < end:
            if time.monotonic() >= next_kill:
                for child in killed:
                    child.send_signal(signal.SIGKILL)
                    child.wait()
                killed = [subprocess.Popen([sys.executable, "-c", KILLED_VIEWER, str(port), AUTH.decode("latin-1"), SUPPORT])]
                next_kill = time.monotonic() + 5
            time.sleep(0.5)
            now = host.figures()
            peak = [max(a, b) for a, b in zip(peak, now)]
        stop.set()
        for child in killed:
            child.send_signal(signal.SIGKILL)
            child.wait()
        for worker in workers:
            worker.join(timeout=10)
        stalled.close()
        # The host has seen every viewer leave once its descriptors are back (bounded wait).
        settle = time.monotonic() + 10
        while host.figures()[1] > start[1] and time.monotonic() < settle:
            time.sleep(0.1)
        finish = host.figures()
        print("soak of %.0f s with %d viewers: %d sessions served" % (args.seconds, args.viewers, served[0]))
        for name, k, unit in (("resident memory", 0, " kB"), ("descriptors", 1, ""), ("threads", 2, "")):
            print("  %-16s start %8d%s, peak %8d%s, end %8d%s" % (name, start[k], unit, peak[k], unit,
                                                                   finish[k], unit))
    finally:
        stop.set()
        host.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
