#!/usr/bin/python3
"""The bootable-media sheets and result screens in a real X server, read
through AT-SPI, with the window layer's pictures.

- Each sheet the target screen puts up (keep or erase, erase confirmation,
  no recovery system), in both themes: its elements, a drawn picture and no
  cut text; the answer each key and button gives.
- The results of a media creation through the main window with the fake
  helper: a failure shows the helper's text, and Retry, Cancel and Support
  lead where they should; a success with the boot selection possible offers
  Restart Now (Return selects the media, message 104, and the Mac restarts)
  and Cancel (the success screen, no 104); without it only Close, to the
  success screen, whose Done goes back to resizing; a failed boot selection
  shows the success screen and opens the Startup Disk settings.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
TOOL = os.environ.get("simmac_tool")
APP = os.path.basename(PROBE or "")
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
IDLE = {"state": 1, "disks": 1}
# Signed out (no user-center service here), support is the support mail,
# the application named in its subject.
SUPPORT = "mailto:support@veridan-software.com?subject="
STARTUP_DISK = "file:///System/Library/PreferencePanes/StartupDisk.prefPane"

# The sheets: (probe screen, window title, [(role, name, description)]).
SHEETS = {
    "type": ("RecoveryTypeController", "Bootable Media", [
        ("label", "How should the bootable media be made?", None),
        ("push button", "Cancel", "footer cancelPressed:"),
        ("push button", "Erase", "footer erasePressed:"),
        ("push button", "Keep", "footer keepPressed:")]),
    "confirmation": ("RecoveryConfirmationController", "Erase Disk", [
        ("label", "All data on this disk will be erased:", None),
        ("label", "USB Flash Disk (14.3 GB)", None),
        ("push button", "No", "footer close:"),
        ("push button", "Yes", "footer yesButtonPressed:")]),
    "not-found": ("NoRecoveryFoundController", "No Recovery System", [
        ("label", "No recovery system was found", None),
        ("label", "This Mac has no macOS Recovery system.", None),
        ("push button", "OK", "footer okPressed:")]),
}


def plist(values):
    body = "".join("<key>%s</key><%s/>" % (k, "true" if v else "false")
                   for k, v in sorted(values.items()))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict>'
            '</plist>\n' % body)


class Base(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="recovery-dialogs-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        for d in ("run", "disks", "root/System/Library/CoreServices", "root/Volumes",
                  "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        self.program = None

    def start(self, screen, args, env=None):
        full = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots}
        full.update(env or {})
        program = guitest.Program(PROBE, [screen, json.dumps(args)], full)
        self.addCleanup(self.check_output, program)
        self.addCleanup(program.stop)
        self.program = program
        return program

    def check_output(self, program):
        bad = [line for line in program.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(program.lines))

    def read(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        return atspi_tree.windows(app)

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
        self.fail("never: %s; output %s" % (what, self.program.lines))

    def showing(self, role, name, trees=None):
        node = atspi_tree.find(trees if trees is not None else self.read(), role, name)
        return node if node and "showing" in node["states"] else None

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def press(self, name):
        node = self.wait_for("a showing button %r" % name,
                             lambda: self.showing("push button", name))
        self.click(node)

    def key_in(self, title, key):
        wid = guitest.window_id(title)
        self.assertIsNotNone(wid, "no window %r" % title)
        guitest.focus(wid)
        guitest.key(key)

    def check_pictures(self, titles):
        """The newest picture of each window title is drawn (not one
        colour), and no text of any window is cut."""
        newest = {}
        deadline = time.time() + 20
        while time.time() < deadline and set(newest) != set(titles):
            for name in sorted(os.listdir(self.shots)):
                if name.endswith(".json"):
                    with open(os.path.join(self.shots, name)) as f:
                        record = json.load(f)
                    png = os.path.join(self.shots, name[:-5] + ".png")
                    if record["title"] in titles and os.path.exists(png):
                        newest[record["title"]] = png
            time.sleep(0.3)
        self.assertEqual(set(newest), set(titles), os.listdir(self.shots))
        for png in newest.values():
            self.assertGreater(guitest.image_stat(png, "standard_deviation"), 0.01, png)
        self.assertEqual(guitest.text_cuts(self.shots), [])


class RecoverySheetsTest(Base):
    def sheet(self, which, theme="Light"):
        screen, title, elements = SHEETS[which]
        program = self.start(screen, {"theme": theme})
        self.assertIsNotNone(program.wait_line("ready"), program.lines)
        self.assertIsNone(program.wait_line("no sheet", 0.5), program.lines)
        trees = self.wait_for("the sheet", lambda: atspi_tree.find(
            self.read(), "dialog", title) and self.read())
        dialog = atspi_tree.find(trees, "dialog", title)
        self.assertEqual(dialog["description"], screen)
        for role, name, description in elements:
            node = atspi_tree.find([dialog], role, name, description)
            self.assertIsNotNone(node, "%s: no %s %r (%s)\n%s" % (
                which, role, name, description, json.dumps(dialog, indent=1)))
            self.assertIn("showing", node["states"], name)
        return title

    def test_each_sheet_in_both_themes(self):
        for which in SHEETS:
            for theme in ("Light", "Dark"):
                with self.subTest(sheet=which, theme=theme):
                    self.setUp()
                    try:
                        title = self.sheet(which, theme)
                        self.check_pictures([title])
                    finally:
                        self.program.stop()

    def test_keys_and_buttons_answer(self):
        cases = [("type", "key", "Return", "choice: append"),
                 ("type", "key", "Escape", "choice: cancel"),
                 ("type", "button", "Erase", "choice: erase"),
                 ("type", "button", "Cancel", "choice: cancel"),
                 ("confirmation", "key", "Escape", "confirmed: 0"),
                 ("confirmation", "button", "No", "confirmed: 0"),
                 ("confirmation", "button", "Yes", "confirmed: 1"),
                 ("not-found", "key", "Return", "ended")]
        for which, how, what, answer in cases:
            with self.subTest(sheet=which, by=what):
                self.setUp()
                try:
                    title = self.sheet(which)
                    if how == "key":
                        self.key_in(title, what)
                    else:
                        self.press(what)
                    line = self.program.wait_line(answer.split(" ")[0], 10)
                    self.assertEqual(line, answer, self.program.lines)
                    # Answered once, and the sheet is gone.
                    self.assertIsNone(self.program.wait_line(answer.split(" ")[0], 1))
                    self.assertIsNone(atspi_tree.find(self.read(), "dialog", title))
                finally:
                    self.program.stop()


class RecoveryResultsTest(Base):
    def machine(self, script, version="10.15.7"):
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump({"os": {"name": "macOS", "version": version, "build": "X"},
                       "model": "MacBookPro14,1", "sip": {"csr_active_config": 0},
                       "root_volume": "disk0s2"}, f)
        with open(os.path.join(self.mac, "root/System/Library/CoreServices/"
                               "SystemVersion.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>ProductVersion</key><string>%s</string></dict></plist>\n' % version)
        with open(os.path.join(self.mac, "root/Users/admin/Library/Preferences/"
                               "com.veridan-software.larkspanx.plist"), "w") as f:
            f.write(plist({"AgreementAccepted": True, "ShowIntro": False}))
        self.write_run("authorization.json", {"answer": "allow"})
        self.write_run("fake-helper.json", script)

    def write_run(self, name, doc):
        with open(os.path.join(self.mac, "run", name), "w") as f:
            json.dump(doc, f)

    def run_file(self, name):
        path = os.path.join(self.mac, "run", name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def requests(self, message):
        return [line.split(" ") for line in self.run_file("fake-helper.log").splitlines()
                if line.split(" ")[0] == message]

    def stop_service(self):
        env = dict(os.environ, SIMMAC_ROOT=self.mac, SIMMAC_TOOL="/bin/launchctl")
        try:
            subprocess.run([TOOL, "bootout", "system", DAEMON], env=env, capture_output=True,
                           timeout=15)
        except subprocess.TimeoutExpired:
            pass

    def operation(self, args, on, steps=(IDLE,)):
        self.machine({"after_register": list(steps), "on": on})
        clock = os.path.join(self.root, "clock")
        with open(clock, "w") as f:
            f.write("0")
        self.addCleanup(self.stop_service)
        self.start("MainWindowOperation", args, {"ORV_TEST_CLOCK_FILE": clock})

    def screen(self):
        for tree in self.read():
            if tree["description"] == "MainWindowController":
                for child in tree["children"]:
                    if child["role"] != "tool bar" and child["description"]:
                        return child["description"]
        return None

    def wait_screen(self, name, timeout=20.0):
        self.wait_for("the screen %s (now %s)" % (name, self.screen_or_none()),
                      lambda: self.screen() == name, timeout)
        return self.read()

    def screen_or_none(self):
        try:
            return self.screen()
        except Exception:
            return None

    def media(self, result, state=IDLE, boot=None, theme="Light"):
        """A creation on /dev/disk1 that ends with `result`; 104 ends with
        `boot` when given."""
        on = {"103": [{"state": 2}, {"progress": 40}, result, state]}
        if boot is not None:
            on["104"] = [{"state": 2}, boot, state]
        self.operation({"operation": "createRecoveryDisk", "BSDName": "/dev/disk1",
                        "visibleName": "Flash Disk (256 MB)", "theme": theme}, on,
                       steps=(state,))
        self.wait_for("the media request", lambda: self.requests("103"))

    def test_failure_shows_the_helpers_text_and_routes_its_buttons(self):
        text = "The target disk is write-protected."
        for button, then in (("Retry", "CreateRecoveryDiskController"),
                             ("Cancel", "ResizeViewController"),
                             ("Support", "RecoveryFailController")):
            with self.subTest(button):
                self.setUp()
                try:
                    self.media({"result": 3758097090, "text": text})
                    trees = self.wait_screen("RecoveryFailController")
                    self.assertIsNotNone(self.showing("label", text, trees),
                                         json.dumps(trees, indent=1))
                    self.assertIsNotNone(
                        self.showing("label", "Creating the bootable media failed", trees))
                    if button == "Retry":
                        self.check_pictures(["Veridan Larkspan"])
                    self.press(button)
                    self.wait_screen(then)
                    opened = [line for line in self.run_file("workspace.log").splitlines()
                              if line.startswith("open-url ")]
                    if button == "Support":
                        self.wait_for("the support page", lambda: any(
                            line.startswith("open-url " + SUPPORT)
                            for line in self.run_file("workspace.log").splitlines()))
                    else:
                        self.assertEqual(opened, [])
                    self.assertEqual(self.requests("104"), [])
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_success_that_may_restart(self):
        bootable = {"state": 1, "disks": 1, "can_set_bootable": True}
        for how in ("Restart Now", "Cancel"):
            with self.subTest(how):
                self.setUp()
                try:
                    self.media({"result": 0}, bootable, boot={"result": 0})
                    title = "Bootable Media Created"
                    self.wait_for("the sheet", lambda: self.showing("push button", "Restart Now"))
                    trees = self.read()
                    self.assertIsNotNone(self.showing("push button", "Cancel", trees))
                    self.assertIsNone(self.showing("push button", "Close", trees))
                    texts = json.dumps(trees)
                    self.assertIn("Restart your Mac in macOS Recovery mode", texts)
                    self.assertNotIn("LEARN_MORE", texts)
                    self.check_pictures([title])
                    if how == "Restart Now":
                        self.key_in(title, "Return")
                        self.wait_for("the boot selection", lambda: self.requests("104"))
                        self.assertEqual([r[:1] + r[2:] for r in self.requests("104")],
                                         [["104", "/dev/disk1"]])
                        self.wait_for("the restart",
                                      lambda: "rest" in self.run_file("restart.json"))
                    else:
                        self.press("Cancel")
                        self.wait_screen("RecoverySuccessController")
                        time.sleep(1)
                        self.assertEqual(self.requests("104"), [])
                        self.assertNotIn("rest", self.run_file("restart.json"))
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_success_without_boot_selection(self):
        # In the dark theme, which the other results leave out.
        self.media({"result": 0}, theme="Dark")
        self.wait_for("the sheet", lambda: self.showing("push button", "Close"))
        trees = self.read()
        self.assertIsNone(self.showing("push button", "Cancel", trees))
        self.assertIsNone(self.showing("push button", "Restart Now", trees))
        self.assertIn("press and hold the Option", json.dumps(trees))
        self.check_pictures(["Bootable Media Created"])
        self.key_in("Bootable Media Created", "Return")
        trees = self.wait_screen("RecoverySuccessController")
        texts = json.dumps(trees)
        self.assertIn("You can now safely resize system disk volumes", texts)
        self.assertIn("Learn more...", texts)
        self.check_pictures(["Veridan Larkspan"])
        self.assertEqual(self.requests("104"), [])
        self.press("Done")
        self.wait_screen("ResizeViewController")
        self.assertEqual(self.requests("104"), [])

    def test_failed_boot_selection_opens_startup_disk(self):
        bootable = {"state": 1, "disks": 1, "can_set_bootable": True}
        self.media({"result": 0}, bootable, boot={"result": 3758097090, "text": "No."})
        self.wait_for("the sheet", lambda: self.showing("push button", "Restart Now"))
        self.press("Restart Now")
        self.wait_screen("RecoverySuccessController")
        self.wait_for("the Startup Disk settings", lambda: "open-url " + STARTUP_DISK in
                      self.run_file("workspace.log").splitlines())
        self.assertNotIn("rest", self.run_file("restart.json"))


if __name__ == "__main__":
    if not PROBE:
        print("app_screen_probe: path not given")
        sys.exit(2)
    unittest.main(verbosity=2)
