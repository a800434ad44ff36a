#!/usr/bin/env python3
"""An https server on 127.0.0.1 for the web views' tests.

usage: page_server.py CERT KEY PORTFILE
Writes the port it listens on to PORTFILE, then serves until killed.

  GET /page                       200, a small HTML page ("secure page")
  GET /image.png?w=W&h=H&delay=MS a W x H PNG (default 10 x 10) after MS ms
  GET /requests                   the paths asked for so far, one a line
"""
import ssl
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SEEN = []
LOCK = threading.Lock()


def png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    row = b"\x00" + b"\x30\x80\xc0" * width
    raw = row * height
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        if parts.path != "/requests":
            with LOCK:
                SEEN.append(self.path)
        if parts.path == "/page":
            self.send(200, "text/html; charset=utf-8",
                      b"<html><body><p>secure page</p></body></html>")
        elif parts.path == "/image.png":
            time.sleep(int(query.get("delay", "0")) / 1000.0)
            self.send(200, "image/png", png(int(query.get("w", "10")), int(query.get("h", "10"))))
        elif parts.path == "/requests":
            with LOCK:
                text = "".join(p + "\n" for p in SEEN)
            self.send(200, "text/plain", text.encode())
        else:
            self.send(404, "text/plain", b"not here")


def main():
    cert, key, portfile = sys.argv[1:4]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
