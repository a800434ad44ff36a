#!/usr/bin/python3
"""The SIP utility in a real X window, each test on a simulated Mac of its
own: the layout per mode read through AT-SPI (check boxes editable only in
the manual mode, the description, Restart enabled exactly when a change is
pending), the pop-up and check boxes by keyboard and by xdotool clicks,
manual mirroring the current state, a help text at the pointer, Restart's
runs in order before Startup Disk and the utilities' force-termination,
Cancel and closing writing nothing, and csrutil's refusals shown in an
alert that keeps the utility open."""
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

UTILITY = os.environ.get("sip_utility")
APP = "Veridan SIP Management Utility"
TITLE = "Veridan SIP Management Utility"

BOXES = ["File System Protections", "Kext Signing", "Debugging Restrictions",
         "DTrace Restrictions", "NVRAM Protections"]
FS, KEXT, DEBUG, DTRACE, NVRAM = BOXES
MODES = ["Enable SIP (macOS default)",
         "Disable SIP only for File System Protections (allow LarkSpan operations)",
         "Disable SIP entirely", "Specify SIP parameters manually"]
DESCRIPTIONS = [
    "This is default macOS state for SIP. Enabled SIP prevents LarkSpan from resizing system "
    "disk volumes in live macOS.",
    "This allows LarkSpan performing system disk volume resizing operations in live macOS "
    "without rebooting into macOS Recovery Mode.",
    "This option will disable System Integrity Protection for the entire operating system. It "
    "is not recommended unless you know exactly what you need it for.",
    ""]
