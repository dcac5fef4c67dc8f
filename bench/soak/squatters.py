#!/usr/bin/env python3
"""Soak of the server with squatters: velmo-host with the server control, the test-pattern camera
and a tone microphone whose sound goes out through the audio relay; --viewers loopback viewers that
keep joining, being admitted, reading frames and leaving, and a few steady viewers that also listen
to the relay; and one squatter on each surface a stranger reaches before admission:

  relay     greets the relay's listen port from --relay-sockets ports of an address that holds
            no video session, and greets again every second
  waiting   holds --waiting connections to the video port that never send a word, opening a new
            one whenever the host closes one
  authinfo  one connection that sends AuthInfo documents of as many attributes as the message
            limit lets through, --authinfo-rate a second; the host never admits it

Each kind comes from an address of its own, the viewers from many others. Prints the admitted
viewers' frame rate and how soon they were admitted, the sound the steady viewers heard, what each
squatter held, and the host's resident memory, descriptors and threads at the start, at their peak
and at the end.

  bench/soak/squatters.py [--seconds 120] [--viewers 500] [--squatters relay,waiting,authinfo]
                          [--build build/dev]
"""
import argparse
import asyncio
import os
import random
import shlex
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
sys.path.insert(0, os.path.join(TOP, "media", "tests"))
sys.path.insert(0, HERE)
import ippeer  # noqa: E402
from session_wire import SM_ACCEPT, SM_AUTH, SM_FRAME, XML_HEADER, auth_info, message  # noqa: E402
from soak import ServerHost  # noqa: E402
from velmohost import free_port  # noqa: E402

VIEWER_AUTH = "viewer"
SQUAT_AUTH = "squat"
# Where each comes from: the viewers spread over 127.0.2.x, each squatter on an address of its own.
STEADY_ADDRESS = "127.0.1.%d"
VIEWER_ADDRESS = "127.0.2.%d"
RELAY_SQUAT, WAITING_SQUAT, AUTHINFO_SQUAT = "127.0.3.1", "127.0.3.2", "127.0.3.3"
ADMISSION_WAIT_S = 10.0
MESSAGE_LIMIT = 64 * 1024  # what a connection may send before its admission


def heavy_authinfo():
    """An AuthInfo whose root carries as many attributes as fit under the message limit."""
    head = XML_HEADER + "<info"
    tail = "><auth>%s</auth><cb>N</cb><cbport></cbport><cbaport></cbaport></info>" % SQUAT_AUTH
    attributes, i = [], 0
    room = MESSAGE_LIMIT - len(head) - len(tail) - 16
    while room > 0:
        a = ' a%d=""' % i
        attributes.append(a)
        room -= len(a)
        i += 1
    return (head + "".join(attributes[:-1]) + tail).encode("latin-1"), i - 1


class Stats:
    def __init__(self):
        self.sessions = self.admitted = self.refused = self.unanswered = self.failed = 0
        self.admission_s = []
        self.rates = []  # frames a second of each admitted session that lasted 2 s or more
        self.sound = {}  # steady viewer: [audio bytes, packets, first audio time, last audio time]
        self.steady_admitted = {}  # steady viewer: [seconds to its admission, to the relay's greeting]
        self.relay_answered = 0
        self.relay_refused = 0
        self.waiting_opened = self.waiting_closed = 0
        self.authinfo_sent = 0
        self.authinfo_closed = 0
        self.settled_s = 0.0


# Closed with a reset, so that the thousands of connections a run makes leave no port of this
# machine in TIME_WAIT, where it would keep another program (a test run beside) from binding it.
NO_LINGER = struct.pack("ii", 1, 0)


