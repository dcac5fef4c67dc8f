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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import audio_road_hosts  # noqa: E402
import video_road_hosts  # noqa: E402


def main():
    build, seconds, output = sys.argv[1], float(sys.argv[2]), os.path.abspath(sys.argv[3])
    road = audio_road_hosts.AudioRoad([os.path.join(build, "bin", "velmo-host"),
                                       os.path.join(build, "lib", "libZOLVelmoServerLib.so"),
                                       os.path.join(build, "lib", "libZOLVelmoClientLib.so")], 440, echo=True,
                                      # The picture at its own size, not squeezed into the control's.
                                      client_size="320x240")
    snapshot = os.path.join(output, "snapshot.jpg")
    heard_file = os.path.join(output, "viewer-speaker.wav")
    try:
        handle = road.call_with_audio()
        road.accept(handle)
        road.client.next_line(r"^EVENT OnClientConnect ")
        road.client.expect('zolClientSendChatMessageToServer "hello from the client"')
        road.server.expect('zolSendChatMessage "hello from the server" %d' % handle)
        print("demo: the session runs for %g s%s" % (seconds, " (see the client's window)"
                                                    if os.environ.get("DISPLAY") else ""), flush=True)
        time.sleep(seconds)
        if os.path.exists(snapshot):
            os.unlink(snapshot)
        end = time.monotonic() + video_road_hosts.DEADLINE_S
        while time.monotonic() < end and not road.client.has_seen(r"^EVENT OnImageCaptured "):
            road.client.expect('zolClientCaptureImage "%s"' % snapshot)
            time.sleep(0.2)
        road.client.next_line(r"^EVENT OnImageCaptured ")
        heard = road.heard()
        share = audio_road_hosts.tone_share(heard[-audio_road_hosts.RATE:], 440)
        road.client.expect("zolClientDisconnect")
        road.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" ')
        shutil.copyfile(road.wav, heard_file)
    finally:
        road.close()
    print("demo: snapshot saved as %s" % snapshot, flush=True)
    print("demo: the viewer's speaker got %.1f s of sound; %s (440 Hz share %.2f), kept as %s"
          % (len(heard) / audio_road_hosts.RATE, "it holds the server's 440 Hz tone" if share > 0.5 else
             "it does NOT hold the server's tone", share, heard_file), flush=True)
    return 0 if share > 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
