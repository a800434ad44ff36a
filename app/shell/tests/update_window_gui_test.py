#!/usr/bin/python3
"""The update window in a real X server, read through AT-SPI, with the
window layer's pictures.

The offered update's banner comes with a picture from a local https server
(its certificate from a CA the sample Mac trusts) that arrives late: the
sheet shows the banner's text (reached through the web view's own
accessibility), both versions and the three answers, and grows to the
picture once it is there; the picture of the window shows the page. A
banner link that opens a new window goes to the browser (the workspace's
record) and the sheet stays; Install answers install.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
APP = os.path.basename(PROBE or "")
SERVER = os.environ.get("WEBKIT_PAGE_SERVER")
LINK = "https://www.veridan-software.com/larkspanx/whats-new?from=2.0"
COLOUR = "#3080C0"  # the server's picture


class UpdateWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="update-window-")
        if not os.environ.get("UPDATE_WINDOW_KEEP"):
            self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        os.makedirs(os.path.join(self.mac, "run"))
        keychains = os.path.join(self.mac, "root/Library/Keychains")
        os.makedirs(keychains)
        self.make_certificates()
        shutil.copy(os.path.join(self.root, "ca.pem"), os.path.join(keychains, "trusted.pem"))
        portfile = os.path.join(self.root, "port")
        server = subprocess.Popen(["/usr/bin/python3", SERVER, os.path.join(self.root, "server.pem"),
                                   os.path.join(self.root, "server.key"), portfile])
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        deadline = time.time() + 20
        while not os.path.exists(portfile) and time.time() < deadline:
            time.sleep(0.05)
        with open(portfile) as f:
            self.port = int(f.read())
        self.program = None

    def make_certificates(self):
        run = lambda *args: subprocess.run(args, cwd=self.root, check=True, capture_output=True)
        with open(os.path.join(self.root, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=update-window-test-authority", "-keyout", "ca.key", "-out", "ca.pem")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")

    def start(self, banner):
        env = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots,
               "ORV_URL_ALLOW_HOSTS": "127.0.0.1"}
        program = guitest.Program(PROBE, ["VUUpdateWindowController",
                                          json.dumps({"version": "2.1.0", "banner": banner})], env)
        self.addCleanup(self.check_output, program)
        self.addCleanup(program.stop)
        self.program = program
        return program

    def check_output(self, program):
        bad = [line for line in program.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(program.lines))

    def sheet(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        for tree in atspi_tree.windows(app):
            if tree["name"] == "Software Update" and "showing" in tree["states"]:
                return tree
        return None

    def wait_for(self, what, predicate, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = predicate()
            except Exception:  # the bus may be between answers
                value = None
            if value:
                return value
            time.sleep(0.3)
        self.fail("never: %s; output %s" % (what, self.program.lines))

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def opened_urls(self):
        try:
            with open(os.path.join(self.mac, "run/workspace.log")) as f:
                return [l[len("open-url "):].rstrip("\n") for l in f if l.startswith("open-url ")]
        except FileNotFoundError:
            return []

    def share_of_colour(self, png):
        out = subprocess.run(
            ["convert", png, "-alpha", "off", "-fuzz", "3%", "-fill", "white", "-opaque", COLOUR,
             "-fill", "black", "+opaque", "white", "-colorspace", "gray", "-format", "%[fx:mean]",
             "info:"], capture_output=True, text=True, timeout=60)
        return float(out.stdout.strip() or 0)

    def test_banner_versions_late_picture_links_and_install(self):
        picture = "https://127.0.0.1:%d/image.png?w=420&h=160&delay=1500" % self.port
        banner = ('<html><body style="margin:8px"><h1>Faster resizing</h1>'
                  '<p><a href="%s" target="_blank">Release notes</a></p>'
                  '<img src="%s"></body></html>' % (LINK, picture))
        program = self.start(banner)
        self.assertIsNotNone(program.wait_line("ready", 60), program.lines)
        current = next((l for l in program.lines if l.startswith("current: ")), None) or \
            program.wait_line("current: ", 30)
        self.assertIsNotNone(current, program.lines)
        current = current[len("current: "):]

        # The texts: the banner's own through the web view, both versions,
        # the answers.
        sheet = self.wait_for("the sheet with the banner's heading", lambda: (
            lambda s: s if s and atspi_tree.find([s], "heading", "Faster resizing") else None)(
                self.sheet()))
        expected = [("label", "2.1.0"), ("label", current), ("label", "New version:"),
                    ("label", "Your version:"), ("link", "Release notes"),
                    ("push button", "Install Update"), ("push button", "Skip This Version"),
                    ("push button", "Remind Me Later")]
        for role, name in expected:
            self.assertIsNotNone(atspi_tree.find([sheet], role, name), (role, name))
        before = sheet["extents"]

        # The picture arrives late: the web view and the sheet grow to it.
        web = lambda s: atspi_tree.find([s], "filler", "Update details")
        grown = self.wait_for("the sheet grown to the picture", lambda: (
            lambda s: s if s and web(s)["extents"][3] >= 160 + 60 else None)(self.sheet()))
        self.assertEqual(grown["extents"][3] - before[3],
                         web(grown)["extents"][3] - web(sheet)["extents"][3])
        self.assertEqual(atspi_tree.check(grown), [])

        # The window's picture shows the page with the server's picture.
        program.signal(signal.SIGUSR1)
        time.sleep(1.5)
        shots = [os.path.join(self.shots, n) for n in sorted(os.listdir(self.shots))
                 if n.endswith(".png")]
        sized = [p for p in shots if guitest.image_stat(p, "h") >= grown["extents"][3] - 2 and
                 guitest.image_stat(p, "w") == grown["extents"][2]]
        self.assertTrue(sized, shots)
        self.assertGreater(self.share_of_colour(sized[-1]), 0.15, sized[-1])
        self.assertEqual(guitest.text_cuts(self.shots), [])

        # The link for a new window goes to the browser; the sheet stays.
        self.click(atspi_tree.find([grown], "link", "Release notes"))
        self.wait_for("the link opened", lambda: LINK in self.opened_urls())
        time.sleep(0.5)
        self.assertIsNotNone(self.sheet())
        self.assertFalse([l for l in program.lines if l.startswith("answer:")])

        self.click(atspi_tree.find([self.sheet()], "push button", "Install Update"))
        self.assertIsNotNone(program.wait_line("answer: ", 20), program.lines)
        self.assertEqual([l for l in program.lines if l.startswith("answer:")],
                         ["answer: install"])
        self.wait_for("the sheet gone", lambda: self.sheet() is None)


if __name__ == "__main__":
    unittest.main()
