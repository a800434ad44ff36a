#!/usr/bin/env python3
"""A local https server for the update tests: it serves packages the way
the maker's download host would, and the ways such a host can fail.

usage: update_server.py STATE [--files DIR] [--trust MACHINE]

STATE is a folder of the server's own. On start it makes, with openssl, a
test CA and a certificate for 127.0.0.1 in STATE (once; they are reused),
with --trust puts the CA into the simulated Mac's trusted certificates
(MACHINE/root/Library/Keychains/trusted.pem, added to what is there),
listens on 127.0.0.1 at a free port and writes that port to STATE/port
(complete once it exists). It serves until killed (SIGTERM).

Files are taken from --files (default STATE/files) by plain name only.

  GET /files/NAME          the file, with Content-Length
  GET /nolength/NAME       the file without Content-Length (connection closed)
  GET /cut/NAME            announces the file's length, sends half, closes
  GET /hold/NAME           sends the head and the first 64 KiB, then waits
                           (up to 60 s) until STATE/release exists, then
                           the rest
  GET /status/N/NAME       status N with the file as body (N any code)
  anything else, or a missing file: 404 with a small HTML page

Every request is one JSON line in STATE/requests.log, written before the
answer: {"method", "path", "headers": {name: value}}.

From python: start(STATE, files=..., trust=...) runs it as a child process
and answers an UpdateServer (port, url(path), requests(), release(),
stop()).
"""
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

NAME = re.compile(r"^[A-Za-z0-9._-]+$")
CHUNK = 64 * 1024


def make_certificates(state):
    """The CA and the server's certificate for 127.0.0.1, made once."""
    ca = os.path.join(state, "ca.pem")
    if os.path.exists(ca) and os.path.exists(os.path.join(state, "server.pem")):
        return ca

    def run(*args):
        subprocess.run(["openssl", *args], cwd=state, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    with open(os.path.join(state, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=update-test-authority", "-keyout", "ca.key", "-out", "ca.pem.tmp")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem.tmp", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    os.rename(os.path.join(state, "ca.pem.tmp"), ca)
    return ca


def trust(ca, machine):
    """Adds the CA to the simulated Mac's trusted certificates."""
    folder = os.path.join(machine, "root", "Library", "Keychains")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "trusted.pem")
    with open(ca) as f:
        pem = f.read()
    existing = ""
    if os.path.exists(path):
        with open(path) as f:
            existing = f.read()
    if pem not in existing:
        with open(path, "a") as f:
            if existing and not existing.endswith("\n"):
                f.write("\n")
            f.write(pem)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = ""
    files = ""
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        line = json.dumps({"method": self.command, "path": self.path,
                           "headers": {k: v for k, v in self.headers.items()}})
        with self.log_lock:
            with open(os.path.join(self.state, "requests.log"), "a") as f:
                f.write(line + "\n")
                f.flush()

    def not_found(self):
        page = b"<html><body><h1>404 Not Found</h1></body></html>"
        self.send_response(404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def read_file(self, name):
        if not NAME.match(name):
            return None
        path = os.path.join(self.files, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def head(self, status, length):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is None:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        self.record()
        parts = [unquote(p) for p in urlsplit(self.path).path.strip("/").split("/")]
        route, name = parts[0], parts[-1]
        status = 200
        if route == "status" and len(parts) == 3 and parts[1].isdigit():
            status = int(parts[1])
        elif len(parts) != 2:
            return self.not_found()
        data = self.read_file(name)
        if data is None or route not in ("files", "nolength", "cut", "hold", "status"):
            return self.not_found()
        if route == "nolength":
            self.head(200, None)
            self.wfile.write(data)
            self.close_connection = True
        elif route == "cut":
            self.head(200, len(data))
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif route == "hold":
            self.head(200, len(data))
            self.wfile.write(data[:CHUNK])
            self.wfile.flush()
            release = os.path.join(self.state, "release")
            deadline = time.monotonic() + 60
            while not os.path.exists(release):
                if time.monotonic() > deadline:
                    self.close_connection = True
                    return
                time.sleep(0.05)
            self.wfile.write(data[CHUNK:])
        else:
            self.head(status, len(data))
            self.wfile.write(data)

    def do_POST(self):
        self.record()
        self.not_found()

    do_PUT = do_DELETE = do_POST


def serve(state, files, machine):
    os.makedirs(state, exist_ok=True)
    os.makedirs(files, exist_ok=True)
    ca = make_certificates(state)
    if machine:
        trust(ca, machine)
    Handler.state = state
    Handler.files = files
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    portfile = os.path.join(state, "port")
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever()


class UpdateServer:
    """The server run as a child process of a python test."""

    def __init__(self, state, files=None, trust=None):
        self.state = os.path.abspath(state)
        self.files = os.path.abspath(files or os.path.join(self.state, "files"))
        os.makedirs(self.state, exist_ok=True)
        for stale in ("port", "release"):
            if os.path.exists(os.path.join(self.state, stale)):
                os.remove(os.path.join(self.state, stale))
        args = [sys.executable, os.path.abspath(__file__), self.state, "--files", self.files]
        if trust:
            args += ["--trust", trust]
        self.process = subprocess.Popen(args)
        portfile = os.path.join(self.state, "port")
        deadline = time.monotonic() + 60
        while not os.path.exists(portfile):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the update server did not start")
            time.sleep(0.05)
        with open(portfile) as f:
            self.port = int(f.read())
        self.ca = os.path.join(self.state, "ca.pem")

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        path = os.path.join(self.state, "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def release(self):
        open(os.path.join(self.state, "release"), "w").close()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


def start(state, files=None, trust=None):
    return UpdateServer(state, files, trust)


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    state = os.path.abspath(args[0])
    files = os.path.join(state, "files")
    machine = None
    rest = args[1:]
    while rest:
        if rest[0] == "--files" and len(rest) > 1:
            files = os.path.abspath(rest[1])
        elif rest[0] == "--trust" and len(rest) > 1:
            machine = os.path.abspath(rest[1])
        else:
            sys.exit(__doc__)
        rest = rest[2:]
    serve(state, files, machine)


if __name__ == "__main__":
    main()
