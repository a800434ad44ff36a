#!/usr/bin/python3
"""A mail server for tests: aiosmtpd on 127.0.0.1 at a free port.

It makes its own certificates with openssl in the folder (ca.pem signs the
server's certificate, other-ca.pem is an unrelated authority), demands
STARTTLS (or speaks TLS from the connect, or offers no TLS at all), requires
AUTH with the given user and password, and saves every message it takes as
a folder mail/NNNN holding raw.eml, envelope.txt (the MAIL FROM address,
then one RCPT TO address a line), login.txt, subject.txt and text.txt
(decoded, line breaks as LF) and attachments/<name>. events.log gets one line per command.

Once listening it prints "PORT <n>" on stdout. It ends on SIGTERM or when
its standard input closes, so a test that dies does not leave it behind.
"""
import argparse
import asyncio
import email
import email.policy
import os
import signal
import ssl
import subprocess
import sys
import warnings

warnings.simplefilter("ignore")

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402


def run_openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(folder, name, subject):
    key = os.path.join(folder, name + ".key")
    pem = os.path.join(folder, name + ".pem")
    if not os.path.exists(pem):
        run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                    "-out", pem, "-days", "3650", "-subj", subject,
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_certificates(folder):
    ca_key, ca_pem = make_ca(folder, "ca", "/CN=Sink Test CA")
    make_ca(folder, "other-ca", "/CN=Unrelated Test CA")
    key = os.path.join(folder, "server.key")
    pem = os.path.join(folder, "server.pem")
    if not os.path.exists(pem):
        csr = os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        run_openssl("req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=localhost")
        run_openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", pem, "-days", "3650",
                    "-extfile", ext)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(pem, key)
    return ctx


class Sink:
    def __init__(self, folder, user, password, refused):
        self.folder = folder
        self.mail = os.path.join(folder, "mail")
        os.makedirs(self.mail, exist_ok=True)
        self.user = user.encode()
        self.password = password.encode()
        self.refused = {a.lower() for a in refused}
        self.count = 0
        self.events = open(os.path.join(folder, "events.log"), "a", buffering=1)

    def event(self, text):
        self.events.write(text + "\n")

    @staticmethod
    def encrypted(server):
        if server._tls_protocol is not None:
            return True
        transport = server.transport
        return transport is not None and transport.get_extra_info("ssl_object") is not None

    # Authenticator: the password itself is never written anywhere.
    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            self.event("auth %s refused" % mechanism)
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == self.user and auth_data.password == self.password
        self.event("auth %s %s %s tls=%s" % (
            mechanism, auth_data.login.decode(errors="replace"),
            "ok" if ok else "fail", "yes" if self.encrypted(server) else "no"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.event("ehlo tls=%s" % ("yes" if self.encrypted(server) else "no"))
        session.host_name = hostname
        return responses

    def handle_STARTTLS(self, server, session, envelope):
        self.event("starttls")
        return True

    async def handle_NOOP(self, server, session, envelope, arg):
        self.event("noop")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.event("quit")
        return "221 Bye"

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.event("mail " + address)
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.lower() in self.refused:
            self.event("rcpt %s refused" % address)
            return "550 5.1.1 No such user"
        self.event("rcpt " + address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = "%04d" % self.count
        tmp = os.path.join(self.mail, "." + name)
        os.makedirs(os.path.join(tmp, "attachments"))
        raw = envelope.original_content or b""
        with open(os.path.join(tmp, "raw.eml"), "wb") as f:
            f.write(raw)
        with open(os.path.join(tmp, "envelope.txt"), "w") as f:
            f.write((envelope.mail_from or "") + "\n")
            for to in envelope.rcpt_tos:
                f.write(to + "\n")
        login = session.auth_data if isinstance(session.auth_data, bytes) else b""
        with open(os.path.join(tmp, "login.txt"), "wb") as f:
            f.write(login)
        self.decode(raw, tmp)
        # Whole folders only: a reader never sees half a message.
        os.rename(tmp, os.path.join(self.mail, name))
        self.event("data " + name)
        return "250 OK"

    @staticmethod
    def decode(raw, folder):
        try:
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            subject = str(msg.get("subject", ""))
            body = msg.get_body(preferencelist=("plain",))
            text = body.get_content() if body is not None else ""
            text = text.replace("\r\n", "\n")  # the text part's canonical CRLF
            with open(os.path.join(folder, "subject.txt"), "w", encoding="utf-8") as f:
                f.write(subject)
            with open(os.path.join(folder, "text.txt"), "w", encoding="utf-8") as f:
                f.write(text)
            n = 0
            for part in msg.iter_attachments():
                n += 1
                fname = os.path.basename(part.get_filename() or "") or "attachment-%d" % n
                data = part.get_payload(decode=True) or b""
                with open(os.path.join(folder, "attachments", fname), "wb") as f:
                    f.write(data)
        except Exception as e:  # a malformed message is kept raw
            with open(os.path.join(folder, "parse-error.txt"), "w") as f:
                f.write(repr(e))


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--mode", choices=["starttls", "tls", "plain"], default="starttls")
    p.add_argument("--refuse", action="append", default=[],
                   help="a recipient address answered 550")
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    ctx = make_certificates(a.dir)
    sink = Sink(a.dir, a.user, a.password, a.refuse)
    loop = asyncio.get_running_loop()

    def factory():
        if a.mode == "starttls":
            return SMTP(sink, hostname="localhost", tls_context=ctx, require_starttls=True,
                        auth_required=True, auth_require_tls=True, authenticator=sink)
        # With TLS from the connect aiosmtpd does not see a STARTTLS layer;
        # in plain mode a client that signs in without TLS is let through and
        # shows up in events.log as "tls=no".
        return SMTP(sink, hostname="localhost", auth_required=True,
                    auth_require_tls=False, authenticator=sink)

    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=ctx if a.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    sink.event("listening %d %s" % (port, a.mode))
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()

    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or done.set())
    await done.wait()
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
