#!/usr/bin/python3
"""The agreement and permission guidance screens in a real X window, shown
by the screen probe, each test on a simulated Mac of its own: the agreement
text as unrtf reads License.rtf, the analytics choice stored at once,
Disagree quitting without storing the agreement, Agree going on to the
introduction, a missing or unreadable licence never agreed to; the approval
sheet and the Full Disk Access screen on macOS 13 and 12 read through AT-SPI,
their inline "here" buttons opening the settings pane (System Settings first
brought to the front when it runs), the sheet's Close ending the
application; pictures drawn, no text cut."""
import glob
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

PROBE = os.environ.get("app_screen_probe")
LICENSE = os.environ.get("LICENSE_RTF")
APP = "LarkspanX Probe"
TITLE = "Veridan Larkspan"
BUNDLE_ID = "com.veridan-software.larkspanx"
SETTINGS_ID = "com.apple.systempreferences"
GENERAL = "x-apple.systempreferences:com.apple.preference.security?General"
ALL_FILES = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"
BUTTON = "\ufffc"  # the inline button's place in its label's text


def unrtf_text(path):
    out = subprocess.run(["unrtf", "--text", path], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    rule = "-----------------\n"
    return out[out.index(rule) + len(rule):]


class AgreementScreensTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="agreement-window-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(os.path.join(self.mac, "run"))
        os.makedirs(self.shots)

    # The machine and the program.

    def machine(self, version="13.6.9", settings_running=False):
        system = {"os": {"name": "macOS", "version": version, "build": "22G830"},
                  "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump(system, f)
        core = os.path.join(self.mac, "root/System/Library/CoreServices")
        os.makedirs(core)
        with open(os.path.join(core, "SystemVersion.plist"), "wb") as f:
            plistlib.dump({"ProductVersion": version, "ProductName": "macOS"}, f)
        running = [{"bundle": SETTINGS_ID, "pid": 4242}] if settings_running else []
        with open(os.path.join(self.mac, "run", "apps.json"), "w") as f:
            json.dump({"running": running, "terminated": []}, f)

    def start(self, screen, args=None):
        # A subtest's program before this one must not answer for it.
        if getattr(self, "program", None) is not None:
            self.program.stop()
        env = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots}
        self.program = guitest.Program(PROBE, [screen, json.dumps(args or {})], env)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready"), "no start: %s" % self.program.lines)
        self.wid = guitest.window_id(TITLE)
        self.assertIsNotNone(self.wid, "no window %r" % TITLE)
        guitest.focus(self.wid)

    def inline_buttons(self):
        """{outlet: (title, x, y)} of the inline buttons the probe lists."""
        line = self.program.wait_line("inline buttons listed")
        self.assertIsNotNone(line, self.program.lines)
        buttons = {}
        for text in self.program.lines:
            if text.startswith("inline ") and text != "inline buttons listed":
                _, outlet, title, x, y = text.split(" ")
                buttons[outlet] = (title, int(x), int(y))
        return buttons

    def defaults(self):
        """The application's stored defaults; {} while there is no file."""
        files = glob.glob(os.path.join(self.mac, "root/Users/*/Library/Preferences",
                                       BUNDLE_ID + ".plist"))
        if not files:
            return {}
        with open(files[0], "rb") as f:
            return plistlib.load(f)

    def workspace(self):
        path = os.path.join(self.mac, "run", "workspace.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line for line in f.read().splitlines() if line]

    def read(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        return atspi_tree.windows(app)

    def click_at(self, x, y):
        guitest.xdotool("mousemove", "--sync", x, y)
        guitest.xdotool("click", 1)
        time.sleep(0.4)

    def click(self, node):
        x, y, w, h = node["extents"]
        self.click_at(x + w // 2, y + h // 2)

    def expect(self, windows):
        """Waits for the expected tree (atspi_tree.check_expected) and checks
        the layout of every window; answers the trees."""
        expected = {"windows": windows}
        deadline = time.time() + 5
        while True:
            trees = self.read()
            failures = atspi_tree.check_expected(trees, expected)
            for tree in trees:
                failures += atspi_tree.check(tree)
            if not failures or time.time() > deadline:
                break
            time.sleep(0.3)
        self.assertEqual(failures, [], json.dumps(trees, indent=1))
        return trees

    def expect_pictures(self, behind=None):
        """Screenshots drawn and no text of these screens cut; `behind` names
        a screen under a sheet whose texts are not this test's."""
        pictures = guitest.wait_files(self.shots, 1)
        self.assertTrue(pictures, "no screenshot")
        self.assertGreater(guitest.image_stat(pictures[-1], "standard_deviation"), 0.02,
                           "a uniform picture")
        cuts = [cut for cut in guitest.text_cuts(self.shots)
                if behind is None or not cut.startswith(TITLE + ": ")]
        self.assertEqual(cuts, [])
        return pictures

    def wait_exit(self, timeout=10):
        status = self.program.wait(timeout)
        self.assertIsNotNone(status, "still running: %s" % self.program.lines)
        return status

    # The agreement.

    def agreement_window(self, checked=True):
        return {"role": "frame", "name": TITLE, "elements": [
            {"role": "filler", "description": "EULAViewController"},
            {"role": "check box",
             "name": "Send anonymous usage statistics to help improve Veridan Larkspan",
             "description": "checkBox analyticsChecked:",
             "states": ["checked" if checked else "!checked", "enabled"]},
            {"role": "push button", "name": "Disagree", "states": ["enabled"]},
            {"role": "push button", "name": "Agree", "description": "agreeButton agreePressed:",
             "states": ["enabled"]}]}

    def test_agreement_text_is_the_bundled_licence(self):
        self.machine()
        self.start("EULAViewController")
        trees = self.expect([self.agreement_window()])
        text = atspi_tree.find(trees, "text", description="licenseView")
        self.assertIsNotNone(text)
        self.assertEqual(text["name"], unrtf_text(LICENSE))
        self.expect_pictures()

    def test_unticking_analytics_stores_it_at_once_and_disagree_stores_nothing_else(self):
        self.machine()
        self.start("EULAViewController")
        trees = self.expect([self.agreement_window()])
        self.assertNotIn("AnalyticsDisabled", self.defaults())
        self.click(atspi_tree.find(trees, "check box"))
        trees = self.expect([self.agreement_window(checked=False)])
        self.assertIs(self.defaults().get("AnalyticsDisabled"), True, "not stored at once")
        self.click(atspi_tree.find(trees, "push button", "Disagree"))
        self.assertEqual(self.wait_exit(), 0)
        stored = self.defaults()
        self.assertNotIn("AgreementAccepted", stored)
        self.assertIs(stored.get("AnalyticsDisabled"), True)

    def test_agree_stores_it_and_shows_the_introduction(self):
        self.machine()
        self.start("EULAViewController")
        trees = self.expect([self.agreement_window()])
        self.click(atspi_tree.find(trees, "push button", "Agree"))
        self.expect([{"role": "frame", "name": TITLE, "elements": [
            {"role": "filler", "description": "IntroViewController"}]}])
        self.assertIs(self.defaults().get("AgreementAccepted"), True)
        self.assertIsNone(atspi_tree.find(self.read(), "filler", description="EULAViewController"))

    def probe_with_licence(self, data):
        """A copy of the probe's bundle (hard links, beside the original)
        whose License.rtf holds `data`, or has none for None."""
        bundle = PROBE[:PROBE.index(".app/") + len(".app")]
        where = tempfile.mkdtemp(prefix="licence-", dir=os.path.dirname(bundle))
        self.addCleanup(shutil.rmtree, where, True)
        copy = os.path.join(where, os.path.basename(bundle))
        if subprocess.run(["cp", "-al", bundle, copy]).returncode != 0:
            shutil.copytree(bundle, copy, symlinks=True)
        licence = os.path.join(copy, "Contents", "Resources", "License.rtf")
        os.unlink(licence)  # a link to the original: never written through
        if data is not None:
            with open(licence, "wb") as f:
                f.write(data)
        return os.path.join(copy, PROBE[PROBE.index(".app/") + len(".app/"):])

    def test_an_unreadable_licence_cannot_be_agreed_to(self):
        cases = [("missing", None), ("not RTF", b"Licence: do as you like.\n"),
                 ("cut short", open(LICENSE, "rb").read()[:300]),
                 ("picture", b"{\\rtf1 Terms {\\pict\\pngblip 89504e47}}")]
        for what, data in cases:
            with self.subTest(licence=what):
                self.setUp()
                self.machine()
                probe = self.probe_with_licence(data)
                if getattr(self, "program", None) is not None:
                    self.program.stop()
                self.program = guitest.Program(probe, ["EULAViewController", "{}"],
                                               {"SIMMAC_ROOT": self.mac})
                self.addCleanup(self.program.stop)
                self.assertIsNotNone(self.program.wait_line("licence agreement not shown"),
                                     self.program.lines)
                self.assertIsNotNone(self.program.wait_line("ready"), self.program.lines)
                window = self.agreement_window()
                window["elements"][3]["states"] = ["!enabled"]
                trees = self.expect([window])
                text = atspi_tree.find(trees, "text", description="licenseView")
                self.assertIn("could not be read", text["name"])
                self.assertNotIn("Terms", text["name"])
                self.click(atspi_tree.find(trees, "push button", "Agree"))
                time.sleep(0.5)
                self.assertNotIn("AgreementAccepted", self.defaults())
                self.assertIsNotNone(atspi_tree.find(self.read(), "filler",
                                                     description="EULAViewController"))

    # The kernel-extension approval sheet.

    def test_approval_sheet_per_system_and_its_link(self):
        cases = [
            ("13.6.9", False, "1. Open Privacy & Security in System Settings %s and scroll "
             "down to Security." % BUTTON, "kext_approve_message_macos13",
             ["open-url " + GENERAL]),
            ("12.7.1", True, "1. Open the Security & Privacy settings %s and click the lock to "
             "make changes." % BUTTON, "kext_approve_message",
             ["launch " + SETTINGS_ID, "activate " + SETTINGS_ID, "open-url " + GENERAL]),
        ]
        for version, running, first_step, image, opened in cases:
            with self.subTest(version=version):
                self.setUp()
                self.machine(version, settings_running=running)
                self.start("KextApprovalSheet")
                self.expect([{"role": "dialog", "elements": [
                    {"role": "filler", "description": "KextApprovalViewController"},
                    {"role": "label", "name": first_step, "description": "firstStepLabel"},
                    {"role": "filler", "name": image, "description": "imageView"},
                    {"role": "push button", "name": "Close Larkspan",
                     "description": "closeButton closeButtonPushed:", "states": ["enabled"]}],
                    "name": ""}, {"role": "frame", "name": TITLE}])
                title, x, y = self.inline_buttons()["firstStepLabel"]
                self.assertEqual(title, "here")
                self.assertEqual(self.workspace(), [])
                self.click_at(x, y)
                self.assertEqual(self.workspace(), opened)
                self.expect_pictures(behind="WaitViewController")
                # Closing the sheet ends the application.
                close = atspi_tree.find(self.read(), "push button", "Close Larkspan")
                self.click(close)
                self.assertEqual(self.wait_exit(), 0)

    # The Full Disk Access guidance.

    def test_full_disk_access_screen_per_system_and_its_link(self):
        steps12 = ["1. Open the Full Disk Access settings %s." % BUTTON,
                   "2. Click the lock and enter your password.",
                   "3. Click + below the list of applications.",
                   "4. Choose Veridan Larkspan in the Applications folder and click Open.",
                   "5. Check that Veridan Larkspan is ticked, then choose a mode above."]
        steps13 = [steps12[0], "2. Switch on Veridan Larkspan in the list, then choose a mode "
                   "above.", "", "", ""]
        cases = [
            ("13.6.9", "Veridan Larkspan needs Full Disk Access to read your disks", steps13,
             "img_fda_screenshot_macos13"),
            ("12.7.1", "Veridan Larkspan needs Full Disk Access to read your disks", steps12,
             "img_fda_screenshot"),
        ]
        outlets = ["firstStepDescription", "secondStepDescription", "thirdStepDescription",
                   "fourthStepDescription", "fifthStepDescription"]
        for version, header, steps, image in cases:
            with self.subTest(version=version):
                self.setUp()
                self.machine(version)
                self.start("ApproveFullDiskAccessViewController")
                elements = [{"role": "filler",
                             "description": "ApproveFullDiskAccessViewController"},
                            {"role": "label", "name": header, "description": "header"},
                            {"role": "filler", "name": image,
                             "description": "screenshotPicture"}]
                elements += [{"role": "label", "name": step, "description": outlet}
                             for step, outlet in zip(steps, outlets)]
                self.expect([{"role": "frame", "name": TITLE, "elements": elements}])
                buttons = self.inline_buttons()
                self.assertEqual(list(buttons), ["firstStepDescription"])
                _, x, y = buttons["firstStepDescription"]
                self.click_at(x, y)
                self.assertEqual(self.workspace(), ["open-url " + ALL_FILES])
                self.expect_pictures()

    def test_full_disk_access_screen_follows_the_theme(self):
        """The texts take the theme's label colour: the dark theme's picture
        is darker, and its texts are still drawn (not uniform)."""
        means = {}
        for theme in ("Light", "Dark"):
            with self.subTest(theme=theme):
                self.setUp()
                self.machine()
                self.start("ApproveFullDiskAccessViewController", {"theme": theme})
                self.inline_buttons()
                means[theme] = guitest.image_stat(self.expect_pictures()[-1], "mean")
        self.assertLess(means["Dark"], means["Light"] - 0.1, means)


if __name__ == "__main__":
    unittest.main(verbosity=2)
