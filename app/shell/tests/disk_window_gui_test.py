#!/usr/bin/python3
"""The disk screens and sheets in a real X window through the screen probe,
each test on a simulated Mac of its own: the no-Boot-Camp and invalid-layout
screens' trees in both themes (no text cut), their links and buttons, the
disk chooser moving to the resize screen only for a good layout; the
busy-volume sheet (a failed retry stays and is ready again, forcing a
volume that is not mounted ends it, Cancel never continues); the battery
warning (on battery with no estimate: sheet, sound and activation; mains
closes it; closed by hand, it is back 300 s later on the program's clock);
the disk-manager warning, whose end quits."""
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
PROGRAM = os.environ.get("larkspanx_test")
TOOL = os.environ.get("simmac_tool")
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
APP = "LarkspanX Probe"
TITLE = "Veridan Larkspan"
BATTERY = {"present": True, "power_source": "Battery Power", "charge_percent": 40,
           "charging": False}
MAINS = {"present": True, "power_source": "AC Power", "charge_percent": 90, "charging": True}

EXPLANATION = ("About Invalid Boot Camp Configuration\nIn Invalid Boot Camp configuration GPT and "
               "MBR partition tables are not synchronized with each other. Usually, this type of "
               "problem occurs when additional service partition has been created during Windows "
               "installation. Learn more\u2026")


