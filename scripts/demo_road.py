#!/usr/bin/env python3
"""The demo's session: server and client hosts on loopback, events printed as they come. The
server's microphone is a virtual 440 Hz tone and the viewer's speaker a WAV file, so the sound
road runs without a sound card and the demo can say what the viewer heard.

Usage: demo_road.py BUILD_DIR SECONDS OUTPUT_DIR
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import audio_road  # noqa: E402


def main():
    build, seconds, output = sys.argv[1], float(sys.argv[2]), os.path.abspath(sys.argv[3])
    args = [os.path.join(build, "bin", "velmo-host"), os.path.join(build, "lib", "libZOLVelmoServerLib.so"),
            os.path.join(build, "lib", "libZOLVelmoClientLib.so")]
    snapshot = os.path.join(output, "snapshot.jpg")
    heard_file = os.path.join(output, "viewer-speaker.wav")
    pair = audio_road.Pair(args, 440, echo=True)
    try:
        handle = pair.call()
        pair.accept(handle)
        pair.client.next_line(r"^EVENT OnClientConnect ")
        pair.client.expect('zolClientSendChatMessageToServer "hello from the client"')
        pair.server.expect('zolSendChatMessage "hello from the server" %d' % handle)
        print("demo: the session runs for %g s%s" % (seconds, " (see the client's window)"
                                                    if os.environ.get("DISPLAY") else ""), flush=True)
        time.sleep(seconds)
        if os.path.exists(snapshot):
            os.unlink(snapshot)
        end = time.monotonic() + audio_road.DEADLINE_S
        while time.monotonic() < end and not any("EVENT OnImageCaptured " in line for line in pair.client.seen):
            pair.client.expect('zolClientCaptureImage "%s"' % snapshot)
            time.sleep(0.2)
        pair.client.next_line(r"^EVENT OnImageCaptured ")
        heard = pair.heard()
        share = audio_road.tone_share(heard[-audio_road.RATE:], 440)
        pair.client.expect("zolClientDisconnect")
        pair.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" ')
        shutil.copyfile(pair.wav, heard_file)
    finally:
        pair.close()
    print("demo: snapshot saved as %s" % snapshot, flush=True)
    print("demo: the viewer's speaker got %.1f s of sound; %s (440 Hz share %.2f), kept as %s"
          % (len(heard) / audio_road.RATE, "it holds the server's 440 Hz tone" if share > 0.5 else
             "it does NOT hold the server's tone", share, heard_file), flush=True)
    return 0 if share > 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
