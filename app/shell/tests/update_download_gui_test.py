#!/usr/bin/python3
"""The update's progress sheet in a real X server, read through AT-SPI,
with the window layer's pictures, following a real download from the local
https server (update_server.py) on the screen probe's main window.

- With the server's length the sheet shows how much of it has come, the
  bar and an enabled Cancel, and Install disabled; Cancel ends the download
  with `cancel` and the sheet goes.
- Without a length only the bytes so far are shown (no "of"); once done the
  sheet offers Install, whose button answers, and Escape ends it with 0.
- A 404 page ends in an error and the sheet goes.
"""
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402
import update_server  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
APP = os.path.basename(PROBE or "")
SCREEN = "VUUpdateProgressController"
TITLE = "Software Update"
SIZE = 300000


class ProgressSheetTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="update-download-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        for d in ("run", "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        files = os.path.join(self.root, "server", "files")
        os.makedirs(files)
        with open(os.path.join(files, "pkg"), "wb") as f:
            f.write(os.urandom(SIZE))
        self.server = update_server.start(os.path.join(self.root, "server"), trust=self.mac)
        self.addCleanup(self.server.stop)
        self.program = None

    def start(self, path):
        env = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots,
               "ORV_URL_ALLOW_HOSTS": "127.0.0.1"}
        program = guitest.Program(PROBE, [SCREEN, json.dumps({"link": self.server.url(path)})],
                                  env)
        self.addCleanup(self.check_output, program)
        self.addCleanup(program.stop)
        self.program = program
        self.assertIsNotNone(program.wait_line("ready"), program.lines)
        return program

    def line(self, prefix, timeout=20.0):
        """The first line starting with prefix, also one already read."""
        for seen in self.program.lines:
            if seen.startswith(prefix):
                return seen
        return self.program.wait_line(prefix, timeout)

    def check_output(self, program):
        bad = [line for line in program.lines
               if "Sanitizer" in line or "runtime error" in line or line == "no sheet"]
        self.assertEqual(bad, [], "\n".join(program.lines))

    def dialog(self):
        app = atspi_tree.find_app(APP)
        if app is None:
            return None
        return atspi_tree.find(atspi_tree.windows(app), "dialog", TITLE)

    def wait_for(self, what, predicate, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = predicate()
            except Exception:  # the bus may be between answers
                value = None
            if value:
                return value
            time.sleep(0.3)
        self.fail("never: %s; output %s" % (what, self.program.lines if self.program else ""))

    def labels(self, dialog):
        out = []

        def walk(node):
            if node["role"] == "label" and "showing" in node["states"]:
                out.append(node["name"])
            for child in node["children"]:
                walk(child)
        walk(dialog)
        return out

    def button(self, dialog, name):
        node = atspi_tree.find([dialog], "push button", name)
        self.assertIsNotNone(node, json.dumps(dialog, indent=1))
        return node

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)

    def newest_picture(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            for name in sorted(os.listdir(self.shots), reverse=True):
                if name.endswith(".json"):
                    with open(os.path.join(self.shots, name)) as f:
                        record = json.load(f)
                    png = os.path.join(self.shots, name[:-5] + ".png")
                    if record["title"] == TITLE and os.path.exists(png):
                        return png
            time.sleep(0.3)
        self.fail("no picture of the sheet: %s" % os.listdir(self.shots))

    def test_length_shown_and_cancel_ends_the_download(self):
        program = self.start("/hold/pkg")
        # The server holds all but the first 64 KiB back.
        dialog = self.wait_for("the sheet with the server's length", lambda: (
            lambda d: d if d and any(re.fullmatch(r"\d+ kB of 300 kB", t)
                                     for t in self.labels(d)) else None)(self.dialog()))
        self.assertEqual(dialog["description"], SCREEN)
        self.assertIn("Downloading the update\u2026", self.labels(dialog))
        self.assertIsNotNone(atspi_tree.find([dialog], "progress bar", "Progress"))
        self.assertIn("enabled", self.button(dialog, "Cancel")["states"])
        self.assertNotIn("enabled", self.button(dialog, "Install")["states"])
        png = self.newest_picture()
        self.assertGreater(guitest.image_stat(png, "standard_deviation"), 0.01, png)
        self.assertEqual(guitest.text_cuts(self.shots), [])

        self.click(self.button(dialog, "Cancel"))
        self.assertEqual(self.line("result:", 20), "result: cancel", program.lines)
        self.assertIsNotNone(self.line("ended:", 10), program.lines)
        program.wait_line("none", 1)
        self.assertEqual(len([t for t in program.lines if t.startswith("result:")]), 1,
                         program.lines)
        self.wait_for("the sheet gone", lambda: self.dialog() is None)

    def test_without_length_then_install_and_escape(self):
        program = self.start("/nolength/pkg")
        self.assertEqual(self.line("result:", 30), "result: success", program.lines)
        dialog = self.wait_for("the finished sheet", lambda: (
            lambda d: d if d and "300 kB" in self.labels(d) else None)(self.dialog()))
        self.assertFalse([t for t in self.labels(dialog) if " of " in t], self.labels(dialog))
        install = self.button(dialog, "Install")
        self.wait_for("Install enabled", lambda: "enabled" in self.button(
            self.dialog(), "Install")["states"])
        self.click(install)
        self.assertEqual(self.line("install", 10), "install", program.lines)
        wid = guitest.window_id(TITLE)
        self.assertIsNotNone(wid)
        guitest.focus(wid)
        guitest.key("Escape")
        self.assertEqual(self.line("ended:", 10), "ended: 0", program.lines)
        self.wait_for("the sheet gone", lambda: self.dialog() is None)

    def test_error_page_ends_the_sheet(self):
        program = self.start("/files/missing")
        self.assertEqual(self.line("result:", 30), "result: error -1011", program.lines)
        self.assertIsNotNone(self.line("ended:", 10), program.lines)
        requests = [r["path"] for r in self.server.requests()]
        self.assertEqual(requests, ["/files/missing"])


if __name__ == "__main__":
    unittest.main()
