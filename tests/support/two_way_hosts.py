"""A two-way call on loopback: hosts A and B, each one velmo-host holding a server control (its own
test camera, a pattern of its own) and a client control (the other side's picture). A's client
calls B's server, B's client calls A's server, and each server admits the other's viewer.

Each host has a folder of its own (runtime folder, registry, configuration), as two machines
would. Shared by the end-to-end test and the demo. Standard library only.
"""
import os
import shutil
import tempfile

import velmohost
from velmohost import DEADLINE_S, fail, free_port
from video_road_hosts import viewer_pids

OK = "RESULT 0x00000000"


def named(control, line):
    """A line of one control as a host of several writes it: the name after the first word."""
    first, _, rest = line.partition(" ")
    return "%s %s %s" % (first, control, rest) if rest else "%s %s" % (first, control)


class CallHost(velmohost.Host):
    """velmo-host with a server control and a client control, started at once."""

    def __init__(self, name, program, server_library, client_library, folder, pattern, echo=False, extra_env=None):
        env = {"VELMO_TEST_CAMERA": pattern, "VELMO_WAVE_DEVICES": "out:Test Speaker=null"}
        env.update(extra_env or {})
        super().__init__(program, "server", server_library, folder, name=name, echo=echo, extra_env=env,
                         call_deadline=DEADLINE_S + 4, extra_args=["client", "--library", client_library])
        self.start()

    def expect(self, control, line, expected=OK):
        result = self.call(control + " " + line)
        if result != named(control, expected):
            fail("%s: %s %s gave %r, not %r" % (self.name, control, line, result, named(control, expected)))
        return result

    def event(self, control, pattern, deadline=DEADLINE_S):
        """The next event of control matching pattern (the event's name and arguments)."""
        return self.next_line(r"^EVENT %s %s" % (control, pattern), deadline)


class TwoWayCall:
    def __init__(self, args, echo=False, patterns=("1", "2"), tones=None):
        """args: velmo-host, the server library, the client library. tones: per host, the Hz of its
        microphone, a virtual tone; its viewer's speaker then writes speaker(name)."""
        self.host_program, self.server_library, self.client_library = args
        self.root = tempfile.mkdtemp(prefix="velmo-two-way-")
        self.echo, self.patterns, self.tones = echo, patterns, tones or {}
        self.hosts = {}
        self.ports = {}
        self.audio_ports = {}

    def speaker(self, name):
        """The WAV file the speaker of name's viewer writes."""
        return os.path.join(self.folder(name), "speaker.wav")

    def devices(self, name):
        if name not in self.tones:
            return None
        return {"VELMO_WAVE_DEVICES": "in:Tone Mic=tone:%d;out:Speaker=wav:%s" % (self.tones[name], self.speaker(name))}

    def folder(self, name):
        return os.path.join(self.root, name)

    def start(self):
        """Both hosts with their cameras running, each server listening on a port of its own."""
        for name, pattern in zip("AB", self.patterns):
            os.makedirs(os.path.join(self.folder(name), "run"), mode=0o700)
            host = CallHost(name, self.host_program, self.server_library, self.client_library, self.folder(name),
                            pattern, self.echo, self.devices(name))
            self.hosts[name] = host
            self.ports[name] = free_port()
            host.expect("server", "zolSelectVideoDevice 0", OK + " true")
            host.expect("server", "zolStartCamPreview 2 true %d" % self.ports[name], OK + " true")
            if name in self.tones:
                self.audio_ports[name] = free_port()
                host.expect("server", 'zolOpenAudioIn 0 "" %d' % self.audio_ports[name], OK + " true")
        return self.hosts["A"], self.hosts["B"]

    @staticmethod
    def other(name):
        return "B" if name == "A" else "A"

    def call_both_ways(self):
        """Each client calls the other's server (with its audio when that side opened audio),
        each server admits the caller; returns when both viewers are admitted and connected."""
        for name, host in self.hosts.items():
            other = self.other(name)
            audio_port = self.audio_ports.get(other, 0)
            host.expect("client", 'zolClientCall "127.0.0.1" %d %d "%s" 320 240 "%s" "N" "" ""'
                        % (self.ports[other], audio_port, "caller " + name, "gsm" if audio_port else ""))
        for name, host in self.hosts.items():
            # The caller is the other host's viewer.
            line = host.event("server", r'OnAuthorizationRequestReceived "127\.0\.0\.1" \d+ "caller %s" '
                              % self.other(name))
            host.expect("server", 'zolAcceptRequest %d "%s"' % (int(line.split()[-3]), "host " + name))
        for host in self.hosts.values():
            host.event("client", r"OnConnectionRequestResponse true$")
            host.event("client", r'OnClientConnect "127\.0\.0\.1"$')

    def viewers(self, name):
        return viewer_pids(self.folder(name))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for host in self.hosts.values():
            host.close()
        for name in self.hosts:
            for pid, _ in self.viewers(name):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)
