#!/usr/bin/python3
"""An update end to end: scripts/app with the LarkspanX bundle of the real
helper on a fresh sample Mac, the user-center stand-in offering an update
whose package a local https server (update_server.py) serves, driven
through AT-SPI.

The offer comes from the daily check: the test moves the program's clock
(ORV_TEST_CLOCK_FILE) a day on once the window is idle on the Resize
screen.

- First the refusals, one offer a day: a package with one byte flipped and
  one signed by another identity (a CA the program does not carry) are
  downloaded to the "ready to install" sheet and refused at Install; a
  404 page, a cut transfer and an http link fail as downloads. Each shows
  its failure, every file of the installed bundle keeps its SHA-256 and
  PatchRunner never runs. The update window shows the offered and the
  running version.
- Then the package make-update-package made of the bundle, as 9.1.0:
  Install hands it to PatchRunner, which gets exactly the package's path
  (in the private folder made for it, which PatchRunner checks), the bundle's CFBundleVersion becomes 9.1.0
  (plistutil), the helper hears the application's close (109) and the
  script ends with 0.
- The usage events of both offers.
"""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_app_gui_test as base  # noqa: E402
import update_server  # noqa: E402

OFFERED = "9.1.0"
READY = "A new version of Veridan Larkspan is ready to install!"
EVENTS = "root/Users/%s/Library/Application Support/com.veridan-software.larkspanx/events.jsonl"


