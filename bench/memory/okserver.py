#!/usr/bin/env python3
"""A loopback HTTP server that answers every request 200 with an empty JSON list, for the
waiting-canary measurement: traps take every canary, and the API (when pointed here) never
finds one. It prints its port and stops by itself after the given number of seconds.

Usage: okserver.py SECONDS"""
import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        body = b"[]"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_PUT = do_POST = answer

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is no news here


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Timer(float(sys.argv[1]), server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
