#!/usr/bin/env python3
"""Runs the application's tests (CTest label "app") under strace and fails
when any of their processes connects to anything but 127.0.0.1 or a Unix
socket.

usage: url_session_connect_check.py BUILD_DIR
Exit 0 clean, 1 a forbidden connect (or the check could not work), 77 when
nothing could be checked (no strace, no built application test), which is
a failure under ORV_REQUIRE_TOOLS=1.

LeakSanitizer cannot run under ptrace, so the traced run has leak checks
off; the tests' own runs keep them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

CONNECT = re.compile(r"connect\(\d+, (\{sa_family=(AF_\w+)[^}]*\}|[^,]+)")
INET = re.compile(r'inet_addr\("([^"]+)"\)')
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.+\s*(\S.*?)\s+[\d.]+ sec", re.M)


def skip(reason):
    print(reason)
    sys.exit(1 if os.environ.get("ORV_REQUIRE_TOOLS") == "1" else 77)


def forbidden_connects(log_path):
    """The connect calls of the log that go elsewhere, and how many there were."""
    bad = []
    seen = 0
    with open(log_path, errors="replace") as log:
        for line in log:
            if "connect(" not in line or "resumed>" in line and "sa_family" not in line:
                continue
            match = CONNECT.search(line)
            if match is None:
                continue
            seen += 1
            family = match.group(2)
            if family in ("AF_UNIX", "AF_UNSPEC"):
                continue
            if family == "AF_INET":
                address = INET.search(match.group(1))
                if address is not None and address.group(1) == "127.0.0.1":
                    continue
            bad.append(line.strip())
    return bad, seen


def traced(command, log_path, env):
    return subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", log_path] + command,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    build = sys.argv[1]
    if shutil.which("strace") is None:
        skip("strace is not installed")
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env["ORV_URL_ALLOW_HOSTS"] = "127.0.0.1"

    with tempfile.TemporaryDirectory() as work:
        # The checker first: a connect to another loopback address must show.
        probe = os.path.join(work, "probe.log")
        traced([sys.executable, "-c",
                "import socket\ns = socket.socket()\ntry: s.connect(('127.0.0.2', 9))\n"
                "except OSError: pass\ns2 = socket.socket()\ntry: s2.connect(('127.0.0.1', 9))\n"
                "except OSError: pass"], probe, env)
        bad, _ = forbidden_connects(probe)
        if len(bad) != 1 or "127.0.0.2" not in bad[0]:
            print("the connect check does not see what it should:", bad)
            return 1

        log = os.path.join(work, "connect.log")
        run = traced(["ctest", "--test-dir", build, "-L", "^app$", "-j4", "--timeout", "900"],
                     log, env)
        results = RESULT.findall(run.stdout)
        ran = [name for name, status in results if "Not Run" not in status]
        failed = [name for name, status in results
                  if "Not Run" not in status and "Passed" not in status]
        passed = [name for name in ran if name not in failed]
        if not passed:
            print(run.stdout[-3000:])
            skip("no test labelled app passed, so none was checked (are they built?)")
        bad, seen = forbidden_connects(log)
        print("%d application tests ran under strace (%d failed on their own: %s); "
              "%d connects seen" % (len(ran), len(failed), " ".join(failed) or "none", seen))
        if bad:
            print("connects to other places than 127.0.0.1 or a Unix socket:")
            for line in bad[:50]:
                print("  " + line)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
