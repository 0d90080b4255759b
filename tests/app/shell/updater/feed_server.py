#!/usr/bin/env python3
"""A loopback HTTPS update feed for the update tests.

Usage: feed_server.py FOLDER CERT KEY [PORT]. Serves the files of FOLDER over HTTPS on 127.0.0.1 (PORT, or a free
one) and prints the port on the first line of standard output; CERT "-" serves plain HTTP. A few paths misbehave
on purpose:
  /status/N              answers status N with an empty body
  /redirect?to=URL       answers 302 with Location URL
  /truncate/PATH         announces PATH's full length, sends half of it and closes the connection
  /drip/PATH             announces PATH's full length and sends one byte a second
  /gate/PATH             announces PATH's full length, sends its first MiB, then the rest once FOLDER/gate-open
                         exists
  /endless               sends spaces without end, announcing no length, until the client goes away
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class FeedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def endless(self):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b" " * (1 << 16)
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/status/"):
            return self.answer(int(path[len("/status/"):]))
        if path == "/redirect":
            target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.answer(302, headers=[("Location", target)])
        if path == "/endless":
            return self.endless()
        mode = None
        for prefix in ("/truncate/", "/drip/", "/gate/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = path[len(prefix) - 1 :]
        file = os.path.realpath(os.path.join(self.server.folder, path.lstrip("/")))
        if not file.startswith(self.server.folder + os.sep) or not os.path.isfile(file):
            return self.answer(404)
        size = os.path.getsize(file)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        limit = size // 2 if mode == "truncate" else size
        sent = 0
        with open(file, "rb") as source:
            while limit > 0:
                if mode == "drip":
                    chunk = source.read(1)
                    time.sleep(1)
                elif mode == "gate" and sent >= (1 << 20):
                    while not os.path.exists(os.path.join(self.server.folder, "gate-open")):
                        time.sleep(0.05)
                    chunk = source.read(min(limit, 1 << 16))
                else:
                    step = min(limit, 1 << 16)
                    if mode == "gate":
                        step = min(step, (1 << 20) - sent)
                    chunk = source.read(step)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                limit -= len(chunk)
        self.wfile.flush()
        self.close_connection = True


def main():
    folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), FeedHandler)
    server.daemon_threads = True
    server.folder = os.path.realpath(folder)
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
