#!/usr/bin/python3
"""The save-logs sheet through the whole program (the test bundle, with the
fake helper) and the about window through the screen probe, each test on a
simulated Mac of its own, read through AT-SPI and driven by xdotool.

Save logs: Ctrl+Shift+L opens the sheet, Return its save panel, whose file
name is typed by keyboard; the archive lands at that path and passes
`tar tzf`, the Finder is asked to show it and the sheet goes. A link
planted at the path is replaced and its target left alone. A refusal of
the helper shows "Unable to create a log file!" with the sheet staying; a
second save clears the message and succeeds.

About: the version and copyright lines of the bundle; inside the macOS
installer environment no web link and no support link.
"""
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROGRAM = os.environ.get("larkspanx_test")
PROBE = os.environ.get("app_screen_probe")
BUILD = os.environ.get("ORV_BUILD")
SIMMAC_TOOL = os.environ.get("simmac_tool")
IDENTIFIER = "com.veridan-software.larkspanx"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
SHEET_TITLE = "Save the diagnostic logs"
REFUSED = "Unable to create a log file!"
COPYRIGHT = "Copyright \u00a9 2027 Veridan Software. All rights reserved."


def all_nodes(node):
    yield node
    for child in node["children"]:
        yield from all_nodes(child)


def texts(trees):
    out = []
    for tree in trees:
        for node in all_nodes(tree):
            if "showing" in node["states"]:
                out.extend(t for t in (node["name"], node["description"]) if t)
    return out


class LogWindowsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="logs-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))
        self.desktop = os.path.join(self.mac, "root/Users/admin/Desktop")
        os.makedirs(self.desktop)
        system = {"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
                  "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}
        self.write("system.json", json.dumps(system))
        self.write("root/System/Library/CoreServices/SystemVersion.plist",
                   plistlib.dumps({"ProductName": "macOS", "ProductVersion": "13.6.9"}))
        self.write("run/apps.json", json.dumps({"running": [], "terminated": []}))
        self.write("run/authorization.json", json.dumps({"answer": "allow"}))
        self.write("root/Users/admin/Library/Preferences/%s.plist" % IDENTIFIER,
                   plistlib.dumps({"AgreementAccepted": True, "ShowIntro": False}))
        self.script({})
        self.program = None

    # The machine.

    def write(self, relative, content):
        path = os.path.join(self.mac, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        os.rename(path + ".new", path)

    def script(self, codes):
        self.write("run/fake-helper.json", json.dumps({"codes": codes}))

    def read_run(self, name):
        try:
            with open(os.path.join(self.mac, "run", name)) as f:
                return f.read()
        except OSError:
            return ""

    def requests(self, wanted):
        return [line for line in self.read_run("fake-helper.log").splitlines()
                if line.split(" ", 1)[0] == wanted]

    def environment(self):
        env = {"SIMMAC_ROOT": self.mac}
        if BUILD:
            env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
        return env

    def stop_service(self):
        if SIMMAC_TOOL and os.path.exists(os.path.join(self.mac, "root", DAEMON.lstrip("/"))):
            env = dict(os.environ, SIMMAC_TOOL="/bin/launchctl", SIMMAC_ROOT=self.mac)
            if BUILD:
                env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
            subprocess.run([SIMMAC_TOOL, "bootout", "system", DAEMON], env=env,
                           capture_output=True, timeout=30)

    # The program.

    def start(self, path, args=(), env=None):
        full = self.environment()
        full.update(env or {})
        self.program = guitest.Program(path, list(args), full)
        self.addCleanup(self.stop_service)
        self.addCleanup(self.program.stop)
        return self.program

    def trees(self):
        app = self.app()
        try:
            return atspi_tree.windows(app) if app is not None else []
        except Exception:
            return []

    def app(self):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(i)
            try:
                if candidate is not None and candidate.get_process_id() == self.program.proc.pid:
                    return candidate
            except Exception:
                continue
        return None

    def wait_texts(self, wanted, timeout=30.0):
        deadline = time.time() + timeout
        trees = []
        while time.time() < deadline:
            trees = self.trees()
            shown = texts(trees)
            if all(any(w in t for t in shown) for w in wanted):
                return trees
            time.sleep(0.2)
        self.fail("%r never showed; showing: %r; output: %r" %
                  (wanted, texts(trees), self.program.lines[-20:]))

    def wait_gone(self, text, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not any(text in t for t in texts(self.trees())):
                return
            time.sleep(0.2)
        self.fail("%r still shows" % text)

    def eventually(self, predicate, what, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        self.fail("not within %.0f s: %s; output: %r" % (timeout, what, self.program.lines[-20:]))

    def windows(self):
        return guitest.xdotool("search", "--onlyvisible", "--pid",
                               self.program.proc.pid).split()

    def newest_window(self, besides, timeout=20.0):
        """A visible window of the program that is none of `besides`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            others = [w for w in self.windows() if w not in besides]
            if others:
                return others[-1]
            time.sleep(0.2)
        self.fail("no new window besides %r: %r" % (besides, texts(self.trees())))

    def wait_attached(self, timeout=30.0):
        self.eventually(lambda: self.requests("100"), "the helper attached", timeout)

    # Save logs.

    def open_sheet(self):
        """The sheet on the main window; answers (main, sheet) X windows."""
        self.wait_texts(["Resize"])
        main = self.newest_window([])
        guitest.focus(main)
        guitest.key("ctrl+shift+l")
        self.wait_texts([SHEET_TITLE])
        sheet = self.newest_window([main])
        return main, sheet

    def click(self, role, name):
        node = atspi_tree.find(self.trees(), role, name)
        self.assertIsNotNone(node, "no %s %r: %r" % (role, name, texts(self.trees())))
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)

    def save_as(self, main, sheet, name, replace=False):
        """Return on the sheet opens the panel; the path is typed into its
        name field, replacing the proposed one. A file there is replaced
        when the panel asks."""
        guitest.focus(sheet)
        guitest.key("Return")
        panel = self.newest_window([main, sheet])
        guitest.focus(panel)
        time.sleep(0.5)
        guitest.key("ctrl+a")
        guitest.xdotool("type", "--delay", "20", os.path.join(self.desktop, name))
        guitest.key("Return")
        if replace:
            self.wait_texts(["already exists"])
            self.click("push button", "Yes")

    def assert_archive(self, path):
        self.assertTrue(os.path.isfile(path) and not os.path.islink(path), path)
        listing = subprocess.run(["tar", "tzf", path], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("fake-helper.log", listing.stdout.split())

    def test_the_archive_lands_where_typed_over_a_planted_link(self):
        self.start(PROGRAM)
        self.wait_attached()
        # Someone planted a link where the user will save.
        precious = os.path.join(self.root, "precious")
        with open(precious, "w") as f:
            f.write("keep me")
        target = os.path.join(self.desktop, "support.tar.gz")
        os.symlink(precious, target)
        main, sheet = self.open_sheet()
        # The proposed name carries the date, the panel starts on the Desktop.
        self.save_as(main, sheet, "support.tar.gz", replace=True)
        self.eventually(lambda: "reveal /Users/admin/Desktop/support.tar.gz" in
                        self.read_run("workspace.log"), "the Finder shows the archive")
        self.assert_archive(target)
        with open(precious) as f:
            self.assertEqual(f.read(), "keep me")
        self.wait_gone(SHEET_TITLE)
        # The helper wrote into a private folder beside it, which is gone.
        sent = self.requests("105")
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].split(" ", 2)[2].startswith(
            "/Users/admin/Desktop/.larkspan-logs."), sent)
        self.assertEqual(sorted(os.listdir(self.desktop)), ["support.tar.gz"])

    def test_a_refusal_shows_the_message_and_a_second_save_clears_it(self):
        self.script({"105": 0xC000 | 13})
        self.start(PROGRAM)
        self.wait_attached()
        main, sheet = self.open_sheet()
        self.save_as(main, sheet, "refused.tar.gz")
        self.wait_texts([REFUSED])
        self.assertFalse(os.path.exists(os.path.join(self.desktop, "refused.tar.gz")))
        self.assertEqual(sorted(os.listdir(self.desktop)), [])
        self.assertIn(SHEET_TITLE, " ".join(texts(self.trees())))
        # The helper takes it now: the message goes, the archive comes.
        self.script({})
        self.save_as(main, sheet, "second.tar.gz")
        self.wait_gone(REFUSED)
        self.eventually(lambda: os.path.exists(os.path.join(self.desktop, "second.tar.gz")),
                        "the second archive")
        self.assert_archive(os.path.join(self.desktop, "second.tar.gz"))
        self.wait_gone(SHEET_TITLE)

    def test_contact_support_opens_support_and_ends_the_sheet(self):
        self.start(PROGRAM)
        self.wait_attached()
        self.open_sheet()
        self.click("push button", "Contact Support")
        # Signed out (no user-center service here): the support mail.
        self.eventually(lambda: "open-url mailto:support@veridan-software.com?subject=" in
                        self.read_run("workspace.log"), "the support mail")
        self.wait_gone(SHEET_TITLE)
        self.assertEqual(self.requests("105"), [])

    # About.

    def about(self, installer):
        env = {"__OSINSTALL_ENVIRONMENT": "1"} if installer else {}
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        env["APPKIT_INSPECT"] = self.shots
        self.start(PROBE, ["AboutWindowController", "{}"], env)
        self.assertIsNotNone(self.program.wait_line("ready"), self.program.lines)
        return self.wait_texts(["Version: ", COPYRIGHT])

    def test_about_shows_the_version_copyright_and_links(self):
        trees = self.about(installer=False)
        shown = texts(trees)
        self.assertIn("Version: 1.0", shown)
        # Drawn whole: no line of the window is cut.
        self.assertTrue(guitest.wait_files(self.shots, 2))
        self.assertEqual([c for c in guitest.text_cuts(self.shots) if "About" in c], [])
        for link in ["Privacy Policy", "Web Page", "Contact Support"]:
            node = atspi_tree.find(trees, "push button", link)
            self.assertIsNotNone(node, shown)
            self.assertIn("showing", node["states"])
        # The privacy link opens the localized address.
        node = atspi_tree.find(trees, "push button", "Privacy Policy")
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        self.eventually(lambda: "open-url https://www.veridan-software.com/privacy" in
                        self.read_run("workspace.log"), "the privacy page")

    def test_about_inside_the_installer_offers_no_links(self):
        trees = self.about(installer=True)
        shown = texts(trees)
        self.assertIn("Version: 1.0", shown)
        for link in ["Privacy Policy", "Web Page", "Contact Support"]:
            self.assertNotIn(link, shown)


if __name__ == "__main__":
    unittest.main()