def close_window(wid):
    """What a window manager's close button sends: WM_DELETE_WINDOW (xdotool's
    windowclose destroys the window instead)."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 16)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(wid)
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


STARTUP_DISK = "/Applications/Utilities/Startup Disk.app/Contents/MacOS/Startup Disk"


class SipWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sip-window-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))

    # The machine and the program.

    def machine(self, word, recovery=True, unreadable=False, csrutil=None):
        system = {"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
                  "sip": {"csr_active_config": word}, "root_volume": "disk0s2",
                  "recovery": recovery}
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump(system, f)
        if unreadable:
            self.write_run("dl.json", {"missing_symbols": ["csr_get_active_config"]})
        if csrutil is not None:
            self.write_run("csrutil.json", csrutil)

    def write_run(self, name, doc):
        with open(os.path.join(self.mac, "run", name), "w") as f:
            json.dump(doc, f)

    def run_file(self, name):
        path = os.path.join(self.mac, "run", name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def runs(self):
        text = self.run_file("tools.log") or ""
        return [line.split("\t") for line in text.splitlines() if line]

    def start(self, shots=None):
        env = {"SIMMAC_ROOT": self.mac}
        if shots:
            env["APPKIT_INSPECT"] = shots
        program = guitest.Program(UTILITY, (), env)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "no start: %s" % program.lines)
        self.wid = guitest.window_id(TITLE)
        self.assertIsNotNone(self.wid, "no window %r" % TITLE)
        guitest.focus(self.wid)
        return program

    def read(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the utility is not on the accessibility bus")
        return atspi_tree.windows(app)

    def node(self, role, name):
        found = atspi_tree.find(self.read(), role, name)
        self.assertIsNotNone(found, "no %s %r" % (role, name))
        return found

    def select_mode(self, index):
        """By keyboard: the pop-up has the focus at launch; Up to the top,
        then Down to the mode."""
        self.focus_popup()
        guitest.key(*(["Up"] * 3 + ["Down"] * index))

    def focus_popup(self):
        popup = atspi_tree.find(self.read(), "combo box")
        self.assertIsNotNone(popup)
        if "focused" not in popup["states"]:
            self.click(popup)

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def expect(self, checked, boxes_enabled, restart_enabled, description):
        """The expected tree of the window in one state."""
        elements = [{"role": "combo box", "description": "modeSelector modeSelected:"}]
        for box in BOXES:
            elements.append({"role": "check box", "name": box, "states": [
                "checked" if box in checked else "!checked",
                "enabled" if boxes_enabled else "!enabled"]})
        elements.append({"role": "push button", "name": "Restart",
                         "states": ["enabled" if restart_enabled else "!enabled"]})
        elements.append({"role": "push button", "name": "Cancel", "states": ["enabled"]})
        if description:
            elements.append({"role": "label", "name": description})
        expected = {"windows": [{"role": "frame", "name": TITLE, "elements": elements}]}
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

    # The tests.

    def test_layout_per_mode(self):
        """SIP fully on: nothing pending at launch; each mode's choice,
        description and Restart; the pop-up lists the four titles."""
        self.machine(0)
        shots = os.path.join(self.root, "shots")
        os.makedirs(shots)
        self.start(shots)
        self.expect(BOXES, False, False, DESCRIPTIONS[0])
        popup = atspi_tree.find(self.read(), "combo box")
        self.assertEqual(popup["name"], MODES[0])
        cases = [
            (1, [KEXT, DEBUG, DTRACE, NVRAM], False, True),
            (2, [], False, True),
            (3, BOXES, True, False),  # manual mirrors the state: nothing pending
            (0, BOXES, False, False),
        ]
        for index, checked, editable, pending in cases:
            with self.subTest(mode=MODES[index]):
                self.select_mode(index)
                self.assertEqual(self.node("combo box", MODES[index])["name"], MODES[index])
                self.expect(checked, editable, pending, DESCRIPTIONS[index])
        # The window's pictures: drawn (not uniform), no text cut.
        pictures = guitest.wait_files(shots, 1)
        self.assertTrue(pictures)
        for png in pictures:
            self.assertGreater(guitest.image_stat(png, "standard_deviation"), 0.01, png)
        # The help buttons draw "?" (the inspection measures their longer
        # accessible names), and the description wraps: its lines must fit
        # its height instead.
        cuts = [c for c in guitest.text_cuts(shots)
                if "(helpPressed:)" not in c and not any(d and d in c for d in DESCRIPTIONS)]
        self.assertEqual(cuts, [])
        for name in sorted(os.listdir(shots)):
            if name.endswith(".json"):
                with open(os.path.join(shots, name)) as f:
                    for t in json.load(f)["texts"]:
                        if t["name"] in DESCRIPTIONS:
                            lines = -(-t["textWidth"] // max(1, t["width"] - 8))
                            self.assertLessEqual(lines * t["textHeight"], t["height"], t)

    def test_mode_by_clicks(self):
        """The pop-up opened by a click and a mode picked by a click in its
        menu (the menu's own X window, below the pop-up: four equal rows)."""
        self.machine(0)
        program = self.start()
        popup = self.node("combo box", MODES[0])
        self.click(popup)
        menu = None
        deadline = time.time() + 5
        while menu is None and time.time() < deadline:
            for wid in guitest.xdotool("search", "--onlyvisible", "--pid",
                                       program.proc.pid).split():
                if wid == self.wid:
                    continue
                geometry = dict(line.split("=") for line in guitest.xdotool(
                    "getwindowgeometry", "--shell", wid).splitlines() if "=" in line)
                if int(geometry.get("HEIGHT", 0)) > 40:
                    menu = {k: int(v) for k, v in geometry.items() if k != "SCREEN"}
            time.sleep(0.2)
        self.assertIsNotNone(menu, "no menu window")
        row = menu["HEIGHT"] / 4.0
        guitest.xdotool("mousemove", "--sync", menu["X"] + menu["WIDTH"] // 2,
                        int(menu["Y"] + row * 2.5))
        guitest.xdotool("click", 1)
        time.sleep(0.3)
        self.assertEqual(atspi_tree.find(self.read(), "combo box")["name"], MODES[2])
        self.expect([], False, True, DESCRIPTIONS[2])

    def test_unreadable_then_manual(self):
        """An unreadable word keeps the starting states: Restart is enabled
        at once; manual shows fs off and the rest on, nothing pending."""
        self.machine(0, unreadable=True)
        self.start()
        self.expect(BOXES, False, True, DESCRIPTIONS[0])
        self.select_mode(3)
        self.expect([KEXT, DEBUG, DTRACE, NVRAM], True, False, None)

    def test_manual_ticks_by_click_and_space_and_discarded(self):
        """Word 2: manual mirrors it; Tab and Space, and clicks, change the
        choice; away and back to manual discards the ticks."""
        self.machine(2)
        self.start()
        self.expect(BOXES, False, True, DESCRIPTIONS[0])
        self.select_mode(1)
        self.expect([KEXT, DEBUG, DTRACE, NVRAM], False, False, DESCRIPTIONS[1])
        self.select_mode(3)
        rest = [KEXT, DEBUG, DTRACE, NVRAM]
        self.expect(rest, True, False, None)
        # Tab from the pop-up reaches the first check box; Space ticks it.
        guitest.key("Tab")
        self.assertIn("focused", self.node("check box", FS)["states"])
        guitest.key("space")
        self.expect(BOXES, True, True, None)
        # A click takes it back: nothing pending.
        self.click(self.node("check box", FS))
        self.expect(rest, True, False, None)
        self.click(self.node("check box", DTRACE))
        self.expect([KEXT, DEBUG, NVRAM], True, True, None)
        self.select_mode(0)
        self.select_mode(3)
        self.expect(rest, True, False, None)

    def test_help_text_at_the_pointer(self):
        self.machine(0)
        self.start()
        help_button = self.node("push button", "About Kext Signing")
        self.click(help_button)
        text = "Kernel extensions must be signed with a Developer ID for Signing Kexts certificate."
        deadline = time.time() + 5
        tip = None
        while tip is None and time.time() < deadline:
            tip = atspi_tree.find(self.read(), None, text)
            time.sleep(0.2)
        self.assertIsNotNone(tip, json.dumps(self.read(), indent=1))
        # Shown where the pointer is (the button's middle).
        x, y, w, h = help_button["extents"]
        tx, ty, tw, th = tip["extents"]
        self.assertLess(abs(tx - (x + w // 2)), 40)
        self.assertLess(abs(ty - (y + h // 2)), 60)

    def restart_case(self, word, mode, second_run, lifted):
        self.machine(word)
        # A running "OS X Utilities" that Restart must end.
        sleeper = subprocess.Popen(["sleep", "120"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        self.write_run("apps.json", {"running": [{"bundle": "com.apple.OS-X-Utilities",
                                                  "pid": sleeper.pid}]})
        program = self.start()
        self.select_mode(mode)
        self.click(self.node("push button", "Restart"))
        self.assertEqual(program.wait(30), 0, program.lines)
        runs = self.runs()
        self.assertEqual(runs[:3], [["/usr/bin/csrutil", "clear"], second_run, [STARTUP_DISK]],
                         runs)
        self.assertEqual(json.loads(self.run_file("csrutil.json"))["next_config"], lifted)
        apps = json.loads(self.run_file("apps.json"))
        self.assertIn(sleeper.pid, [a.get("pid") for a in apps.get("terminated", [])]
                      if isinstance(apps.get("terminated"), list) else [], apps)

    def test_restart_from_fully_on_to_file_system_only(self):
        self.restart_case(0, 1, ["/usr/bin/csrutil", "enable", "--without", "fs"], 2)

    def test_restart_entirely(self):
        self.restart_case(0, 2, ["/usr/bin/csrutil", "enable", "--without", "kext", "--without",
                                 "fs", "--without", "debug", "--without", "dtrace",
                                 "--without", "nvram"], 0x67)

    def test_cancel_and_close_write_nothing(self):
        for leave in ("cancel", "close"):
            with self.subTest(leave=leave):
                self.machine(0, csrutil={"next_config": 5})
                before = (self.run_file("tools.log"), self.run_file("csrutil.json"))
                program = self.start()
                self.select_mode(2)
                if leave == "cancel":
                    self.click(self.node("push button", "Cancel"))
                else:
                    close_window(self.wid)
                self.assertEqual(program.wait(30), 0, program.lines)
                self.assertEqual((self.run_file("tools.log"), self.run_file("csrutil.json")),
                                 before)

    def refusal_case(self, csrutil, recovery, runs_before_alert):
        self.machine(0, recovery=recovery, csrutil=csrutil)
        program = self.start()
        self.select_mode(1)
        self.click(self.node("push button", "Restart"))
        deadline = time.time() + 10
        alert = None
        while alert is None and time.time() < deadline:
            alert = atspi_tree.find(self.read(), "alert")
            time.sleep(0.3)
        self.assertIsNotNone(alert, json.dumps(self.read(), indent=1))
        runs = self.runs()
        self.assertEqual(runs, runs_before_alert)
        self.assertNotIn([STARTUP_DISK], runs)
        self.assertIsNone(program.proc.poll(), "the utility quit")
        return alert

    def test_refused_outside_recovery(self):
        alert = self.refusal_case(None, False, [["/usr/bin/csrutil", "clear"]])
        texts = [n["name"] for n in atspi_tree._all(alert)]
        self.assertTrue(any("Recovery" in t for t in texts), texts)
        guitest.key("Return")
        time.sleep(0.5)
        # The states stay: Restart stays enabled.
        self.expect([KEXT, DEBUG, DTRACE, NVRAM], False, True, DESCRIPTIONS[1])

    def test_scripted_failure_of_the_second_run(self):
        alert = self.refusal_case({"fail": [2], "message": "csrutil: scripted refusal"}, True,
                                  [["/usr/bin/csrutil", "clear"],
                                   ["/usr/bin/csrutil", "enable", "--without", "fs"]])
        texts = [n["name"] for n in atspi_tree._all(alert)]
        self.assertTrue(any("scripted refusal" in t for t in texts), texts)
        guitest.key("Return")
        time.sleep(0.5)
        self.expect([KEXT, DEBUG, DTRACE, NVRAM], False, True, DESCRIPTIONS[1])


if __name__ == "__main__":
    unittest.main()
