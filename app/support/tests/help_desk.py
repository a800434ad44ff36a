#!/usr/bin/env python3
"""A help desk on 127.0.0.1 over TLS for the support tests.

usage: help_desk.py FOLDER

Makes a CA and a certificate for 127.0.0.1 with openssl in FOLDER unless
FOLDER/server.pem is there (the test trusts FOLDER/ca.pem), listens on a
free port and writes it to FOLDER/port once it serves.

Every request is recorded as one JSON line of FOLDER/requests.jsonl:
{"n", "method", "path", "query" (name -> list of decoded values),
"headers" (name -> value, names lower-case), "length", "body" (file name of
the body's bytes in FOLDER)}. The line is written once the body is read,
before the answer.

Answers come from FOLDER/replies.json, read at every request: an object of
path prefixes (the path without its query; the longest that matches wins)
to {"status": N, "body": TEXT or "body_file": PATH, "headers": {...},
"delay": SECONDS before answering}. Without a match: the desk's own answers
for the upload and request endpoints, else 404.
"""
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

FOLDER = sys.argv[1]
LOCK = threading.Lock()
COUNT = [0]

DEFAULTS = {
    "/api/v2/uploads.json": {"status": 201, "body": json.dumps({"upload": {"token": "tok"}})},
    "/api/v2/requests.json": {"status": 201, "body": json.dumps({"request": {"id": 123}})},
}


def make_certificate():
    if os.path.exists(os.path.join(FOLDER, "server.pem")):
        return
    def run(*args):
        subprocess.run(args, cwd=FOLDER, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=help-desk-test-ca", "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(FOLDER, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


def replies():
    try:
        with open(os.path.join(FOLDER, "replies.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def reply_for(path):
    table = dict(DEFAULTS)
    table.update(replies())
    best = None
    for prefix in table:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    if best is None:
        return {"status": 404, "body": "not found"}
    return table[best]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs on the connection's own thread, so that a
        # client that connects and waits does not stall the others.
        self.request.settimeout(60)
        self.request.do_handshake()
        super().setup()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def record(self, body):
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
            name = "body-%d.bin" % n
            with open(os.path.join(FOLDER, name), "wb") as f:
                f.write(body)
            split = urllib.parse.urlsplit(self.path)
            entry = {
                "n": n,
                "method": self.command,
                "path": self.path,
                "query": urllib.parse.parse_qs(split.query, keep_blank_values=True),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "length": len(body),
                "body": name,
            }
            with open(os.path.join(FOLDER, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, with_body):
        body = self.read_body()
        self.record(body)
        reply = reply_for(urllib.parse.urlsplit(self.path).path)
        time.sleep(float(reply.get("delay", 0)))
        if "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                data = f.read()
        else:
            data = reply.get("body", "").encode("utf-8", "surrogateescape")
        try:
            self.send_response(int(reply.get("status", 200)))
            headers = reply.get("headers", {})
            if not any(k.lower() == "content-type" for k in headers):
                self.send_header("Content-Type", "application/json")
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if with_body:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def do_GET(self):
        self.answer(True)

    def do_POST(self):
        self.answer(True)

    def do_PUT(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    make_certificate()
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"),
                            os.path.join(FOLDER, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    with open(os.path.join(FOLDER, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