def cut_texts(folder):
    """The texts of the newest inspection records that do not fit their
    elements even wrapped: the window layer measures one line, so a text
    in an element of several lines counts as cut only when its lines, with
    some room for word breaks, are more than the element holds."""
    newest = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                record = json.load(f)
            newest[record["title"]] = record
    cuts = []
    for title, record in sorted(newest.items()):
        for t in record["texts"]:
            if not t["cut"]:
                continue
            lines_room = max(1, t["height"] // max(1, t["textHeight"]))
            lines_needed = -(-int(t["textWidth"] * 1.2) // max(1, t["width"]))
            if lines_room == 1 or lines_needed > lines_room:
                cuts.append("%s: %r needs %dx%d in %dx%d" % (title, t["name"], t["textWidth"],
                                                             t["textHeight"], t["width"],
                                                             t["height"]))
    return cuts


class DiskWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="disk-window-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))
        self.clock = os.path.join(self.root, "clock")
        with open(self.clock, "w") as f:
            f.write("0")
        self.system(MAINS)

    # The machine and the program.

    def system(self, battery):
        doc = {"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
               "sip": {"csr_active_config": 0}, "root_volume": "disk0s2", "battery": battery}
        # Written aside and renamed: the program never reads half a file.
        path = os.path.join(self.mac, "system.json")
        with open(path + ".new", "w") as f:
            json.dump(doc, f)
        os.rename(path + ".new", path)

    def write_run(self, name, doc):
        with open(os.path.join(self.mac, "run", name), "w") as f:
            json.dump(doc, f)

    def run_lines(self, name):
        path = os.path.join(self.mac, "run", name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def wait_count(self, prefix, count, timeout=10.0):
        """Whether the program has printed `count` lines starting with
        `prefix` (those read already count) by the timeout."""
        deadline = time.time() + timeout
        while True:
            if sum(1 for line in self.program.lines if line.startswith(prefix)) >= count:
                return True
            left = deadline - time.time()
            if left <= 0 or self.program.wait_line(prefix, left) is None:
                return sum(1 for line in self.program.lines if line.startswith(prefix)) >= count

    def move_clock(self, seconds):
        with open(self.clock, "w") as f:
            f.write(str(seconds))

    def start(self, screen, args=None, env=None, shots=None):
        full = {"SIMMAC_ROOT": self.mac, "ORV_TEST_CLOCK_FILE": self.clock}
        if shots:
            full["APPKIT_INSPECT"] = shots
        full.update(env or {})
        program = guitest.Program(PROBE, [screen, json.dumps(args or {})], full)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "no start: %s" % program.lines)
        self.wid = guitest.window_id(TITLE)
        self.assertIsNotNone(self.wid, "no window %r" % TITLE)
        guitest.focus(self.wid)
        self.program = program
        return program

    def read(self):
        app = atspi_tree.find_app(APP if self.program.proc.args[0] != PROGRAM else "LarkspanX")
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        return atspi_tree.windows(app)

    def expect(self, expected, trees=None):
        trees = trees if trees is not None else self.read()
        failures = atspi_tree.check_expected(trees, expected)
        for tree in trees:
            failures += atspi_tree.check(tree)
        self.assertEqual(failures, [], json.dumps(trees, indent=1)[:4000])

    def eventually(self, predicate, what, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        self.fail("not within %.0f s: %s" % (timeout, what))

    def press(self, name, role="push button"):
        node = atspi_tree.find(self.read(), role, name)
        self.assertIsNotNone(node, "no %s %r" % (role, name))
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def showing(self, role, name):
        node = atspi_tree.find(self.read(), role, name)
        return node is not None and "showing" in node["states"]

    # No Boot Camp configuration.

    def test_no_bootcamp_screen(self):
        shots = os.path.join(self.root, "shots")
        os.makedirs(shots)
        self.start("NoBootcampViewController", {"theme": "Light"}, shots=shots)
        self.expect({"windows": [{"role": "frame", "name": TITLE, "elements": [
            {"role": "label", "name": "No supported Boot Camp configuration found"},
            {"role": "push button", "name": "Read more", "states": ["enabled", "showing"]},
            {"role": "push button", "name": "Support", "states": ["enabled", "showing"]},
            {"role": "push button", "name": "Quit", "states": ["enabled", "showing"]}]}]})
        self.press("Read more")
        self.eventually(lambda: "open-url https://www.veridan-software.com/disk-manager"
                        in self.run_lines("workspace.log"), "the page about the disk manager")
        # Support opens the help centre, another page.
        self.press("Support")
        self.eventually(lambda: len([l for l in self.run_lines("workspace.log")
                                     if l.startswith("open-url ")]) == 2, "the support page")
        self.assertNotIn("disk-manager", self.run_lines("workspace.log")[-1])
        light = guitest.wait_files(shots, 1)
        self.assertTrue(light)
        self.assertEqual(cut_texts(shots), [])
        # The dark theme: darker pictures, still no text cut.
        self.program.signal(signal.SIGUSR2)
        self.assertIsNotNone(self.program.wait_line("theme: Dark"))
        time.sleep(0.5)
        self.program.signal(signal.SIGUSR1)  # a picture now
        after = guitest.wait_files(shots, len(light) + 1)
        self.assertGreater(len(after), len(light))
        self.assertLess(guitest.image_stat(after[-1], "mean"),
                        guitest.image_stat(light[-1], "mean"))
        self.assertEqual(cut_texts(shots), [])
        # Quit ends the program.
        self.press("Quit")
        self.assertEqual(self.program.wait(10), 0)

    def test_no_support_inside_the_installer(self):
        self.start("NoBootcampViewController", env={"__OSINSTALL_ENVIRONMENT": "1"})
        self.assertFalse(self.showing("push button", "Support"))
        self.assertTrue(self.showing("push button", "Quit"))

    # Invalid layout.

    def disks(self):
        return [{"name": "Internal", "badLayout": True},
                {"name": "Second", "badLayout": True},
                {"name": "External", "badLayout": False}]

    def test_invalid_layout_screen(self):
        shots = os.path.join(self.root, "shots")
        os.makedirs(shots)
        self.start("InvalidDiskViewController", {"disks": self.disks(), "theme": "Dark"},
                   shots=shots)
        self.expect({"windows": [{"role": "frame", "name": TITLE, "elements": [
            {"role": "label", "name": "Invalid Boot Camp configuration"},
            {"role": "combo box", "name": "Internal (disk0)", "states": ["enabled"]},
            {"role": "text", "name": EXPLANATION},
            {"role": "push button", "name": "Repair", "states": ["enabled", "showing"]},
            {"role": "push button", "name": "Support", "states": ["showing"]},
            {"role": "push button", "name": "Quit", "states": ["showing"]}]}]})
        self.assertTrue(guitest.wait_files(shots, 1))
        self.assertEqual(cut_texts(shots), [])

        # Another bad disk only changes the disk shown; a good one opens the
        # resize screen.
        combo = atspi_tree.find(self.read(), "combo box")
        x, y, w, h = combo["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)
        guitest.key("Escape")
        guitest.key("Down")
        self.eventually(lambda: self.showing("combo box", "Second (disk1)"), "the second disk shown")
        self.assertTrue(self.showing("push button", "Repair"))
        guitest.key("Down")
        self.eventually(lambda: self.showing("label", "Resize the macOS and Boot Camp volumes"),
                        "the resize screen")
        self.assertFalse(self.showing("push button", "Repair"))

    def test_repair_works_on_the_disk_shown(self):
        self.resize_machine(MAINS, [{"state": 1, "disks": [{"bad": True}, {"bad": True}]}])
        self.start_program()
        self.eventually(lambda: self.showing("push button", "Repair"), "the invalid layout", 30)
        combo = atspi_tree.find(self.read(), "combo box")
        self.assertEqual(combo["name"], "APPLE SSD (disk0)")
        x, y, w, h = combo["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)
        guitest.key("Escape", "Down")
        self.eventually(lambda: self.showing("combo box", "APPLE SSD (disk1)"), "disk1 shown")
        self.press("Repair")
        self.eventually(lambda: [l for l in self.run_lines("fake-helper.log")
                                 if l.startswith("102 ")], "the repair request", 15)
        repair = [l.split(" ") for l in self.run_lines("fake-helper.log")
                  if l.startswith("102 ")]
        self.assertEqual(repair[0][2:], ["disk1"])

    # The busy-volume sheet.

    def bootcamp_disk(self):
        image = os.path.join(self.mac, "disks", "disk0.img")
        os.makedirs(os.path.dirname(image))
        subprocess.run(["truncate", "-s", "64M", image], check=True)
        subprocess.run(["sgdisk", "-o", "-a", "8", "-n", "1:0:+8M", "-t", "1:EF00", "-c", "1:EFI",
                        "-n", "2:0:+24M", "-t", "2:AF00", "-c", "2:Macintosh HD",
                        "-n", "3:0:0", "-t", "3:AF00", "-c", "3:BOOTCAMP", image],
                       check=True, capture_output=True)

    def test_busy_volume_retry_stays_and_cancel_never_continues(self):
        self.bootcamp_disk()
        # Held: every unmount is refused, even a forced one.
        self.write_run("diskarb.json", {"busy": {"disk0s3": {"force": False}}})
        self.start("MountLockController", {"bsdName": "disk0s3", "volumeName": "BOOTCAMP"})
        self.expect({"windows": [{"role": "dialog", "name": "Volume in use", "elements": [
            {"role": "label", "name": "BOOTCAMP"},
            {"role": "push button", "name": "Retry", "states": ["enabled"]},
            {"role": "push button", "name": "Force", "states": ["enabled"]},
            {"role": "push button", "name": "Cancel", "states": ["enabled"]}]}]})
        for button in ("Retry", "Force"):
            self.press(button)
            time.sleep(1.0)
            # Still up, and ready for another try.
            self.expect({"windows": [{"role": "dialog", "name": "Volume in use", "elements": [
                {"role": "push button", "name": "Retry", "states": ["enabled", "showing"]},
                {"role": "push button", "name": "Force", "states": ["enabled", "showing"]}]}]})
        self.press("Cancel")
        self.eventually(lambda: not self.showing("dialog", "Volume in use"), "the sheet ended")
        time.sleep(1.0)
        self.program.stop()
        self.assertNotIn("continued", self.program.lines)

    def test_forcing_a_volume_not_mounted_continues(self):
        self.bootcamp_disk()
        self.write_run("mounts.json", {"disk0s2": "/"})
        self.write_run("diskarb.json", {"busy": {"disk0s3": {"force": False}}})
        self.start("MountLockController", {"bsdName": "disk0s3", "volumeName": "BOOTCAMP"})
        self.press("Force")
        self.assertIsNotNone(self.program.wait_line("continued", 10), self.program.lines)
        self.eventually(lambda: not self.showing("dialog", "Volume in use"), "the sheet ended")

    # The battery warning.

    def test_battery_warning(self):
        self.system(BATTERY)  # on battery, no estimate yet (-1.0)
        self.start("BatteryMessageControler", {"state": 2, "resizing": True})
        self.assertTrue(self.wait_count("battery shown", 1), self.program.lines)
        self.expect({"windows": [{"role": "dialog", "name": "Battery power", "elements": [
            {"role": "label", "name": "Your Mac is running on battery power"},
            {"role": "check box", "name": "Don't show this warning again",
             "states": ["enabled", "!checked"]},
            {"role": "push button", "name": "Close", "states": ["enabled"]}]}]})
        self.assertEqual(self.run_lines("sounds.log"), ["play Basso"])
        self.assertIn("activate com.veridan-software.larkspanx", self.run_lines("workspace.log"))

        # Mains power closes it by itself.
        self.system(MAINS)
        self.assertTrue(self.wait_count("battery closed", 1), self.program.lines)
        self.assertFalse(self.showing("dialog", "Battery power"))

        # Back on battery it shows again; closed by hand, it stays away for
        # a full period, then comes back.
        self.system(BATTERY)
        self.assertTrue(self.wait_count("battery shown", 2), self.program.lines)
        self.press("Close")
        self.assertTrue(self.wait_count("battery closed", 2), self.program.lines)
        self.move_clock(290)
        self.assertFalse(self.wait_count("battery shown", 3, 3), self.program.lines)
        self.move_clock(301)
        self.assertTrue(self.wait_count("battery shown", 3), self.program.lines)
        self.assertEqual(self.run_lines("sounds.log"), ["play Basso"] * 3)

    def test_no_battery_warning_while_idle_or_on_mains(self):
        self.system(BATTERY)
        self.start("BatteryMessageControler", {"state": 1, "resizing": True})
        self.move_clock(700)
        self.assertFalse(self.wait_count("battery shown", 1, 3), self.program.lines)
        self.assertEqual(self.run_lines("sounds.log"), [])

    # The main window's own warning, during a resize with the fake helper.

    def resize_machine(self, battery, after_register=None):
        for d in ("disks", "root/System/Library/CoreServices", "root/Volumes",
                  "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d), exist_ok=True)
        self.write_run("authorization.json", {"answer": "allow"})
        self.system(battery)
        with open(os.path.join(self.mac, "root/System/Library/CoreServices/"
                               "SystemVersion.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>ProductVersion</key><string>13.6.9</string></dict></plist>\n')
        with open(os.path.join(self.mac, "root/Users/admin/Library/Preferences/"
                               "com.veridan-software.larkspanx.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>AgreementAccepted</key><true/><key>ShowIntro</key><false/>'
                    '</dict></plist>\n')
        # The resize stays under way (state 2) for the whole test.
        self.write_run("fake-helper.json", {
            "after_register": after_register or [{"state": 1, "disks": 1}],
            "on": {"101": [{"state": 2}, {"progress": 10}, {"sleep_ms": 120000}]}})
        self.addCleanup(self.stop_service)

    def start_program(self):
        """The whole program with the fake helper."""
        full = {"SIMMAC_ROOT": self.mac, "ORV_TEST_CLOCK_FILE": self.clock}
        self.program = guitest.Program(PROGRAM, [], full)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("Starting helper"), self.program.lines)

    def stop_service(self):
        env = dict(os.environ, SIMMAC_ROOT=self.mac, SIMMAC_TOOL="/bin/launchctl")
        subprocess.run([TOOL, "bootout", "system", DAEMON], env=env, capture_output=True,
                       timeout=30)

    def test_battery_warning_during_a_resize(self):
        self.resize_machine(BATTERY)
        self.start_program()
        self.eventually(lambda: self.showing("push button", "Resize"), "the resize screen", 30)
        self.press("Resize")
        # Confirmed on its sheet.
        self.eventually(lambda: self.showing("dialog", "Confirm resize"), "the confirmation")
        self.press("Continue")
        self.eventually(lambda: "101" in [l.split(" ")[0] for l in
                                          self.run_lines("fake-helper.log")],
                        "the resize request", 30)
        self.eventually(lambda: self.showing("label", "Resizing Volumes"), "the progress", 20)
        # Nothing yet: the warning looks again 300 s after the start.
        self.assertFalse(self.showing("dialog", "Battery power"))
        self.move_clock(305)
        self.eventually(lambda: self.showing("dialog", "Battery power"), "the warning", 15)
        self.assertEqual(self.run_lines("sounds.log"), ["play Basso"])
        # Mains again: it closes by itself, the resize going on.
        self.system(MAINS)
        self.eventually(lambda: not self.showing("dialog", "Battery power"), "closed", 15)
        self.assertTrue(self.showing("label", "Resizing Volumes"))

    # The disk-manager warning.

    def test_disk_manager_warning_quits(self):
        self.start("OrvWarningController")
        self.expect({"windows": [{"role": "dialog", "name": "Disk manager running", "elements": [
            {"role": "label", "name": "Veridan disk manager is running"},
            {"role": "push button", "name": "Quit", "states": ["enabled"]}]}]})
        self.press("Quit")
        self.assertIsNotNone(self.program.wait_line("orv ended"), self.program.lines)
        status = self.program.wait(10)
        self.program.stop()
        self.assertEqual(status, 0, "\n".join(self.program.lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
