#!/usr/bin/python3
"""The main window through the whole LarkspanX program (and the screen
probe's operation screen) with the fake helper, each test on a simulated
Mac of its own, read through AT-SPI: which screen the helper's states and
disks lead to, the approval sheet whose end quits, and the operations from
their request to their result, an undelivered one included."""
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
PROBE = os.environ.get("app_screen_probe")
TOOL = os.environ.get("simmac_tool")
TITLE = "Veridan Larkspan"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
GIB = 1 << 30
IDLE = {"state": 1, "disks": 1}


def result_code(name):
    """An engine result code by its published name."""
    with open(os.environ["ORV_RESULT_CODES"]) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 2 and fields[1] == name:
                return int(fields[0], 0)
    raise KeyError(name)


def plist(values):
    body = "".join("<key>%s</key><%s/>" % (k, "true" if v else "false")
                   for k, v in sorted(values.items()))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict>'
            '</plist>\n' % body)


class MainWindowTest(unittest.TestCase):
    def setUp(self):
        self.extra_env = {}
        self.root = tempfile.mkdtemp(prefix="mainwin-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.clock = os.path.join(self.root, "clock")
        for d in ("run", "disks", "root/System/Library/CoreServices", "root/Volumes",
                  "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        self.write_run("authorization.json", {"answer": "allow"})

    # The machine.

    def machine(self, script, version="10.15.7", defaults=None):
        """The system's version, the fake helper's script and the
        application's settings (agreement accepted, no intro by default)."""
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump({"os": {"name": "macOS", "version": version, "build": "X"},
                       "model": "MacBookPro14,1", "sip": {"csr_active_config": 0},
                       "root_volume": "disk0s2"}, f)
        with open(os.path.join(self.mac, "root/System/Library/CoreServices/"
                               "SystemVersion.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>ProductVersion</key><string>%s</string></dict></plist>\n' % version)
        settings = {"AgreementAccepted": True, "ShowIntro": False}
        settings.update(defaults or {})
        with open(os.path.join(self.mac, "root/Users/admin/Library/Preferences/"
                               "com.veridan-software.larkspanx.plist"), "w") as f:
            f.write(plist(settings))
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

    def requests(self):
        """The helper's requests after the registration, as split lines."""
        return [line.split(" ") for line in self.run_file("fake-helper.log").splitlines()
                if line and line.split(" ")[0].isdigit() and line.split(" ")[0] != "100"]

    def stop_service(self, mac=None):
        """Ends the installer service of the machine, and whatever it
        started from the machine's folders is ended with it."""
        mac = mac or self.mac
        env = dict(os.environ, SIMMAC_ROOT=mac, SIMMAC_TOOL="/bin/launchctl")
        try:
            subprocess.run([TOOL, "bootout", "system", DAEMON], env=env, capture_output=True,
                           timeout=15)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.time() + 5
        while True:
            left = [pid for pid in os.listdir("/proc") if pid.isdigit() and
                    self.runs_from(pid, os.path.join(mac, "root"))]
            if not left:
                return
            if time.time() > deadline:
                for pid in left:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except OSError:
                        pass
                return
            time.sleep(0.2)

    @staticmethod
    def runs_from(pid, folder):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[0].decode().startswith(folder + "/")
        except OSError:
            return False

    def start(self, program=PROGRAM, args=(), shots=None):
        with open(self.clock, "w") as f:
            f.write("0")
        env = {"SIMMAC_ROOT": self.mac, "ORV_TEST_CLOCK_FILE": self.clock}
        if shots:
            env["APPKIT_INSPECT"] = shots
        env.update(getattr(self, "extra_env", {}))
        proc = guitest.Program(program, args, env)
        self.addCleanup(self.stop_service, self.mac)
        self.addCleanup(self.check_output, proc)
        self.addCleanup(proc.stop)
        self.assertIsNotNone(proc.wait_line("Starting helper" if program == PROGRAM else ""),
                             "no start: %s" % proc.lines)
        self.program = proc
        self.app_name = os.path.basename(program)
        return proc

    def check_output(self, proc):
        """No sanitizer report in what the program wrote."""
        bad = [line for line in proc.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(proc.lines))

    # Reading and pressing.

    def read(self):
        app = atspi_tree.find_app(self.app_name)
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        return atspi_tree.windows(app)

    def main_window(self, trees):
        for tree in trees:
            if tree["description"] == "MainWindowController":
                return tree
        return None

    def screen(self, trees=None):
        """The class of the main window's content screen."""
        window = self.main_window(trees if trees is not None else self.read())
        if window is None:
            return None
        for child in window["children"]:
            if child["role"] != "tool bar" and child["description"]:
                return child["description"]
        return None

    def wait_screen(self, name, timeout=20.0):
        deadline = time.time() + timeout
        seen = None
        while time.time() < deadline:
            try:
                seen = self.screen()
            except Exception:  # the bus may be between answers
                seen = None
            if seen == name:
                return self.read()
            time.sleep(0.3)
        self.fail("screen %r, expected %r; output %s" % (seen, name, self.program.lines))

    def wait_for(self, what, predicate, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.3)
        self.fail("never: %s; output %s" % (what, self.program.lines))

    def node(self, role, name, trees=None):
        found = atspi_tree.find(trees if trees is not None else self.read(), role, name)
        self.assertIsNotNone(found, "no %s %r" % (role, name))
        return found

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def press(self, name):
        self.click(self.node("push button", name))

    def labels(self, trees):
        window = self.main_window(trees)
        out = []

        def walk(node):
            if node["role"] in ("label", "text", "paragraph") and node["name"]:
                out.append(node["name"])
            for child in node["children"]:
                walk(child)
        walk(window)
        return out

    # Flow.

    def test_helper_states_and_disks_choose_the_screen(self):
        bad = {"bad": True}
        cases = [
            ("helper initialising", [{"state": 0}], "10.15.7", {}, "WaitViewController"),
            ("agreement not accepted", [{"state": 0}, IDLE], "10.15.7",
             {"AgreementAccepted": False}, "EULAViewController"),
            ("one good disk, intro", [{"state": 0}, IDLE], "10.15.7", {"ShowIntro": True},
             "IntroViewController"),
            ("one good disk", [IDLE], "10.15.7", {}, "ResizeViewController"),
            ("every disk bad", [{"state": 1, "disks": [bad, bad]}], "10.15.7", {},
             "InvalidDiskViewController"),
            ("no disk", [{"state": 1, "disks": 0}], "10.15.7", {}, "NoBootcampViewController"),
            ("full disk access on 13", [{"state": 1, "disks": 1, "full_disk_access": True}],
             "13.6.9", {}, "ApproveFullDiskAccessViewController"),
            ("full disk access before 13", [{"state": 1, "disks": 1, "full_disk_access": True}],
             "12.7", {}, "ResizeViewController"),
            ("full disk access skipped", [{"state": 1, "disks": 1, "full_disk_access": True}],
             "13.6.9", {"SkipFullDiskAccessCheck": True}, "ResizeViewController"),
        ]
        for label, steps, version, defaults, screen in cases:
            with self.subTest(label):
                self.setUp()
                try:
                    self.machine({"after_register": steps}, version, defaults)
                    self.start()
                    self.wait_screen(screen)
                    if screen == "WaitViewController":
                        # The start request stays pending: no locale yet.
                        time.sleep(1)
                        self.assertEqual([r[0] for r in self.requests()], [])
                    else:
                        self.assertEqual([r[:1] + r[2:] for r in self.requests()],
                                         [["107", "en"]])
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_the_extension_is_loaded_at_start_on_10_13_to_10_15(self):
        kext = "com.veridan-software.tarvex.kext"
        for version, loads in (("10.12.6", False), ("10.13", True), ("10.15.7", True),
                               ("11.0", False)):
            with self.subTest(version):
                self.setUp()
                try:
                    self.machine({"after_register": [IDLE]}, version)
                    self.signed_kext(kext)
                    self.start()
                    self.wait_screen("ResizeViewController")
                    if loads:
                        self.wait_for("the load", lambda: kext in self.run_file("kexts.json"))
                    else:
                        time.sleep(1)
                        self.assertNotIn(kext, self.run_file("kexts.json"))
                finally:
                    self.program.stop()
                    self.stop_service()

    def signed_kext(self, identifier):
        """/Library/Extensions/Tarvex.kext with that identifier, signed by
        the maker into a store of this test's own (a copy of the build's,
        which the application's signatures are in)."""
        store = os.path.join(self.root, "signatures")
        if not os.path.isdir(store):
            shutil.copytree(os.environ["ORV_SIGNATURE_STORE"], store)
        self.extra_env = {"SIMMAC_SIGNATURES": store}
        kext = os.path.join(self.mac, "root/Library/Extensions/Tarvex.kext")
        os.makedirs(os.path.join(kext, "Contents/MacOS"))
        with open(os.path.join(kext, "Contents/Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>CFBundleExecutable</key><string>tarvex</string>'
                    '<key>CFBundleIdentifier</key><string>%s</string></dict></plist>\n'
                    % identifier)
        with open(os.path.join(kext, "Contents/MacOS/tarvex"), "w") as f:
            f.write("driver " + self.root)
        subprocess.run([os.environ["sim_codesign"], "sign", "--team", os.environ["ORV_MAKER_TEAM"],
                        "--identifier", identifier, kext], check=True, capture_output=True,
                       env=dict(os.environ, SIMMAC_SIGNATURES=store), timeout=60)

    def test_intro_leads_to_the_first_good_disk(self):
        # The resize request names the selected disk's macOS side.
        for label, disks, selected in (
                ("both good", [{"left_name": "First"}, {"left_name": "Second"}], "disk0s2"),
                ("first bad", [{"bad": True, "left_name": "First"}, {"left_name": "Second"}],
                 "disk1s2")):
            with self.subTest(label):
                self.setUp()
                try:
                    self.machine({"after_register": [{"state": 0}, {"state": 1, "disks": disks}]},
                                 defaults={"ShowIntro": True})
                    self.start()
                    self.wait_screen("IntroViewController")
                    self.press("Continue")
                    self.wait_screen("ResizeViewController")
                    self.press("Resize")
                    # Confirmed on its sheet.
                    self.wait_for("the confirmation", lambda: atspi_tree.find(
                        self.read(), "dialog", "Confirm resize"))
                    self.press("Continue")
                    self.wait_for("the resize request",
                                  lambda: [r for r in self.requests() if r[0] == "101"])
                    resize = [r for r in self.requests() if r[0] == "101"][0]
                    self.assertEqual(resize[2:], [selected, str(100 * GIB)])
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_no_helper_shows_the_alert_whose_dismissal_quits(self):
        # The administrator cancels the service's installation: no client.
        self.machine({"after_register": [IDLE]})
        self.write_run("authorization.json", {"answer": "cancel"})
        proc = self.start()
        self.wait_for("the alert", lambda: atspi_tree.find(
            self.read(), None, "Failed to attach to helper"))
        self.press("OK")
        self.assertEqual(proc.wait(20), 0, proc.lines)
        self.assertEqual(self.requests(), [])

    def test_approval_event_shows_the_sheet_whose_end_quits(self):
        self.machine({"after_register": [{"state": 0}, {"policy_warning": True}]})
        proc = self.start()
        trees = self.wait_for("the approval sheet", lambda: atspi_tree.find(
            self.read(), None, None, "KextApprovalViewController") and self.read())
        self.assertIsNotNone(atspi_tree.find(trees, "push button", "Close Larkspan"))
        self.press("Close Larkspan")
        self.assertEqual(proc.wait(20), 0, proc.lines)

    # Operations.

    def operation(self, args, on, steps=(IDLE,), codes=None, shots=None):
        self.machine({"after_register": list(steps), "on": on, "codes": codes or {}})
        self.start(PROBE, ["MainWindowOperation", json.dumps(args)], shots)

    def check_pictures(self, shots, count):
        """Each picture of the window is drawn, and no text is cut."""
        pictures = guitest.wait_files(shots, count)
        self.assertGreaterEqual(len(pictures), count)
        for png in pictures:
            self.assertGreater(guitest.image_stat(png, "standard_deviation"), 0.01, png)
        self.assertEqual(guitest.text_cuts(shots), [])

    def test_resize_reports_progress_and_its_result(self):
        pause = {"sleep_ms": 700}
        shots = os.path.join(self.root, "shots")
        os.makedirs(shots)
        self.operation({"operation": "resize", "delta": -10 * GIB, "dump": True}, {"101": [
            {"state": 2}, pause, {"progress": 0}, pause, {"progress": 33}, pause,
            {"progress": 66}, pause, {"progress": 100}, pause,
            {"result": 0}, IDLE]}, shots=shots)
        self.wait_for("the resize request", lambda: [r for r in self.requests()
                                                     if r[0] == "101"])
        resize = [r for r in self.requests() if r[0] == "101"][0]
        # leftSize + delta - CSDeadweightSize (none here).
        self.assertEqual(resize[2:], ["disk0s2", str(90 * GIB)])
        trees = self.wait_screen("ProgressViewController")
        self.assertIn("Resizing Volumes", self.labels(trees))
        # The bar follows the units: the helper's one run fills it.
        seen = []
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                trees = self.read()
            except Exception:  # the bus may be between answers
                continue
            if self.screen(trees) != "ProgressViewController":
                break
            bar = atspi_tree.find(trees, "progress bar")
            if bar and "value" in bar and (not seen or seen[-1] != bar["value"][0]):
                seen.append(bar["value"][0])
            time.sleep(0.1)
        # Percents 0, 33, 66, 100 are the units themselves.
        units = [round(v) for v in seen]
        self.assertEqual(units, sorted(units), seen)
        self.assertTrue(set(units) <= {0, 33, 66, 100}, seen)
        self.assertIn(33, units, seen)
        self.assertIn(100, units, seen)
        self.wait_screen("ResultViewController")
        # The summary as the screen holds it, in both themes.
        first = self.dump_texts()
        second = self.dump_texts()
        self.assertEqual([t for t, _ in first], [t for t, _ in second])
        summary = "\n".join(t for t, _ in first)
        # The disk's sides: 100 GiB and 50 GiB, 10 GiB moved (decimal units).
        lines = ["Your Macintosh HD volume is decreased by 10.74 GB and now became 96.64 GB",
                 "Your BOOTCAMP volume is increased by 10.74 GB and now became 64.42 GB"]
        at = [summary.find(line) for line in lines]
        self.assertTrue(all(a >= 0 for a in at) and at == sorted(at), summary)
        # Highlights come from the template: never inside a volume's name.
        for text, runs in first:
            names = [(m, m + len(n)) for n in ("Macintosh HD", "BOOTCAMP")
                     for m in range(len(text)) if text.startswith(n, m)]
            base = runs[0][2] if runs else None
            for start, length, colour, _ in runs:
                if colour != base:
                    for a, b in names:
                        self.assertFalse(start < b and a < start + length, (text, runs))
        # Highlighted ranges follow the theme; the plain text does not move.
        self.assertNotEqual([r for _, r in first], [r for _, r in second])
        # Wait, Progress and Result: drawn, nothing cut.
        self.check_pictures(shots, 3)

    def dump_texts(self):
        """Switches the probe's theme and reads its dump: (text, runs) of
        each text view, a run being (location, length, colour, bold)."""
        self.program.signal(signal.SIGUSR2)
        self.assertIsNotNone(self.program.wait_line("theme: "), self.program.lines)
        texts = []
        while True:
            line = self.program.wait_line("")
            self.assertIsNotNone(line, self.program.lines)
            if line == "dumped":
                return texts
            if line.startswith("text "):
                texts.append((json.loads(line.split(" ", 2)[2]), []))
            elif line.startswith("run ") and texts:
                parts = line.split(" ")
                texts[-1][1].append((int(parts[2]), int(parts[3]), parts[4], "bold" in parts[5:]))

    def test_cross_linked_files_name_the_macos_volume(self):
        # The engine's code reaches the Result screen as it stands: the
        # screen names the macOS side's volume (in bold, which the Result
        # screen's own tests read) instead of the helper's text.
        self.operation({"operation": "resize", "delta": -10 * GIB}, {"101": [
            {"state": 2}, {"result": result_code("kBioErrCheckFoundErrors"),
                           "text": "The helper's own text."}, IDLE]})
        trees = self.wait_screen("ResultViewController")
        text = " ".join(self.labels(trees))
        self.assertIn("volume Macintosh HD has allocation errors", text)
        self.assertNotIn("The helper's own text.", text)

    def test_an_undelivered_command_is_shown(self):
        # A new size below the disk's minimum is never sent; a request the
        # helper refuses ends there too. Neither screen waits for a result.
        cases = [("resize below the minimum", {"operation": "resize", "delta": -95 * GIB}, {},
                  "ResultViewController",
                  "The request was not sent: its values are outside the disk's limits."),
                 ("repair refused", {"operation": "fixLayout"}, {"102": 5},
                  "ResultViewController", "It failed!"),
                 ("media refused", {"operation": "createRecoveryDisk"}, {"103": 5},
                  "RecoveryFailController", None)]
        for label, args, codes, screen, text in cases:
            with self.subTest(label):
                self.setUp()
                try:
                    self.operation(args, {}, codes=codes)
                    trees = self.wait_screen(screen)
                    if text:
                        self.assertIn(text, self.labels(trees))
                finally:
                    self.program.stop()
                    self.stop_service()

    def test_repair_failure_shows_it_failed(self):
        self.operation({"operation": "fixLayout"}, {"102": [
            {"state": 2}, {"result": 3758097084, "text": "The partition tables disagree."},
            IDLE]})
        trees = self.wait_screen("ResultViewController")
        self.assertIn("It failed!", self.labels(trees))
        self.assertEqual([r[:1] + r[2:] for r in self.requests() if r[0] == "102"],
                         [["102", "disk0"]])

    def test_media_success_without_boot_selection_offers_no_restart(self):
        self.operation({"operation": "createRecoveryDisk", "BSDName": "/dev/disk3"}, {"103": [
            {"state": 2}, {"result": 0}, IDLE]})
        trees = self.wait_for("the success sheet", lambda: atspi_tree.find(
            self.read(), None, None, "RecoverySuccessModalController") and self.read())
        cancel = atspi_tree.find(trees, "push button", "Cancel")
        self.assertTrue(cancel is None or "showing" not in cancel["states"],
                        json.dumps(trees, indent=1))
        self.assertIn("showing", self.node("push button", "Close", trees)["states"])
        media = [line for line in self.run_file("fake-helper.log").splitlines()
                 if line.startswith("103 ")]
        self.assertEqual(len(media), 1)
        self.assertIn("/dev/disk3 Veridan Larkspan bootable media Veridan SIP Management Utility",
                      media[0])
        self.press("Close")
        self.wait_screen("RecoverySuccessController")
        self.assertEqual([r for r in self.requests() if r[0] == "104"], [])

    def test_media_success_may_restart_from_the_new_media(self):
        bootable = {"state": 1, "disks": 1, "can_set_bootable": True}
        self.operation({"operation": "createRecoveryDisk", "BSDName": "/dev/disk3"}, {
            "103": [{"state": 2}, {"result": 0}, bootable],
            "104": [{"state": 2}, {"result": 0}, bootable]}, steps=(bootable,))
        restart = self.wait_for("the offer to restart", lambda: [
            n for n in [atspi_tree.find(self.read(), "push button", "Restart Now")]
            if n and "showing" in n["states"]])
        self.click(restart[0])
        self.wait_for("the boot selection", lambda: [r for r in self.requests()
                                                     if r[0] == "104"])
        self.assertEqual([r[:1] + r[2:] for r in self.requests() if r[0] == "104"],
                         [["104", "/dev/disk3"]])
        self.wait_for("the restart", lambda: "rest" in self.run_file("restart.json"))

    def test_boot_selection_restarts_and_shows_the_result_a_minute_later(self):
        self.operation({"operation": "setDiskBootable", "devicePath": "/dev/disk3s2"}, {"104": [
            {"state": 2}, {"result": 0}, IDLE]})
        self.wait_for("the restart", lambda: "rest" in self.run_file("restart.json"))
        self.assertEqual([r[:1] + r[2:] for r in self.requests() if r[0] == "104"],
                         [["104", "/dev/disk3s2"]])
        time.sleep(1)
        self.assertNotEqual(self.screen(), "ResultViewController")
        with open(self.clock, "w") as f:
            f.write("60")
        self.wait_screen("ResultViewController")

    def test_helper_death_during_a_resize_says_it_was_interrupted(self):
        self.operation({"operation": "resize", "delta": -10 * GIB}, {"101": [
            {"state": 2}, {"progress": 10}, {"sleep_ms": 500}, {"exit": 0}]})
        trees = self.wait_for("the alert", lambda: atspi_tree.find(
            self.read(), None, "Helper crashed.") and self.read())
        texts = json.dumps(trees)
        self.assertIn("interrupted", texts)
        self.assertIn("again", texts)
        self.press("OK")
        self.assertIsNotNone(self.program.wait(20), self.program.lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
