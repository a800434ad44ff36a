#!/usr/bin/env python3
"""An https server on 127.0.0.1 for the URL session's tests.

usage: url_session_server.py CERT KEY PORTFILE
Writes the port it listens on to PORTFILE, then serves until killed.

  GET  /hello              200 "hello world", X-Test: yes
  ANY  /echo               200, the body sent; X-Method, X-Content-Type
  GET  /status/N           status N, body "status N"
  GET  /big/N              N bytes of a pattern, with Content-Length
  GET  /nolength/N         N bytes, no Content-Length, connection closed
  GET  /cut/N              announces 2N bytes, sends N, closes
  GET  /stall              announces 10^9 bytes, sends 1000, then waits 30 s
  GET  /setcookie?a=b&...  Set-Cookie a=b; Path=/ for each pair
  GET  /cookies            the Cookie header received (empty when none)
  GET  /redirect?to=URL    302 to URL
  POST /upload             "LENGTH SHA256" of the body
"""
import hashlib
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, data=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        head = parts[0]
        if head == "hello":
            self.reply(200, b"hello world", [("X-Test", "yes"), ("Content-Type", "text/plain; charset=utf-8")])
        elif head == "echo":
            data = self.body()
            self.reply(200, data, [("X-Method", self.command),
                                   ("X-Content-Type", self.headers.get("Content-Type") or "")])
        elif head == "status":
            code = int(parts[1])
            self.reply(code, b"" if code == 204 else ("status %d" % code).encode())
        elif head == "big":
            self.reply(200, pattern(int(parts[1])), [("Content-Type", "application/octet-stream")])
        elif head == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(parts[1])))
            self.close_connection = True
        elif head == "cut":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(pattern(n))
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(10**9))
            self.end_headers()
            self.wfile.write(pattern(1000))
            self.wfile.flush()
            # The client gives up first (time-out or cancel).
            time.sleep(30)
            self.close_connection = True
        elif head == "setcookie":
            headers = [("Set-Cookie", "%s=%s; Path=/" % (k, v)) for k, v in parse_qsl(url.query)]
            self.reply(200, b"set", headers)
        elif head == "cookies":
            self.reply(200, (self.headers.get("Cookie") or "").encode())
        elif head == "redirect":
            target = dict(parse_qsl(url.query))["to"]
            self.reply(302, b"", [("Location", target)])
        elif head == "upload":
            data = self.body()
            self.reply(200, ("%d %s" % (len(data), hashlib.sha256(data).hexdigest())).encode())
        else:
            self.reply(404, b"no such page")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    cert, key, portfile = sys.argv[1:4]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
