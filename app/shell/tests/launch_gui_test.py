#!/usr/bin/python3
"""LarkspanX's start and quit through the whole program (the test bundle,
with the fake helper), each test on a simulated Mac of its own, read through
AT-SPI and driven by xdotool.

Launch table: a second instance logs its line and exits, the first
untouched; the maker's disk-manager helper running gives the warning sheet
and "ORV detected: ..." on standard output, its dismissal quits and the
helper is never attached; translated on Apple silicon names the chip;
macOS 10.11 and 27.0 are refused with their texts, 10.12, 11.0, 26.4 and an
unknown version go on to attach.

Quitting: Ctrl+Q while a resize runs (helper state 2) shows the no-quitting
sheet and the application stays; once it is idle again Ctrl+Q sends 109 to
the helper and the process exits.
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
import pyatspi  # noqa: E402

PROGRAM = os.environ.get("larkspanx_test")
BUILD = os.environ.get("ORV_BUILD")
SIMMAC_TOOL = os.environ.get("simmac_tool")
IDENTIFIER = "com.veridan-software.larkspanx"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
INSTANCE_LINE = "Another instance of Veridan Larkspan is running."
MINIMUM = "Minimum required macOS version is 10.12."
MAXIMUM = "Maximum required macOS version is 26."
UNSUPPORTED = "Unsupported macOS version."
NOT_SUPPORTED = "Your device is not supported."
NO_QUITTING_TITLE = "Resizing is in progress"
NO_QUITTING_TEXT = "The application cannot quit during a resize."
NO_QUITTING_WAIT = "Please wait until the resize is finished."


def all_nodes(node):
    yield node
    for child in node["children"]:
        yield from all_nodes(child)


def texts(trees):
    """Every name and description the trees show."""
    out = []
    for tree in trees:
        for node in all_nodes(tree):
            if "showing" in node["states"]:
                out.extend(t for t in (node["name"], node["description"]) if t)
    return out


class LaunchTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROGRAM and os.path.exists(PROGRAM), "no program: %r" % PROGRAM)
        self.root = tempfile.mkdtemp(prefix="launch-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))
        self.program = None
        self.others = []

    # The machine.

    def machine(self, version="13.6.9", plist_version="same", translated=None, brand=None,
                running=(), script=None, agreed=True, theme=None):
        """system.json with `version`, and SystemVersion.plist with its
        ProductVersion ("same": the version; None: no plist)."""
        system = {"os": {"name": "macOS", "version": version, "build": "22G830"},
                  "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}
        if translated is not None:
            system["translated"] = translated
        if brand is not None:
            system["cpu_brand"] = brand
        self.write("system.json", json.dumps(system))
        if plist_version == "same":
            plist_version = version
        if plist_version is not None:
            self.write("root/System/Library/CoreServices/SystemVersion.plist",
                       plistlib.dumps({"ProductName": "macOS", "ProductVersion": plist_version}))
        self.write("run/apps.json", json.dumps(
            {"running": [{"bundle": b, "pid": p} for b, p in running], "terminated": []}))
        self.write("run/authorization.json", json.dumps({"answer": "allow"}))
        if script is not None:
            self.write("run/fake-helper.json", json.dumps(script))
        if agreed:
            defaults = {"AgreementAccepted": True, "ShowIntro": False}
            if theme:
                defaults["AppTheme"] = theme
            self.write("root/Users/admin/Library/Preferences/%s.plist" % IDENTIFIER,
                       plistlib.dumps(defaults))

    def write(self, relative, content):
        path = os.path.join(self.mac, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)

    def read_run(self, name):
        try:
            with open(os.path.join(self.mac, "run", name)) as f:
                return f.read()
        except OSError:
            return ""

    def system_log(self):
        return [line.split(": ", 1)[1] for line in self.read_run("system.log").splitlines()
                if ": " in line]

    def helper_requests(self):
        return [line.split(" ", 1)[0] for line in self.read_run("fake-helper.log").splitlines()]

    def environment(self):
        env = {"SIMMAC_ROOT": self.mac}
        if BUILD:
            env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
        return env

    def stop_service(self, mac):
        """The installer service of that machine ends, and the helper it
        started with it."""
        if SIMMAC_TOOL and os.path.exists(os.path.join(mac, "root", DAEMON.lstrip("/"))):
            env = dict(os.environ, SIMMAC_TOOL="/bin/launchctl", SIMMAC_ROOT=mac)
            if BUILD:
                env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
            subprocess.run([SIMMAC_TOOL, "bootout", "system", DAEMON], env=env,
                           capture_output=True, timeout=30)

    # The program.

    def start(self, shots=None):
        env = self.environment()
        if shots:
            env["APPKIT_INSPECT"] = shots
        self.program = guitest.Program(PROGRAM, [], env)
        self.addCleanup(self.stop_service, self.mac)
        self.addCleanup(self.program.stop)
        return self.program

    def app(self, timeout=30.0):
        pid = self.program.proc.pid
        deadline = time.time() + timeout
        while time.time() < deadline:
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(i)
                try:
                    if candidate is not None and candidate.get_process_id() == pid:
                        return candidate
                except Exception:  # a client that went away meanwhile
                    continue
            time.sleep(0.1)
        self.fail("LarkspanX (pid %d) is not on the accessibility bus: %s" %
                  (pid, self.program.lines))

    def trees(self):
        try:
            return atspi_tree.windows(self.app(5))
        except Exception:
            return []

    def wait_texts(self, wanted, timeout=30.0):
        """Waits until every text of `wanted` shows; answers the trees."""
        deadline = time.time() + timeout
        trees = []
        while time.time() < deadline:
            trees = self.trees()
            shown = texts(trees)
            if all(any(w in t for t in shown) for w in wanted):
                return trees
            time.sleep(0.2)
        self.fail("%r never showed; showing: %r; output: %r" %
                  (wanted, texts(trees), self.program.lines))

    def wait_gone(self, text, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not any(text in t for t in texts(self.trees())):
                return
            time.sleep(0.2)
        self.fail("%r still shows" % text)

    def window(self):
        """The main window's X id: the widest visible window of the program."""
        deadline = time.time() + 20
        while time.time() < deadline:
            best = None
            for wid in guitest.xdotool("search", "--onlyvisible", "--pid",
                                       self.program.proc.pid).split():
                geometry = dict(line.split("=") for line in guitest.xdotool(
                    "getwindowgeometry", "--shell", wid).splitlines() if "=" in line)
                width = int(geometry.get("WIDTH", 0))
                if best is None or width > best[0]:
                    best = (width, wid)
            if best is not None and best[0] > 100:
                return best[1]
            time.sleep(0.2)
        self.fail("no window of LarkspanX (pid %d)" % self.program.proc.pid)

    def press(self, *keys):
        wid = self.window()
        guitest.focus(wid)
        guitest.key(*keys)

    def press_in_sheet(self, *keys):
        """Keys to the sheet on the main window (its own X window)."""
        main = self.window()
        deadline = time.time() + 20
        while time.time() < deadline:
            sheets = [w for w in guitest.xdotool("search", "--onlyvisible", "--pid",
                                                 self.program.proc.pid).split() if w != main]
            if sheets:
                guitest.focus(sheets[0])
                guitest.key(*keys)
                return
            time.sleep(0.2)
        self.fail("no sheet on the main window: %r" % texts(self.trees()))

    def exits(self, timeout=20.0):
        """Waits for the program's end; it must end cleanly."""
        status = self.program.wait(timeout)
        self.assertIsNotNone(status, "LarkspanX did not exit: %r" % self.program.lines)
        self.program.wait_line("\0", timeout=0.5)
        self.assertEqual(status, 0, "LarkspanX ended with %s: %s" %
                         (status, "\n".join(self.program.lines)))
        return status

    def assert_running(self, seconds=1.5):
        time.sleep(seconds)
        self.assertIsNone(self.program.proc.poll(), "LarkspanX exited: %r" % self.program.lines)

    def assert_never_attached(self):
        self.assertEqual(self.read_run("fake-helper.log"), "")
        self.assertNotIn("started helper pid", self.read_run("installer.log"))

    def wait_attached(self, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "100" in self.helper_requests():
                return
            time.sleep(0.1)
        self.fail("the helper was never attached: %r; installer: %r" %
                  (self.program.lines, self.read_run("installer.log")))

    # Launch table.

    def test_second_instance_logs_and_exits_leaving_the_first(self):
        first = subprocess.Popen(["sleep", "60"])
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        self.machine(running=[(IDENTIFIER, first.pid)])
        self.start()
        self.assertEqual(self.exits(), 0)
        self.assertIn(INSTANCE_LINE, self.system_log())
        apps = json.loads(self.read_run("apps.json"))
        self.assertIn({"bundle": IDENTIFIER, "pid": first.pid}, apps["running"])
        self.assertIsNone(first.poll())
        self.assert_never_attached()

    def test_a_copy_that_crashed_is_no_instance(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        self.machine(running=[(IDENTIFIER, gone.pid)])
        self.start()
        self.wait_attached()
        self.assertNotIn(INSTANCE_LINE, self.system_log())

    def test_disk_manager_helper_warns_and_quits_without_attaching(self):
        self.machine(running=[("com.veridan-software.sorn.helper", 4242)])
        self.start()
        line = self.program.wait_line("ORV detected: ")
        self.assertEqual(line, "ORV detected: com.veridan-software.sorn.helper", self.program.lines)
        self.window()
        self.assert_running()
        self.assert_never_attached()
        trees = self.wait_texts(["Quit"])
        self.assertIsNotNone(atspi_tree.find(trees, role="push button", name="Quit"), texts(trees))
        self.press_in_sheet("Return")
        self.assertEqual(self.exits(), 0)
        self.assert_never_attached()

    def test_disk_manager_itself_is_named_first(self):
        self.machine(running=[("com.veridan-software.sorn.helper", 4243),
                              ("com.veridan-software.sorn", 4242)])
        self.start()
        line = self.program.wait_line("ORV detected: ")
        self.assertEqual(line, "ORV detected: com.veridan-software.sorn", self.program.lines)

    def test_translated_on_apple_silicon_names_the_chip(self):
        for brand, chip in [("Apple M2 Max", "M2"),
                            ("VirtualApple @ 2.50GHz processor", "VirtualApple @ 2.50GHz processor")]:
            with self.subTest(brand=brand):
                self.setUp()
                self.machine(version="14.4", translated=True, brand=brand)
                self.start()
                trees = self.wait_texts([NOT_SUPPORTED, "with %s chip (Apple silicon)" % chip,
                                         "Close LarkSpan"])
                self.assertNotIn("PRODUCT_NAME", " ".join(texts(trees)))
                self.assert_never_attached()
                self.press_in_sheet("Return")
                self.assertEqual(self.exits(), 0)
                self.assert_never_attached()

    def test_translation_is_not_asked_before_macos_11(self):
        # The system answers "translated" (its own version is 14.4), but the
        # running system's version file says 10.15: no Apple-silicon check.
        self.machine(version="14.4", plist_version="10.15.7", translated=True,
                     brand="Apple M1")
        self.start()
        self.wait_attached()
        self.assertFalse([t for t in texts(self.trees()) if NOT_SUPPORTED in t])

    def test_versions_refused(self):
        for version, text in [("10.11.6", MINIMUM), ("27.0", MAXIMUM), ("Sequoia", MINIMUM)]:
            with self.subTest(version=version):
                self.setUp()
                self.machine(version="14.4", plist_version=version)
                self.start()
                self.wait_texts([UNSUPPORTED, text])
                self.assert_running(0.5)
                self.assert_never_attached()
                self.press_in_sheet("Return")
                self.assertEqual(self.exits(), 0)
                self.assert_never_attached()

    def test_versions_that_pass_attach(self):
        for version in ["10.12", "11.0", "26.4", None]:
            with self.subTest(version=version):
                self.setUp()
                self.machine(version="14.4", plist_version=version)
                self.start()
                self.wait_attached()
                shown = texts(self.trees())
                self.assertFalse([t for t in shown if UNSUPPORTED in t], shown)

    # Quitting.

    def resize_until_busy(self, theme=None, shots=None):
        """Resize screen, the Resize button, and the helper busy with it."""
        self.machine(script={"on": {"101": [{"state": 2}, {"progress": 10}]}}, theme=theme)
        self.start(shots)
        self.wait_attached()
        resize = None
        deadline = time.time() + 20
        while resize is None and time.time() < deadline:
            resize = atspi_tree.find(self.trees(), role="push button", name="Resize")
            time.sleep(0.2)
        self.assertIsNotNone(resize, texts(self.trees()))
        x, y, w, h = resize["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2, "click", "1")
        # Confirmed on its sheet.
        self.press_in_sheet("Return")
        deadline = time.time() + 20
        while "101" not in self.helper_requests() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("101", self.helper_requests(), texts(self.trees()))
        self.wait_texts(["Resizing Volumes"])

    def test_ctrl_q_during_a_resize_shows_the_sheet_and_stays(self):
        means = {}
        for theme in ["Light", "Dark"]:
            with self.subTest(theme=theme):
                self.setUp()
                shots = os.path.join(self.root, "shots")
                self.resize_until_busy(theme, shots)
                self.press("ctrl+q")
                trees = self.wait_texts([NO_QUITTING_TITLE, NO_QUITTING_TEXT])
                self.assertEqual(atspi_tree.check_expected(trees, {"windows": [{
                    "name": "Resizing in progress",
                    "elements": [{"name": NO_QUITTING_TITLE}, {"name": NO_QUITTING_TEXT},
                                 {"name": NO_QUITTING_WAIT},
                                 {"role": "push button", "name": "OK"}]}]}), [])
                for tree in trees:
                    self.assertEqual(atspi_tree.check(tree), [])
                self.assert_running()
                self.assertNotIn("109", self.helper_requests())
                sheets = [p for p in guitest.wait_files(shots, 1)
                          if guitest.image_stat(p, "w") == 420 and guitest.image_stat(p, "h") == 170]
                self.assertTrue(sheets, "no picture of the sheet in %s" % os.listdir(shots))
                self.assertEqual(guitest.text_cuts(shots), [])
                self.assertGreater(guitest.image_stat(sheets[-1], "standard_deviation"), 0.02)
                means[theme] = guitest.image_stat(sheets[-1], "mean")
                # The sheet ends with its button; a second Ctrl+Q asks again.
                self.press_in_sheet("Return")
                self.wait_gone(NO_QUITTING_TITLE)
                self.press("ctrl+q")
                self.wait_texts([NO_QUITTING_TITLE])
                self.assert_running()
                self.assertNotIn("109", self.helper_requests())
        if len(means) == 2:
            self.assertGreater(means["Light"], means["Dark"] + 0.2, means)

    def test_ctrl_q_when_idle_sends_109_and_exits(self):
        self.machine()
        self.start()
        self.wait_attached()
        self.wait_texts(["Resize"])
        # The application menu's other key: Ctrl+, opens the preferences.
        self.press("ctrl+comma")
        self.assertTrue(guitest.window_id("Preferences", timeout=10), texts(self.trees()))
        self.assertNotIn("109", self.helper_requests())
        self.press("ctrl+q")
        self.assertEqual(self.exits(), 0)
        self.assertIn("109", self.helper_requests())


if __name__ == "__main__":
    unittest.main()
