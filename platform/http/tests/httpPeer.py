#!/usr/bin/env python3
"""A loopback HTTP(S) server for the HTTP client's tests.

Usage: httpPeer.py [CERT KEY]
Prints its port on the first line, then one line a request it received ("POST /path body").
Paths: /echo answers the content type and body it got; /status/N answers status N; /redirect
answers 302 to /echo; /big/N answers N bytes; /slow never answers; /short promises 100 bytes and
sends 10.
"""
import http.server
import socketserver
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        print("POST %s %s" % (self.path, body.decode("latin-1")), flush=True)
        if self.path == "/echo":
            self.answer(200, ("%s\n" % self.headers.get("Content-Type")).encode() + body)
        elif self.path.startswith("/status/"):
            self.answer(int(self.path.split("/")[2]), b"<info></info>")
        elif self.path == "/redirect":
            self.answer(302, headers=[("Location", "/echo")])
        elif self.path.startswith("/big/"):
            self.answer(200, b"x" * int(self.path.split("/")[2]))
        elif self.path == "/slow":
            threading.Event().wait(30)
        elif self.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends with its standard input, so a test that dies takes the server with it.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
