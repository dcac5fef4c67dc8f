#!/usr/bin/env python3
"""The demo's session: server and client hosts on loopback, events printed as they come.

Usage: demo_road.py BUILD_DIR SECONDS OUTPUT_DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import video_road_hosts  # noqa: E402


def main():
    build, seconds, output = sys.argv[1], float(sys.argv[2]), os.path.abspath(sys.argv[3])
    road = video_road_hosts.Road([os.path.join(build, "bin", "velmo-host"),
                            os.path.join(build, "lib", "libZOLVelmoServerLib.so"),
                            os.path.join(build, "lib", "libZOLVelmoClientLib.so")], echo=True)
    snapshot = os.path.join(output, "snapshot.jpg")
    try:
        road.start_server()
        road.start_client()
        handle = road.admitted()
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
        road.client.expect("zolClientDisconnect")
        road.server.next_line(r'^EVENT OnSocketEvent "DISCONNECT" ')
    finally:
        road.close()
    print("demo: snapshot saved as %s" % snapshot, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
