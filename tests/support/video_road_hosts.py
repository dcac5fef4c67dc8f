"""Two velmo-host processes on loopback in one temporary folder: the server control with the
test-pattern camera, and the client control that calls it and starts its viewer.

Shared by the end-to-end tests and the demo. Standard library only.
"""
import os
import shutil
import tempfile

import velmohost
from velmohost import DEADLINE_S, fail, free_port, wait_until  # noqa: F401 (wait_until for the tests)

OK = "RESULT 0x00000000"


class Host(velmohost.Host):
    """velmo-host with one control, started at once; expect() checks a call's result."""

    def __init__(self, name, role, host, library, folder, echo=False, devices="out:Test Speaker=null",
                 stderr_file=None, extra_args=None):
        super().__init__(host, role, library, folder, name=name, echo=echo,
                         extra_env={"VELMO_WAVE_DEVICES": devices}, call_deadline=DEADLINE_S + 4,
                         stderr_file=stderr_file, extra_args=extra_args)
        self.start()

    def expect(self, line, expected=OK):
        result = self.call(line)
        if result != expected:
            fail("%s: %s gave %r, not %r" % (self.name, line, result, expected))


def viewer_pids(folder):
    """Processes running the written-out viewer of this folder."""
    program = os.path.join(folder, "run", "velmo", "tessaro")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].decode(errors="replace") == program:
            pids.append((int(entry), [a.decode(errors="replace") for a in argv[1:-1]]))
    return pids


class Road:
    def __init__(self, args, echo=False):
        self.host_program, self.server_library, self.client_library = args
        self.folder = tempfile.mkdtemp(prefix="velmo-e2e-")
        os.makedirs(os.path.join(self.folder, "run"), mode=0o700)
        self.echo = echo
        self.server = self.client = None
        self.others = []
        # The virtual sound devices of each host (VELMO_WAVE_DEVICES).
        self.server_devices = self.client_devices = "out:Test Speaker=null"
        # The client control's size ("WIDTHxHEIGHT"), else its design size.
        self.client_size = None

    def start_server(self, name="server"):
        """The first server runs the camera and listens; a later one is only created."""
        server = Host(name, "server", self.host_program, self.server_library, self.folder, self.echo,
                      self.server_devices)
        if self.server:
            self.others.append(server)
            return server
        self.server = server
        self.port = free_port()
        self.server.expect("zolSelectVideoDevice 0", OK + " true")
        self.server.expect('zolGetVideoSizeName 2', OK + ' " RGB 320X240, 24 bits"')
        self.server.expect("zolStartCamPreview 2 true %d" % self.port, OK + " true")

    def start_client(self, stderr_file=None, size=None):
        """size: "WIDTHxHEIGHT" for the control, else client_size."""
        size = size or self.client_size
        self.client = Host("client", "client", self.host_program, self.client_library, self.folder, self.echo,
                           self.client_devices, stderr_file, ["--size", size] if size else None)

    def call(self, auth="alice", audio_port=0, audio_codec=""):
        self.client.expect('zolClientCall "127.0.0.1" %d %d "%s" 320 240 "%s" "N" "" ""'
                           % (self.port, audio_port, auth, audio_codec))
        line = self.server.next_line(r'^EVENT OnAuthorizationRequestReceived "127\.0\.0\.1" ')
        return int(line.split()[-3])

    def admitted(self):
        handle = self.call()
        self.server.expect('zolAcceptRequest %d "server1"' % handle)
        self.client.next_line(r"^EVENT OnConnectionRequestResponse true$")
        return handle

    def close(self):
        for host in [self.client, self.server] + self.others:
            if host:
                host.close()
        for pid, _ in viewer_pids(self.folder):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)