def tree_hashes(folder):
    """Every entry below the folder: a file's SHA-256, a link's target."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                out[rel] = "link " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "dir"
    return out


class UpdateRunTest(base.AppRunTest):
    # The base's own tests are not this file's.
    test_first_and_second_run = None
    test_changed_copy_is_refused = None

    def setUp(self):
        super().setUp()
        self.clock = os.path.join(self.root, "clock")
        with open(self.clock, "w") as f:
            f.write("0")
        self.offset = 0
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.stop()

    def advance_a_day(self):
        self.offset += 86400 + 60
        with open(self.clock, "w") as f:
            f.write(str(self.offset))

    def offer(self, link):
        with open(self.path("run/usercenter.json"), "w") as f:
            json.dump({"signed_in": False,
                       "update": {"version": OFFERED, "banner": "<h1>LarkspanX %s</h1>" % OFFERED,
                                  "link": link}}, f)

    def names(self):
        return [n["name"] for t in self.trees() for n in base.all_nodes(t) if base.showing(n)]

    def wait_name(self, name, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if name in self.names():
                return
            time.sleep(0.2)
        self.fail("%r never showed: %s\n%s" % (name, self.names(), self.logs()))

    def accessible(self, role, name):
        """The live accessible object, for its action."""
        def walk(acc, depth=0):
            if acc is None or depth > 40:
                return None
            try:
                if acc.getRoleName() == role and acc.name == name:
                    return acc
                for i in range(acc.childCount):
                    found = walk(acc.getChildAtIndex(i), depth + 1)
                    if found is not None:
                        return found
            except Exception:  # a node that went away meanwhile
                return None
            return None
        return walk(self.app(5))

    def click(self, name, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            button = self.accessible("push button", name)
            if button is not None:
                action = button.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) in ("press", "click", "Press"):
                        action.doAction(i)
                        return
                action.doAction(0)
                return
            time.sleep(0.2)
        self.fail("no button %r: %s" % (name, self.names()))

    def events(self):
        users = os.listdir(self.path("root/Users"))
        for user in users:
            path = self.path(EVENTS % user)
            if os.path.exists(path):
                with open(path) as f:
                    return [json.loads(line) for line in f if line.strip()]
        return []

    def test_refused_then_installed(self):
        subprocess.run(["/bin/bash", os.path.join(os.path.dirname(base.SCRIPT), "make-sample-mac"),
                        "--running-from", "disk2s1", self.mac], check=True, capture_output=True,
                       timeout=180)
        with open(self.path("run/authorization.json"), "w") as f:
            f.write('{"answer": "allow"}\n')
        # The server, trusted through the machine's keychain; its packages.
        state = os.path.join(self.root, "server")
        files = os.path.join(state, "files")
        os.makedirs(files)
        good = os.path.join(files, "good")
        made = subprocess.run([os.path.join(os.path.dirname(base.SCRIPT), "make-update-package"),
                               base.BUNDLE, OFFERED, good],
                              env=dict(os.environ, ORV_BUILD=base.BUILD), capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        with open(os.path.join(files, "flipped"), "wb") as f:
            f.write(data)
        # The same content signed by another identity: a CA of its own and
        # a code-signing certificate with the maker's team under it.
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        with open(os.path.join(keys, "signer.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")
        for step in (
                ["cms", "-verify", "-binary", "-inform", "DER", "-noverify", "-in", good,
                 "-out", "payload.tar.gz"],
                ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
                 "-out", "ca.pem", "-subj", "/O=Someone Else/CN=Another CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
                 "signer.csr", "-subj", "/O=Veridan Software/OU=VRDN5W2K7Q/CN=Not the maker"],
                ["x509", "-req", "-days", "2", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey",
                 "ca.key", "-set_serial", "7", "-extfile", "signer.ext", "-out", "signer.pem"],
                ["cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-signer",
                 "signer.pem", "-inkey", "signer.key", "-in", "payload.tar.gz", "-out",
                 os.path.join(files, "stranger")]):
            done = subprocess.run(["openssl"] + step, cwd=keys, capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.server = update_server.start(state, trust=self.mac)

        os.environ["ORV_TEST_CLOCK_FILE"] = self.clock
        os.environ["ORV_URL_ALLOW_HOSTS"] = "127.0.0.1"
        os.environ["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "update_offer_run_leaks.supp")
        self.offer(self.server.url("/files/flipped"))
        self.start_script()
        self.window()
        installed = self.path(base.INSTALLED)
        self.wait_screen("agreement", timeout=60)
        self.click("Agree")
        self.wait_screen("intro")
        self.click("Continue")
        self.wait_screen("resize")
        helper = self.helper_pids()[-1]
        before = tree_hashes(installed)
        self.assertIn("Contents/Resources/PatchRunner", before)

        # Each refused, one a day: the bundle keeps every file as it was and
        # PatchRunner never runs. A failed download shows its error at once;
        # a package that downloads is refused at Install.
        http = "http://127.0.0.1:%d/files/good" % self.server.port
        refusals = [("one byte flipped", self.server.url("/files/flipped"), True),
                    ("another identity", self.server.url("/files/stranger"), True),
                    ("a 404 page", self.server.url("/files/missing"), False),
                    ("a cut transfer", self.server.url("/cut/good"), False),
                    ("an http link", http, False)]
        for name, link, downloads in refusals:
            with self.subTest(name):
                self.offer(link)
                self.advance_a_day()
                self.wait_name("Install Update")
                names = self.names()
                self.assertIn(OFFERED, names, "the offered version is shown")
                # The bundle's CFBundleVersion "1.0" is no three-part version.
                self.assertIn("0.0.0", names, "the running version is shown")
                self.click("Install Update")
                if downloads:
                    self.wait_name(READY)
                    self.click("Install")
                    self.wait_name("The downloaded update is damaged or not signed by its maker.")
                self.click("OK")
                self.assertEqual(tree_hashes(installed), before, "the bundle changed")
                self.assertFalse(os.path.exists(self.path("run/patchrunner.log")),
                                 "PatchRunner ran")
                deadline = time.time() + 10
                while time.time() < deadline and "OK" in self.names():
                    time.sleep(0.1)

        # The good one, offered by the next day's check.
        self.offer(self.server.url("/files/good"))
        self.advance_a_day()
        self.wait_name("Install Update")
        self.click("Install Update")
        self.wait_name(READY)
        self.click("Install")

        # The application ends as from its menu; PatchRunner installs.
        self.assertEqual(self.script.wait(60), 0, self.logs())
        deadline = time.time() + 60
        while time.time() < deadline and '"status"' not in self.read_run("patchrunner.log"):
            time.sleep(0.2)
        runs = [json.loads(line) for line in self.read_run("patchrunner.log").splitlines()]
        self.assertEqual(len(runs), 1, runs)
        self.assertEqual(runs[0]["status"], 0, runs)
        package = runs[0]["arguments"]
        self.assertEqual(len(package), 1, "exactly the package's path")
        self.assertEqual(os.path.basename(package[0]), "package")
        self.assertTrue(os.path.basename(os.path.dirname(package[0])).startswith("update-package-"),
                        package)
        launches = [json.loads(line.split(" ", 1)[1])
                    for line in self.read_run("workspace.log").splitlines()
                    if line.startswith("launch-application ")]
        self.assertEqual(launches, [[os.path.join(installed, "Contents/Resources/PatchRunner"),
                                     package[0]]])
        self.assertFalse(os.path.exists(package[0]), "the package is left behind")
        version = subprocess.run(["plistutil", "-i", os.path.join(installed, "Contents/Info.plist"),
                                  "-f", "xml", "-o", "-"], capture_output=True, text=True,
                                 timeout=30)
        self.assertIn("<key>CFBundleVersion</key>\n\t<string>%s</string>" % OFFERED,
                      version.stdout)
        # The helper heard the close (109) and ended on its own.
        deadline = time.time() + 10
        while time.time() < deadline and base.alive(helper):
            time.sleep(0.1)
        self.assertFalse(base.alive(helper), "the helper still runs")
        self.assertNotIn("no client: exit", self.read_run("helper.log"))

        responses = [e["properties"].get("Response") for e in self.events()
                     if e["event"] == "Update"]
        # Each offer came from the daily check; Install is no answer to log,
        # and neither ending is a cancel.
        self.assertEqual(responses[0], "Automatically", responses)
        errors = [r for r in responses if r.startswith("Download Error: ")]
        self.assertEqual(len(errors), 3, responses)
        self.assertEqual([r for r in responses if not r.startswith("Download Error: ")],
                         ["Automatically"] * (len(refusals) + 1), responses)
        self.stop_script()
        self.app_pid = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
