#!/usr/bin/python3
"""The bootable-media target screen in a real X server, read through AT-SPI
with its screenshots. Shown by the screen probe over scripted disks: the
strip's tiles (which disks, 178 points wide in one row, named by their
display names) in both themes; with the fake helper, Continue through each
question and each way out of it: what reaches the helper (106, then at its
next idle state 103 with the disk, both subtitles and the erase flag) and
what never does. On a machine of its own disks (the system on APFS, a USB
disk, a disk image, disks either side of the smallest size), reached
through the program's mode selector: which disks are listed, with and
without the virtual-interface ones, a disk attached and detached while the
screen shows, and no recovery system."""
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
APP = "LarkspanX Probe"
TITLE = "Veridan Larkspan"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
IDLE = {"state": 1, "disks": 1}
SUBTITLES = "Veridan Larkspan bootable media Veridan SIP Management Utility"

USB = {"bsd": "disk1", "name": "SanDisk Ultra", "size": 16000000000}
DISKS = [USB,
         {"bsd": "disk4", "name": "Exactly", "size": 943718400},
         {"bsd": "disk5", "name": "One more", "size": 943718401},
         {"bsd": "disk6", "name": "No size"}]
SHOWN = ["SanDisk Ultra (14.9 GB)", "One more (900 MB)"]


def plist(values):
    body = "".join("<key>%s</key><%s/>" % (k, "true" if v else "false")
                   for k, v in sorted(values.items()))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict>'
            '</plist>\n' % body)


class RecoveryScreenTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="recovery-screen-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        for d in ("run", "disks", "root/System/Library/CoreServices", "root/Volumes",
                  "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump({"os": {"name": "macOS", "version": "10.15.7", "build": "X"},
                       "model": "MacBookPro14,1", "sip": {"csr_active_config": 0},
                       "root_volume": "disk0s2"}, f)
        with open(os.path.join(self.mac, "root/System/Library/CoreServices/"
                               "SystemVersion.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>ProductVersion</key><string>10.15.7</string></dict></plist>\n')
        with open(os.path.join(self.mac, "root/Users/admin/Library/Preferences/"
                               "com.veridan-software.larkspanx.plist"), "w") as f:
            f.write(plist({"AgreementAccepted": True, "ShowIntro": False}))
        self.write_run("authorization.json", {"answer": "allow"})

    def write_run(self, name, doc):
        with open(os.path.join(self.mac, "run", name), "w") as f:
            json.dump(doc, f)

    def run_file(self, name):
        path = os.path.join(self.mac, "run", name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def requests(self):
        """The helper's requests after the registration and the locale."""
        return [line for line in self.run_file("fake-helper.log").splitlines()
                if line[:3] in ("101", "102", "103", "104", "105", "106")]

    def stop_service(self):
        env = dict(os.environ, SIMMAC_ROOT=self.mac, SIMMAC_TOOL="/bin/launchctl")
        try:
            subprocess.run([TOOL, "bootout", "system", DAEMON], env=env, capture_output=True,
                           timeout=15)
        except subprocess.TimeoutExpired:
            pass
        folder = os.path.join(self.mac, "root") + "/"
        deadline = time.time() + 5
        while time.time() < deadline:
            left = [pid for pid in os.listdir("/proc") if pid.isdigit() and
                    self.runs_from(pid, folder)]
            if not left:
                return
            time.sleep(0.2)
        for pid in left:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass

    @staticmethod
    def runs_from(pid, folder):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[0].decode().startswith(folder)
        except OSError:
            return False

    # A machine of its own disks.

    def disk(self, n, size, config, parts=()):
        image = os.path.join(self.mac, "disks", "disk%d.img" % n)
        with open(image, "wb") as f:
            f.truncate(size)
        if parts:
            subprocess.run(["sgdisk", "-o", "-a", "8"] + list(parts) + [image], check=True,
                           capture_output=True, timeout=60)
        with open(os.path.join(self.mac, "disks", "disk%d.json" % n), "w") as f:
            json.dump(config, f)

    def scripted_machine(self):
        """The system on APFS (its store on disk0, the container disk2), a
        USB disk of 16 GB, a disk image and two small disks either side of
        the smallest size listed."""
        self.disk(0, 256 << 20, {"model": "APPLE SSD"},
                  ["-n", "1:0:+8M", "-t", "1:EF00", "-n", "2:0:0", "-t", "2:AF0A"])
        with open(os.path.join(self.mac, "disks", "apfs.json"), "w") as f:
            json.dump({"containers": [{
                "bsd_name": "disk2", "stores": [{"bsd_name": "disk0s2"}],
                "volumes": [{"bsd_name": "disk2s1", "name": "Macintosh HD",
                             "role": "System"}]}]}, f)
        with open(os.path.join(self.mac, "system.json")) as f:
            system = json.load(f)
        system["root_volume"] = "disk2s1"
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump(system, f)
        external = {"internal": False, "protocol": "USB", "removable": True}
        self.disk(1, 16000000000, dict(external, model="USB Stick"),
                  ["-n", "1:0:0", "-t", "1:0700"])
        self.disk(3, 2 << 30, {"internal": False, "protocol": "Virtual Interface",
                               "model": "Disk Image"})
        self.disk(4, 943718400, dict(external, model="Small"))
        # The image holds whole blocks; the media reports one byte more.
        self.disk(5, 943718400, dict(external, model="Big Enough", media={"Size": 943718401}))

    def announce(self, line):
        with open(os.path.join(self.mac, "run", "diskarb.log"), "a") as f:
            f.write(line + "\n")

    def start_program(self, shots=None):
        clock = os.path.join(self.root, "clock")
        with open(clock, "w") as f:
            f.write("0")
        env = {"SIMMAC_ROOT": self.mac, "ORV_TEST_CLOCK_FILE": clock}
        if shots:
            env["APPKIT_INSPECT"] = shots
        self.write_run("fake-helper.json", {"after_register": [IDLE]})
        program = guitest.Program(PROGRAM, [], env)
        self.addCleanup(self.stop_service)
        self.addCleanup(self.check_output, program)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("Starting helper"), program.lines)
        self.program = program
        self.app = os.path.basename(PROGRAM)
        # The helper is idle once the resize screen shows: the mode selector
        # answers from then on.
        self.wait_for("the resize screen", lambda: atspi_tree.find(
            self.read(), None, None, "ResizeViewController"))
        return program

    def choose_mode(self, name):
        """A click on the toolbar's mode selector."""
        guitest.focus(guitest.window_id(TITLE))
        button = self.wait_for("the mode %r" % name, lambda: [
            b for b in [atspi_tree.find(self.read(), "push button", name)]
            if b and "enabled" in b["states"]])
        self.click(button[0])

    def tile_names(self):
        return [t["name"] for t in self.tiles() or []]

    def start(self, args, helper=None, shots=None):
        """The probe showing the screen; with `helper` (the fake helper's
        script) attached to the fake helper first."""
        env = {"SIMMAC_ROOT": self.mac}
        if shots:
            env["APPKIT_INSPECT"] = shots
        if helper is not None:
            self.write_run("fake-helper.json", helper)
            args = dict(args, attach=True)
            self.addCleanup(self.stop_service)
        program = guitest.Program(PROBE, ["RecoveryTargets", json.dumps(args)], env)
        self.addCleanup(self.check_output, program)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "no start: %s" % program.lines)
        self.program = program
        return program

    def check_output(self, program):
        bad = [line for line in program.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(program.lines))

    def read(self):
        app = atspi_tree.find_app(getattr(self, "app", APP))
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        return atspi_tree.windows(app)

    def wait_for(self, what, predicate, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.3)
        try:
            tiles = self.tile_names()
        except Exception:  # the bus may be between answers
            tiles = None
        self.fail("never: %s; tiles %r; output %s" % (what, tiles, self.program.lines))

    def tiles(self, trees=None):
        strip = atspi_tree.find(trees or self.read(), "list", "Disks")
        if strip is None:
            return None
        return [c for c in strip["children"] if c["role"] == "list item"]

    def continue_button(self, trees=None):
        return atspi_tree.find(trees or self.read(), "push button", "Continue")

    def shown_tiles(self):
        return self.wait_for("the tiles", lambda: self.tiles())

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def choose_first_disk(self):
        self.click(self.shown_tiles()[0])
        button = self.wait_for("Continue enabled", lambda: [
            b for b in [self.continue_button()] if b and "enabled" in b["states"]])
        self.click(button[0])

    def sheet(self, title):
        """Waits for the sheet's window and gives it the keyboard."""
        wid = guitest.window_id(title)
        self.assertIsNotNone(wid, "no sheet %r: %s" % (title, self.program.lines))
        guitest.focus(wid)
        return wid

    def press(self, name):
        button = self.wait_for("button %r" % name, lambda: [
            b for b in [atspi_tree.find(self.read(), "push button", name)]
            if b and "showing" in b["states"]])
        self.click(button[0])

    # The strip.

    def test_strip_lists_the_disks_in_one_row_in_both_themes(self):
        means = {}
        for theme in ("Light", "Dark"):
            with self.subTest(theme=theme):
                shots = os.path.join(self.root, theme)
                program = self.start({"disks": DISKS, "theme": theme}, shots=shots)
                try:
                    trees = self.read()
                    tiles = self.shown_tiles()
                    self.assertEqual([t["name"] for t in tiles], SHOWN)
                    xs = [t["extents"][0] for t in tiles]
                    self.assertEqual([t["extents"][2] for t in tiles], [178, 178])
                    self.assertEqual(xs[1] - xs[0], 178)
                    self.assertEqual(len({t["extents"][1] for t in tiles}), 1)
                    for tree in trees:
                        self.assertEqual(atspi_tree.check(tree), [])
                    self.assertEqual(program.lines.count("listing: 0"), 1, program.lines)
                    button = self.continue_button(trees)
                    self.assertNotIn("enabled", button["states"])
                    pictures = guitest.wait_files(shots, 1)
                    self.assertTrue(pictures)
                    shot = max(pictures, key=lambda p: (guitest.image_stat(p, "w"), p))
                    self.assertGreater(guitest.image_stat(shot, "standard_deviation"), 0.02)
                    self.assertEqual(guitest.text_cuts(shots), [])
                    means[theme] = guitest.image_stat(shot, "mean")
                finally:
                    program.stop()
        self.assertLess(means["Dark"], means["Light"] - 0.2, means)

    def test_five_disks_make_five_columns_and_the_option_key_lists_virtual_ones(self):
        five = [{"bsd": "disk%d" % (i + 1), "name": "Disk %d" % (i + 1),
                 "size": (i + 1) * 10 ** 10} for i in range(5)]
        program = self.start({"disks": five, "enableVirtualDisks": True})
        tiles = self.shown_tiles()
        self.assertEqual([t["name"] for t in tiles],
                         ["Disk %d (%s GB)" % (i + 1, s) for i, s in
                          enumerate(("9.31", "18.63", "27.94", "37.25", "46.57"))])
        xs = [t["extents"][0] for t in tiles]
        self.assertEqual([b - a for a, b in zip(xs, xs[1:])], [178] * 4)
        self.assertEqual(len({t["extents"][1] for t in tiles}), 1)
        self.assertEqual([t["extents"][2] for t in tiles], [178] * 5)
        # With the Option key the virtual-interface disks are asked for too.
        self.assertIn("listing: 2", program.lines)
        # The wheel over a tile scrolls the strip along its row.
        window = atspi_tree.find(self.read(), "frame", TITLE)
        right = window["extents"][0] + window["extents"][2]
        self.assertGreater(tiles[-1]["extents"][0] + 178, right)
        first = tiles[0]["extents"]
        guitest.xdotool("mousemove", "--sync", first[0] + 89, first[1] + 80)
        for _ in range(10):
            guitest.xdotool("click", 5)
        self.wait_for("the strip scrolled", lambda: self.tiles()[0]["extents"][0] < first[0])
        for _ in range(30):
            guitest.xdotool("click", 4)
        self.wait_for("the strip back", lambda: self.tiles()[0]["extents"][0] == first[0])
        # The keyboard walks the strip and brings the last tile in sight.
        guitest.focus(guitest.window_id(TITLE))
        for _ in range(5):
            guitest.key("Right")
        self.wait_for("the last tile selected", lambda: [
            t for t in (self.tiles() or [])[-1:] if "selected" in t["states"] or
            "enabled" in self.continue_button()["states"]])
        window = atspi_tree.find(self.read(), "frame", TITLE)
        last = self.tiles()[-1]["extents"]
        self.assertLessEqual(last[0] + last[2], window["extents"][0] + window["extents"][2])

    def test_the_machines_disks_and_a_disk_image_added_while_shown(self):
        self.scripted_machine()
        shots = os.path.join(self.root, "shots")
        self.start_program(shots)
        self.choose_mode("Create Bootable Media")
        shown = ["USB Stick (14.9 GB)", "Big Enough (900 MB)"]
        self.wait_for("the disks %r" % shown, lambda: self.tile_names() == shown)
        tiles = self.tiles()
        self.assertEqual([t["extents"][2] for t in tiles], [178, 178])
        self.assertEqual(tiles[1]["extents"][0] - tiles[0]["extents"][0], 178)
        self.assertEqual(tiles[0]["extents"][1], tiles[1]["extents"][1])
        pictures = guitest.wait_files(shots, 1)
        self.assertTrue(pictures)
        self.assertGreater(guitest.image_stat(pictures[-1], "standard_deviation"), 0.02)
        # A disk attached while the screen shows appears; one detached goes.
        self.disk(6, 4 << 30, {"internal": False, "protocol": "USB", "model": "New Stick"})
        self.announce("appeared disk6")
        self.wait_for("the new disk", lambda: self.tile_names() == shown + ["New Stick (4 GB)"])
        os.unlink(os.path.join(self.mac, "disks", "disk6.img"))
        self.announce("disappeared disk6")
        self.wait_for("the disk gone", lambda: self.tile_names() == shown)

    def test_with_the_option_key_disk_images_are_listed_too(self):
        # The screen as the main window makes it with the Option key held
        # at the mode's choice (that choice itself is tested in process).
        self.scripted_machine()
        for virtual, names in ((True, ["USB Stick (14.9 GB)", "Disk Image (2 GB)",
                                       "Big Enough (900 MB)"]),
                               (False, ["USB Stick (14.9 GB)", "Big Enough (900 MB)"])):
            with self.subTest(virtual=virtual):
                program = self.start({"enableVirtualDisks": virtual})
                try:
                    self.wait_for("the disks %r" % names, lambda: self.tile_names() == names)
                finally:
                    program.stop()

    def test_without_a_recovery_system_continue_shows_the_notice(self):
        self.scripted_machine()
        self.start_program()
        self.choose_mode("Create Bootable Media")
        self.wait_for("the disks", lambda: self.tiles())
        self.choose_first_disk()
        self.sheet("No Recovery System")
        self.press("OK")
        self.wait_for("the notice gone",
                      lambda: guitest.window_id("No Recovery System", 1) is None)
        self.assertEqual(self.requests(), [])

    # Continue with the fake helper.

    def test_a_refused_engine_reload_starts_nothing_and_leaves_the_screen_usable(self):
        self.start({"disks": DISKS, "space": 2400000000, "hasRecovery": True},
                   helper={"after_register": [IDLE], "codes": {"106": 5},
                           "on": {"106": [IDLE]}})
        self.choose_first_disk()
        self.sheet("Erase Disk")
        self.press("Yes")
        self.wait_for("the reload request", lambda: self.requests())
        time.sleep(1.5)
        self.assertEqual([r[:3] for r in self.requests()], ["106"])
        self.wait_for("Continue enabled again",
                      lambda: "enabled" in self.continue_button()["states"])

    def test_no_recovery_system_shows_the_notice_and_sends_nothing(self):
        self.start({"disks": DISKS, "hasRecovery": False},
                   helper={"after_register": [IDLE], "on": {"106": [IDLE]}})
        self.choose_first_disk()
        self.sheet("No Recovery System")
        self.press("OK")
        self.wait_for("the notice gone",
                      lambda: guitest.window_id("No Recovery System", 1) is None)
        time.sleep(1)
        self.assertEqual(self.requests(), [])
        self.assertIn("enabled", self.continue_button()["states"])

    def test_closing_a_question_starts_nothing(self):
        cases = [("erase confirmation by No", 2400000000, "Erase Disk", "No"),
                 ("erase confirmation by Escape", 2400000000, "Erase Disk", "Escape"),
                 ("keep or erase by Cancel", 2400000001, "Bootable Media", "Cancel"),
                 ("keep or erase by Escape", 2400000001, "Bootable Media", "Escape")]
        for label, space, title, how in cases:
            with self.subTest(label):
                self.setUp()
                try:
                    self.start({"disks": DISKS, "space": space, "hasRecovery": True},
                               helper={"after_register": [IDLE], "on": {"106": [IDLE]}})
                    self.choose_first_disk()
                    self.sheet(title)
                    if how == "Escape":
                        guitest.key("Escape")
                    else:
                        self.press(how)
                    self.wait_for("the sheet gone", lambda: guitest.window_id(title, 1) is None)
                    time.sleep(1)
                    self.assertEqual(self.requests(), [])
                    # The screen stays usable: the question comes again.
                    self.click(self.continue_button())
                    self.sheet(title)
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_an_answer_reloads_the_engine_then_starts_the_media_once(self):
        cases = [("confirmed erase", 2400000000, "Erase Disk", "Yes", "1"),
                 ("keep", 2400000001, "Bootable Media", "Keep", "0"),
                 ("erase", 2400000001, "Bootable Media", "Erase", "1")]
        for label, space, title, button, erase in cases:
            with self.subTest(label):
                self.setUp()
                try:
                    # Two idle states after the reload: one start.
                    self.start({"disks": DISKS, "space": space, "hasRecovery": True},
                               helper={"after_register": [IDLE],
                                       "on": {"106": [{"state": 2}, IDLE, IDLE],
                                              "103": [{"state": 2}]}})
                    self.choose_first_disk()
                    self.sheet(title)
                    self.press(button)
                    self.wait_for("the media request",
                                  lambda: [r for r in self.requests() if r.startswith("103 ")])
                    time.sleep(1.5)
                    requests = self.requests()
                    self.assertEqual([r[:3] for r in requests], ["106", "103"], requests)
                    self.assertIn(" /dev/disk1 " + SUBTITLES + " ", requests[1])
                    self.assertTrue(requests[1].endswith(" " + erase), requests[1])
                finally:
                    self.program.stop()
                    self.stop_service()


if __name__ == "__main__":
    if not PROBE or not PROGRAM:
        print("app_screen_probe or larkspanx_test: path not given")
        sys.exit(2)
    unittest.main()
