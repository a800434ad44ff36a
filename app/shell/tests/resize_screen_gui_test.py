#!/usr/bin/python3
"""The resize screen through the whole LarkspanX program with the fake
helper, each test on a simulated Mac of its own, read through AT-SPI and
pictured: the screen in both themes; Resize with the Boot Camp volume held
(the busy-volume sheet, Retry), the confirmation, the two snapshot
deletions and then message 101 with the left BSD name and leftSize + delta -
overhead; declining sends nothing; on macOS 10.12 or inside the installer
no tmutil runs; a disk with a bad layout chosen opens the invalid-layout
screen; Reset returns the divider; Quit ends the program."""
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

PROGRAM = os.environ.get("larkspanx_test")
TOOL = os.environ.get("simmac_tool")
TITLE = "Veridan Larkspan"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
GIB = 1 << 30
GB = 10 ** 9
CONFIRM = "Confirm resize"
IN_USE = "Volume in use"

# The fake helper's disk: 100 GiB left within 20..140 GiB and 1 GiB of
# CoreStorage overhead, which the application adds to the left sizes
# (101 GiB within 21..141 GiB), 50 GiB right.
DISK = {"disk_name": "APPLE SSD", "left_gib": 100, "left_min_gib": 20, "left_max_gib": 140,
        "left_used_gib": 15, "cs_deadweight_gib": 1, "right_gib": 50, "right_used_gib": 10}
SNAPSHOTS = ["com.apple.TimeMachine.2024-05-01-101010.local",
             "com.apple.TimeMachine.2024-05-02-111111.local"]


def plist(values):
    def item(v):
        if isinstance(v, bool):
            return "<true/>" if v else "<false/>"
        return "<string>%s</string>" % v
    body = "".join("<key>%s</key>%s" % (k, item(v)) for k, v in sorted(values.items()))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict>'
            '</plist>\n' % body)


def gigabytes(size):
    """The size box's text in en_US: at most two decimals, half to even."""
    hundredths, rest = divmod(size, 10 ** 7)
    if rest * 2 > 10 ** 7 or (rest * 2 == 10 ** 7 and hundredths % 2):
        hundredths += 1
    whole, frac = divmod(hundredths, 100)
    text = "{:,}".format(whole)
    if frac:
        text += (".%02d" % frac).rstrip("0")
    return text


class ResizeScreenTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="resize-screen-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        for d in ("run", "disks", "root/System/Library/CoreServices", "root/Volumes",
                  "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        self.write_run("authorization.json", {"answer": "allow"})
        self.program = None

    # The machine.

    def machine(self, disks=None, version="13.6.9", theme=None, on101=None):
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump({"os": {"name": "macOS", "version": version, "build": "X"},
                       "model": "MacBookPro14,1", "sip": {"csr_active_config": 0},
                       "root_volume": "disk0s2"}, f)
        with open(os.path.join(self.mac, "root/System/Library/CoreServices/"
                               "SystemVersion.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>ProductVersion</key><string>%s</string></dict></plist>\n' % version)
        settings = {"AgreementAccepted": True, "ShowIntro": False}
        if theme:
            settings["AppTheme"] = theme
        with open(os.path.join(self.mac, "root/Users/admin/Library/Preferences/"
                               "com.veridan-software.larkspanx.plist"), "w") as f:
            f.write(plist(settings))
        # The resize stays under way once asked for: the screen is left
        # as the request found it.
        self.write_run("fake-helper.json", {
            "after_register": [{"state": 0}, {"state": 1, "disks": disks or [DISK]}],
            "on": {"101": on101 or [{"state": 2}, {"progress": 5}]}})
        # disk0: the system (disk0s2, at "/") and the Boot Camp volume.
        image = os.path.join(self.mac, "disks", "disk0.img")
        subprocess.run(["truncate", "-s", "64M", image], check=True)
        subprocess.run(["sgdisk", "-o", "-a", "8", "-n", "1:0:+8M", "-t", "1:EF00", "-c", "1:EFI",
                        "-n", "2:0:+24M", "-t", "2:AF00", "-c", "2:Macintosh HD",
                        "-n", "3:0:0", "-t", "3:0700", "-c", "3:BOOTCAMP", image],
                       check=True, capture_output=True)
        os.makedirs(os.path.join(self.mac, "root/Volumes/BOOTCAMP"), exist_ok=True)
        self.write_run("mounts.json", {"disk0s2": "/", "disk0s3": "/Volumes/BOOTCAMP"})
        self.write_run("snapshots.json", {"disk0s2": SNAPSHOTS})

    def write_run(self, name, doc):
        path = os.path.join(self.mac, "run", name)
        with open(path + ".new", "w") as f:
            json.dump(doc, f)
        os.rename(path + ".new", path)

    def run_file(self, name):
        path = os.path.join(self.mac, "run", name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def requests(self, ident):
        return [line.split(" ") for line in self.run_file("fake-helper.log").splitlines()
                if line.split(" ")[0] == ident]

    def tmutil(self):
        """The tmutil verbs run, in order."""
        return [fields[1] for fields in (line.split("\t") for line in
                                         self.run_file("tools.log").splitlines())
                if len(fields) > 1 and fields[0].endswith("tmutil")]

    def stop_service(self):
        env = dict(os.environ, SIMMAC_ROOT=self.mac, SIMMAC_TOOL="/bin/launchctl")
        try:
            subprocess.run([TOOL, "bootout", "system", DAEMON], env=env, capture_output=True,
                           timeout=15)
        except subprocess.TimeoutExpired:
            pass

    def start(self, env=None):
        env = dict({"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots}, **(env or {}))
        self.program = guitest.Program(PROGRAM, [], env)
        self.addCleanup(self.stop_service)
        self.addCleanup(self.check_output, self.program)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("Starting helper"), self.program.lines)
        self.wait_screen("ResizeViewController", 40)
        self.wid = guitest.window_id(TITLE)
        guitest.focus(self.wid)

    def check_output(self, proc):
        bad = [line for line in proc.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(proc.lines))

    # Reading and pressing.

    def read(self):
        app = atspi_tree.find_app(os.path.basename(PROGRAM))
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        return atspi_tree.windows(app)

    def app(self):
        return atspi_tree.find_app(os.path.basename(PROGRAM))

    def screen(self):
        for tree in self.read():
            if tree["description"] == "MainWindowController":
                for child in tree["children"]:
                    if child["role"] != "tool bar" and child["description"]:
                        return child["description"]
        return None

    def wait_screen(self, name, timeout=20.0):
        self.eventually(lambda: self.screen() == name, "the screen %s" % name, timeout)

    def eventually(self, predicate, what, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = predicate()
            except Exception:  # the bus may be between answers
                value = None
            if value:
                return value
            time.sleep(0.25)
        try:
            shown = self.screen()
        except Exception:
            shown = None
        self.fail("never: %s; screen %s; output %s; helper %s" % (
            what, shown, self.program.lines[-20:], self.run_file("fake-helper.log")[-2000:]))

    def node(self, role, name=None, description=None):
        found = atspi_tree.find(self.read(), role, name, description)
        self.assertIsNotNone(found, "no %s %r %r" % (role, name, description))
        return found

    def showing(self, role, name):
        node = atspi_tree.find(self.read(), role, name)
        return node is not None and "showing" in node["states"]

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def press(self, name):
        self.click(self.node("push button", name))

    def accessible(self, role, description):
        stack = [self.app()]
        while stack:
            acc = stack.pop()
            if acc is None:
                continue
            if acc.getRoleName() == role and (acc.description or "").split(" ")[0] == description:
                return acc
            stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
        self.fail("no %s %r" % (role, description))

    def field_text(self, side):
        text = self.accessible("text", "resizeView/%sVolumeControls/sizeField" % side).queryText()
        return text.getText(0, text.characterCount)

    def divider_value(self):
        return self.accessible("slider", "resizeView/slider").queryValue().currentValue

    def sheet(self, title):
        return self.eventually(lambda: self.showing("dialog", title), "the sheet %r" % title)

    def confirm(self, key):
        """Answers the confirmation sheet by keyboard, in its own window."""
        self.sheet(CONFIRM)
        sheet = guitest.window_id(CONFIRM)
        self.assertIsNotNone(sheet)
        guitest.focus(sheet)
        guitest.key(key)
        self.eventually(lambda: not self.showing("dialog", CONFIRM), "the confirmation ended")

    # The tests.

    def test_screen_in_both_themes(self):
        """Its controls, the disk and both sizes as the helper gave them,
        nothing cut, the dark picture darker than the light one."""
        means = {}
        for theme in ("Light", "Dark"):
            with self.subTest(theme):
                if self.program is not None:
                    self.program.stop()
                    self.stop_service()
                    shutil.rmtree(self.shots)
                    os.makedirs(self.shots)
                self.machine(disks=[DISK, dict(DISK, disk_name="Second", apfs=True)], theme=theme)
                self.start()
                failures = atspi_tree.check_expected(self.read(), {"windows": [{
                    "role": "frame", "name": TITLE, "elements": [
                        {"role": "label", "name": "Resize the macOS and Boot Camp volumes"},
                        {"role": "combo box", "name": "APPLE SSD",
                         "states": ["enabled", "showing"]},
                        {"role": "label", "name": "Macintosh HD: 108.45 GB    BOOTCAMP: 53.69 GB"},
                        {"role": "slider", "description": "resizeView/slider",
                         "states": ["enabled", "showing"]},
                        {"role": "push button", "name": "Quit", "states": ["enabled"]},
                        {"role": "push button", "name": "Reset", "states": ["enabled"]},
                        {"role": "push button", "name": "Resize",
                         "states": ["enabled", "showing"]}]}]})
                self.assertEqual(failures, [])
                # The APFS link belongs to APFS containers only.
                self.assertFalse(self.showing("push button", "Latest APFS support"))
                self.assertEqual(self.field_text("left"), gigabytes(101 * GIB))
                self.assertEqual(self.field_text("right"), gigabytes(50 * GIB))
                slider = self.node("slider", description="resizeView/slider")
                self.assertEqual(slider["value"], [101 * GIB, 21 * GIB, 141 * GIB])
                pictures = guitest.wait_files(self.shots, 1)
                self.assertTrue(pictures)
                self.program.signal(signal.SIGUSR1)  # a picture now
                pictures = guitest.wait_files(self.shots, len(pictures) + 1)
                self.assertEqual(guitest.text_cuts(self.shots), [])
                means[theme] = guitest.image_stat(pictures[-1], "mean")
        if len(means) == 2:
            self.assertLess(means["Dark"], means["Light"])

    def test_busy_volume_retry_confirmation_snapshots_then_the_request(self):
        self.machine()
        # Held: a plain unmount is refused.
        self.write_run("diskarb.json", {"busy": {"disk0s3": {"force": False}}})
        self.start()
        # The divider at its lowest: the left side's minimum.
        self.accessible("slider", "resizeView/slider").queryComponent().grabFocus()
        time.sleep(0.2)
        guitest.key("Home")
        self.eventually(lambda: self.field_text("left") == gigabytes(21 * GIB), "Home")
        self.assertEqual(self.field_text("right"), gigabytes(130 * GIB))
        self.press("Resize")
        self.sheet(IN_USE)
        self.assertFalse(self.showing("dialog", CONFIRM))
        # Released: Retry ends the sheet and the confirmation follows.
        self.write_run("diskarb.json", {})
        self.press("Retry")
        self.eventually(lambda: not self.showing("dialog", IN_USE), "the in-use sheet ended")
        self.assertEqual(self.requests("101"), [])
        self.assertEqual(self.tmutil(), [])
        self.confirm("Return")
        self.eventually(lambda: self.requests("101"), "the resize request")
        # Both snapshots were gone before the request.
        self.assertEqual(self.tmutil(), ["listlocalsnapshots", "deletelocalsnapshots",
                                         "deletelocalsnapshots"])
        request = self.requests("101")
        self.assertEqual(len(request), 1, request)
        # leftSize + delta - overhead: the minimum as the helper gave it.
        self.assertEqual(request[0][2:], ["disk0s2", str(20 * GIB)])

    def test_declining_sends_nothing_and_reset_returns_the_divider(self):
        self.machine()
        self.start()
        self.accessible("slider", "resizeView/slider").queryComponent().grabFocus()
        time.sleep(0.2)
        guitest.key("End")
        self.eventually(lambda: self.field_text("left") == gigabytes(141 * GIB), "End")
        self.press("Reset")
        self.eventually(lambda: self.field_text("left") == gigabytes(101 * GIB), "Reset")
        self.assertEqual(self.divider_value(), 101 * GIB)
        self.press("Resize")
        self.confirm("Escape")
        # The same again, and Cancel by mouse.
        self.press("Resize")
        self.sheet(CONFIRM)
        # The sheet's wording fits (its picture and record come with it).
        self.eventually(lambda: any(n.endswith(".json") for n in os.listdir(self.shots)) and
                        "Confirm resize" in open(sorted(
                            os.path.join(self.shots, n) for n in os.listdir(self.shots)
                            if n.endswith(".json"))[-1]).read(), "the sheet's record")
        self.assertEqual(guitest.text_cuts(self.shots), [])
        self.press("Cancel")
        self.eventually(lambda: not self.showing("dialog", CONFIRM), "cancelled")
        time.sleep(1.0)
        self.assertEqual(self.requests("101"), [])
        self.assertEqual(self.tmutil(), [])
        self.assertTrue(self.showing("push button", "Resize"))
        # Idle, nothing under way: Quit ends the program.
        self.press("Quit")
        self.assertEqual(self.program.wait(20), 0, self.program.lines[-10:])

    def test_no_snapshot_removal_before_10_13_or_in_the_installer(self):
        for label, version, env in (("10.12", "10.12.6", {}),
                                    ("installer", "10.15.7", {"__OSINSTALL_ENVIRONMENT": "1"})):
            with self.subTest(label):
                if self.program is not None:
                    self.program.stop()
                    self.stop_service()
                    shutil.rmtree(self.mac)
                    self.setUp()
                self.machine(version=version)
                self.start(env)
                self.press("Resize")
                self.confirm("Return")
                self.eventually(lambda: self.requests("101"), "the resize request")
                self.assertEqual(self.requests("101")[0][2:], ["disk0s2", str(100 * GIB)])
                self.assertEqual(self.tmutil(), [])

    def test_bad_layout_disk_opens_the_invalid_layout_screen(self):
        self.machine(disks=[DISK, dict(DISK, bad=True, disk_name="Broken")])
        self.start()
        combo = self.node("combo box", "APPLE SSD")
        self.click(combo)
        guitest.key("Escape")
        guitest.key("Down")
        self.wait_screen("InvalidDiskViewController")
        self.eventually(lambda: self.showing("combo box", "Broken (disk1)"), "the same disk")
        self.assertTrue(self.showing("push button", "Repair"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
