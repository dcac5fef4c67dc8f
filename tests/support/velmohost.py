"""Drives velmo-host through its line protocol: command lines in, results and events out.

Shared by the Python tests that run the host in a temporary folder of their own (runtime
folder, registry, configuration). Standard library only.
"""
import os
import queue
import re
import random
import socket
import subprocess
import sys
import threading
import time

DEADLINE_S = 8.0
PRINT_LOCK = threading.Lock()


def echo(text):
    with PRINT_LOCK:
        print(text, flush=True)


def fail(text):
    print("FAIL:", text, flush=True)
    sys.exit(1)


def wait_until(condition, what, deadline=DEADLINE_S):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what)


_given_ports = set()


def free_port():
    """A port free for TCP and UDP, taken below the kernel's ephemeral range: a port the kernel hands
    out for bind(0) can be given again to another test's outgoing connection before a host binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    low = max(low, 12000)
    for _ in range(200):
        port = random.randrange(10000, low)
        if port in _given_ports:
            continue
        try:
            with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            _given_ports.add(port)
            return port
        except OSError:
            continue
    raise RuntimeError("no free port below the ephemeral range")


def environment(folder, extra=None):
    """The test camera, and registry, configuration and runtime folder inside `folder`."""
    env = dict(os.environ)
    env.update({
        "VELMO_TEST_CAMERA": "1",
        "VELMO_REGISTRY": os.path.join(folder, "registry"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_RUNTIME_DIR": os.path.join(folder, "run"),
    })
    env.update(extra or {})
    return env


class Host:
    """velmo-host with one control (`role`), started by start()."""

    def __init__(self, program, role, library, folder, name="host", echo=False, extra_env=None,
                 call_deadline=DEADLINE_S, close_timeout=8, stderr_file=None, extra_args=None):
        self.program, self.role, self.library, self.folder = program, role, library, folder
        self.stderr_file = stderr_file
        self.extra_args = extra_args or []
        self.name, self.echo, self.extra_env = name, echo, extra_env
        self.call_deadline, self.close_timeout = call_deadline, close_timeout
        self.proc = None

    def start(self):
        err = open(self.stderr_file, "w") if self.stderr_file else None
        self.proc = subprocess.Popen([self.program, self.role, "--library", self.library] + self.extra_args,
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err, env=environment(self.folder, self.extra_env),
                                     text=True, bufsize=1)
        if err:
            err.close()
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if self.echo:
                echo("%s: %s" % (self.name, line))
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, pattern, deadline=DEADLINE_S):
        """The first line (seen before or arriving) that matches."""
        regex = re.compile(pattern)
        for i, line in enumerate(self.seen):
            if regex.search(line):
                return self.seen.pop(i)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if regex.search(line):
                return line
            self.seen.append(line)
        fail("%s: no line matching %r; seen %r" % (self.name, pattern, self.seen))

    def has_seen(self, pattern):
        regex = re.compile(pattern)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        return any(regex.search(line) for line in self.seen)

    def call(self, line, deadline=None):
        if self.echo:
            echo("%s< %s" % (self.name, line))
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.next_line(r"^(RESULT|ERROR) ", self.call_deadline if deadline is None else deadline)

    def stderr(self):
        """What the host wrote to stderr, when it goes to a file."""
        with open(self.stderr_file) as f:
            return f.read()

    def close(self):
        """End of input destroys the control and the host ends: its exit status (0 when never
        started, -1 when it had to be killed)."""
        if self.proc is None:
            return 0
        if self.proc.poll() is not None:
            return self.proc.returncode
        try:
            self.proc.stdin.close()
            return self.proc.wait(timeout=self.close_timeout)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            return -1
