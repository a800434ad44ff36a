"""Helpers for the tests that drive programs of the window layer in a real
X server: start a program and read its output lines, find and focus its X
windows, send keys through xdotool, and measure screenshots with ImageMagick.
"""
import os
import queue
import signal
import subprocess
import threading
import time


class Program:
    def __init__(self, path, args=(), env=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([path] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=full_env, text=True, bufsize=1)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, prefix, timeout=20.0):
        """The first new line starting with prefix, or None by the timeout."""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                return None
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self._queue.put(None)
                return None
            self.lines.append(line)
            if line.startswith(prefix):
                return line

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Drain what is left for the report.
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        self._reader.join(timeout=5)
        self.proc.stdout.close()


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def window_id(title, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        if out:
            return out.split()[-1]
        time.sleep(0.2)
    return None


def focus(wid):
    xdotool("windowfocus", "--sync", wid)
    time.sleep(0.2)


def key(*names):
    for name in names:
        xdotool("key", "--clearmodifiers", name)
        time.sleep(0.15)


def image_stat(png, expr):
    out = subprocess.run(["identify", "-format", "%%[fx:%s]" % expr, png], capture_output=True,
                         text=True, timeout=30)
    return float(out.stdout.strip())


def text_cuts(folder):
    """The cut texts of the newest inspection record of each window title."""
    import json
    newest = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                record = json.load(f)
            newest[record["title"]] = record
    return ["%s: %r (%s) needs %dx%d in %dx%d" % (title, t["name"], t["description"],
                                                 t["textWidth"], t["textHeight"], t["width"],
                                                 t["height"])
            for title, record in sorted(newest.items()) for t in record["texts"] if t["cut"]]


def wait_files(folder, count, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
        if len(names) >= count:
            # A file being written is complete once its size settles.
            time.sleep(0.3)
            return [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                    if n.endswith(".png")]
        time.sleep(0.2)
    return []