async def connect(port, source):
    """(reader, writer) of a connection to the video port from source; None when it cannot be made
    within 5 s."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 5)
    except (OSError, asyncio.TimeoutError):
        return None
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, NO_LINGER)
    return reader, writer


async def read_messages(reader, on_message, until):
    """Cuts messages from the stream until until() or its end; False at the end."""
    buffer = b""
    while not until():
        try:
            data = await asyncio.wait_for(reader.read(65536), 1.0)
        except asyncio.TimeoutError:
            continue
        if not data:
            return False
        buffer += data
        while len(buffer) >= 8:
            msg_type, length = struct.unpack_from("<ii", buffer)
            if length < 0 or len(buffer) < 8 + length:
                break
            on_message(msg_type)
            buffer = buffer[8 + length:]
    return True


async def viewer_session(port, source, lifetime, stats, stop):
    """One viewer: asks for admission, reads frames for its lifetime once admitted, leaves."""
    stats.sessions += 1
    connection = await connect(port, source)
    if not connection:
        stats.failed += 1
        return
    reader, writer = connection
    asked = time.monotonic()
    state = {"admitted": None, "frames": 0}

    def on_message(msg_type):
        if msg_type == SM_ACCEPT and state["admitted"] is None:
            state["admitted"] = time.monotonic()
        elif msg_type == SM_FRAME and state["admitted"] is not None:
            state["frames"] += 1

    def until():
        now = time.monotonic()
        if state["admitted"] is None:
            return now - asked > ADMISSION_WAIT_S or stop.is_set()
        return now - state["admitted"] > lifetime or stop.is_set()

    try:
        writer.write(message(SM_AUTH, auth_info(VIEWER_AUTH, "N", "", "")))
        open_to_end = await read_messages(reader, on_message, until)
    except OSError:
        open_to_end = False
    finally:
        writer.close()
    if state["admitted"] is None:
        if open_to_end:
            stats.unanswered += 1
        else:
            stats.refused += 1
        return
    stats.admitted += 1
    stats.admission_s.append(state["admitted"] - asked)
    held = time.monotonic() - state["admitted"]
    if held >= 2.0:
        stats.rates.append(state["frames"] / held)


async def churning_viewer(port, index, stats, stop):
    rng = random.Random(index)
    source = VIEWER_ADDRESS % (index % 250 + 1)
    await asyncio.sleep(rng.uniform(0, 2))  # not all at once
    while not stop.is_set():
        await viewer_session(port, source, rng.uniform(3, 12), stats, stop)
        await asyncio.sleep(rng.uniform(0.05, 1.0))


class Datagrams(asyncio.DatagramProtocol):
    def __init__(self, on_datagram):
        self.on_datagram = on_datagram

    def datagram_received(self, data, addr):
        self.on_datagram(data)


async def steady_viewer(port, audio_port, index, stats, stop):
    """Admitted for the whole run, from an address of its own, and listening to the relay there."""
    source = STEADY_ADDRESS % (index + 1)
    sound = stats.sound.setdefault(index, [0, 0, None, None])
    greeted = [False]
    began = time.monotonic()
    admitted = stats.steady_admitted.setdefault(index, [None, None])  # seconds to admission, to greeting

    def on_datagram(data):
        if len(data) < 8:
            return
        cmd = data[0]
        if cmd == ippeer.HELLO:
            greeted[0] = True
            admitted[1] = admitted[1] or time.monotonic() - began
        elif cmd == ippeer.AUDIO:
            now = time.monotonic()
            sound[0] += len(data) - 8
            sound[1] += 1
            sound[2] = sound[2] or now
            sound[3] = now

    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: Datagrams(on_datagram), local_addr=(source, 0))
    try:
        while not stop.is_set():
            connection = await connect(port, source)
            if not connection:
                await asyncio.sleep(0.5)
                continue
            reader, writer = connection
            writer.write(message(SM_AUTH, auth_info(VIEWER_AUTH, "N", "", "")))

            async def greet():
                pid = 1
                while not stop.is_set() and not greeted[0]:
                    transport.sendto(ippeer.packet(ippeer.HELLO, pid), ("127.0.0.1", audio_port))
                    pid += 1
                    await asyncio.sleep(1.0)

            greeter = asyncio.ensure_future(greet())
            try:
                def on_message(msg_type):
                    if msg_type == SM_ACCEPT and admitted[0] is None:
                        admitted[0] = time.monotonic() - began

                await read_messages(reader, on_message, stop.is_set)
            except OSError:
                pass
            greeter.cancel()
            writer.close()
            if not stop.is_set():
                await asyncio.sleep(0.5)  # closed by the host: again
    finally:
        transport.close()


async def relay_squatter(audio_port, count, stats, stop):
    loop = asyncio.get_running_loop()
    transports, answered = [], set()

    def on_datagram_of(i):
        def on_datagram(data):
            if data[:1] == bytes([ippeer.HELLO]):
                answered.add(i)
            elif data[:1] in (bytes([ippeer.REFUSED]), bytes([ippeer.BYE])):
                stats.relay_refused += 1
        return on_datagram

    try:
        for i in range(count):
            t, _ = await loop.create_datagram_endpoint(lambda i=i: Datagrams(on_datagram_of(i)),
                                                       local_addr=(RELAY_SQUAT, 0))
            transports.append(t)
        pid = 1
        while not stop.is_set():
            for t in transports:
                t.sendto(ippeer.packet(ippeer.HELLO, pid), ("127.0.0.1", audio_port))
            pid += 1
            stats.relay_answered = len(answered)
            await asyncio.sleep(1.0)
    finally:
        for t in transports:
            t.close()


async def waiting_squatter(port, count, stats, stop):
    """count connections that never speak; one closed by the host is opened again (at most 20 a
    second)."""
    async def hold():
        while not stop.is_set():
            connection = await connect(port, WAITING_SQUAT)
            if not connection:
                await asyncio.sleep(0.05)
                continue
            reader, writer = connection
            stats.waiting_opened += 1
            try:
                await read_messages(reader, lambda t: None, stop.is_set)
            except OSError:
                pass
            writer.close()
            if not stop.is_set():
                stats.waiting_closed += 1
                await asyncio.sleep(count / 20.0 * random.random())

    await asyncio.gather(*(hold() for _ in range(count)))


async def authinfo_squatter(port, rate, stats, stop):
    document, _ = heavy_authinfo()
    request = message(SM_AUTH, document)
    while not stop.is_set():
        connection = await connect(port, AUTHINFO_SQUAT)
        if not connection:
            await asyncio.sleep(0.1)
            continue
        reader, writer = connection
        drain = asyncio.ensure_future(read_messages(reader, lambda t: None, stop.is_set))
        try:
            while not stop.is_set() and not drain.done():
                writer.write(request)
                await asyncio.wait_for(writer.drain(), 5)
                stats.authinfo_sent += 1
                await asyncio.sleep(1.0 / rate)
        except (OSError, asyncio.TimeoutError):
            pass
        drain.cancel()
        writer.close()
        if not stop.is_set():
            stats.authinfo_closed += 1
            await asyncio.sleep(0.2)


class SquattedHost(ServerHost):
    """Admits the viewers and leaves the squatters waiting."""

    def admits(self, line):
        words = shlex.split(line)
        return len(words) >= 5 and words[4] == VIEWER_AUTH


def percentile(values, share):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


async def run(args, host, port, audio_port, stats):
    stop = asyncio.Event()
    start = host.figures()
    peak = list(start)
    kinds = {"relay": lambda: relay_squatter(audio_port, args.relay_sockets, stats, stop),
             "waiting": lambda: waiting_squatter(port, args.waiting, stats, stop),
             "authinfo": lambda: authinfo_squatter(port, args.authinfo_rate, stats, stop)}
    squatters = [asyncio.ensure_future(kinds[kind]()) for kind in args.squatters]
    await asyncio.sleep(2.0)  # the squatters are there first
    viewers = [asyncio.ensure_future(steady_viewer(port, audio_port, i, stats, stop)) for i in range(args.steady)]
    viewers += [asyncio.ensure_future(churning_viewer(port, i, stats, stop)) for i in range(args.viewers)]
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        await asyncio.sleep(0.5)
        peak = [max(a, b) for a, b in zip(peak, host.figures())]
    stop.set()
    await asyncio.wait(squatters + viewers, timeout=20)
    for task in squatters + viewers:
        task.cancel()
    # The host has seen everyone leave once its descriptors and threads are back; a relay
    # listener that was never admitted goes after its grace (bounded wait).
    stopped = time.monotonic()
    while time.monotonic() < stopped + 40:
        now = host.figures()
        if now[1] <= start[1] and now[2] <= start[2]:
            break
        await asyncio.sleep(0.2)
    stats.settled_s = time.monotonic() - stopped
    return start, peak, host.figures()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--viewers", type=int, default=500, help="viewers joining and leaving")
    parser.add_argument("--steady", type=int, default=4, help="viewers admitted throughout that listen")
    parser.add_argument("--squatters", default="relay,waiting,authinfo",
                        help="the kinds that run, comma-separated (empty: none, for comparison)")
    parser.add_argument("--relay-sockets", type=int, default=32)
    parser.add_argument("--waiting", type=int, default=200)
    parser.add_argument("--authinfo-rate", type=float, default=10)
    parser.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = parser.parse_args()
    args.squatters = [kind for kind in args.squatters.split(",") if kind]
    if set(args.squatters) - {"relay", "waiting", "authinfo"}:
        sys.exit("squatters: the kinds are relay, waiting and authinfo")

    import resource
    files = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (files[1], files[1]))

    folder = tempfile.mkdtemp(prefix="velmo-squat-")
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    host = SquattedHost(args.build, folder, {"VELMO_WAVE_DEVICES": "in:Tone Mic=tone:440"})
    stats = Stats()
    try:
        port, audio_port = free_port(), free_port()
        for line in ("zolSelectVideoDevice 0", "zolStartCamPreview 2 true %d" % port,
                     'zolOpenAudioIn 0 "" %d' % audio_port):
            result = host.call(line)
            if result != "RESULT 0x00000000 true":
                sys.exit("squatters: %s gave %s" % (line, result))
        time.sleep(1.0)  # the graph settles before the first figures
        start, peak, finish = asyncio.run(run(args, host, port, audio_port, stats))
    finally:
        host.close()
        shutil.rmtree(folder, ignore_errors=True)

    print("soak of %.0f s: %d viewers joining and leaving, %d steady viewers listening; squatters: %s"
          % (args.seconds, args.viewers, args.steady, ", ".join(args.squatters) or "none"))
    print("  sessions %d: admitted %d, closed before admission %d, not answered within %.0f s %d, "
          "could not connect %d" % (stats.sessions, stats.admitted, stats.refused, ADMISSION_WAIT_S,
                                    stats.unanswered, stats.failed))
    if stats.admission_s:
        print("  admission after %.0f ms (median), %.0f ms (90th percentile)"
              % (1000 * statistics.median(stats.admission_s), 1000 * percentile(stats.admission_s, 0.9)))
    if stats.rates:
        print("  frames a second at admitted viewers (%d sessions of 2 s or more): median %.1f, 10th percentile "
              "%.1f, lowest %.1f" % (len(stats.rates), statistics.median(stats.rates), percentile(stats.rates, 0.1),
                                    min(stats.rates)))
    for index, (audio, packets, first, last) in sorted(stats.sound.items()):
        admitted, greeted = stats.steady_admitted.get(index, [None, None])
        when = ", ".join("never %s" % what if t is None else "%s after %.1f s" % (what, t)
                         for what, t in (("admitted", admitted), ("greeted by the relay", greeted)))
        if first and last and last > first:
            print("  steady viewer %d (%s) heard %d audio bytes in %d packets, %.0f bytes a second over %.0f s"
                  % (index + 1, when, audio, packets, audio / (last - first), last - first))
        else:
            print("  steady viewer %d (%s) heard nothing" % (index + 1, when))
    if "relay" in args.squatters:
        print("  relay squatter: %d of its %d ports answered, %d refusals"
              % (stats.relay_answered, args.relay_sockets, stats.relay_refused))
    if "waiting" in args.squatters:
        print("  waiting squatter: %d connections opened, %d of them closed by the host"
              % (stats.waiting_opened, stats.waiting_closed))
    if "authinfo" in args.squatters:
        print("  AuthInfo squatter: %d documents of %d attributes sent, its connection closed %d times"
              % (stats.authinfo_sent, heavy_authinfo()[1], stats.authinfo_closed))
    print("  the host, the end %.1f s after everyone left:" % stats.settled_s)
    for name, k, unit in (("resident memory", 0, " kB"), ("descriptors", 1, ""), ("threads", 2, "")):
        print("  %-16s start %8d%s, peak %8d%s, end %8d%s" % (name, start[k], unit, peak[k], unit, finish[k], unit))


if __name__ == "__main__":
    main()
