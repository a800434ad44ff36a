#!/usr/bin/python3
"""The partition bar in a real X window through the screen probe, for the
sample disk and for a CoreStorage-like record whose limits are no whole
gigabytes: the divider dragged with the mouse to both ends and to the
middle, moved by Left, Right, Page Up, Page Down, Home and End, and a right
size typed into its box. After each step the two size fields show the left
and right sizes (decimal gigabytes, at most two decimals, half to even on
the bytes), the divider's AT-SPI value and limits are the left size and the
record's limits in bytes, delta stays in range, the segment and slider
frames are those of the bar layout (computed here on their own), and every
edit changes delta exactly once."""
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from decimal import ROUND_HALF_EVEN, Decimal

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
APP = "LarkspanX Probe"
TITLE = "Veridan Larkspan"
GB = 10 ** 9
WIDTH = 660

SAMPLE = {"leftSize": 300 * GB, "leftSizeMin": 120 * GB, "leftSizeMax": 450 * GB,
          "leftUsed": 100 * GB, "rightSize": 200 * GB, "rightUsed": 40 * GB}
# A CoreStorage volume on the left: the helper's limits carry the volume's
# overhead, so none of them is a whole number of gigabytes.
CORESTORAGE = {"leftSize": 499_963_174_912, "leftSizeMin": 187_654_321_987,
               "leftSizeMax": 689_012_345_678, "leftUsed": 151_234_567_890,
               "rightSize": 250_790_436_864, "rightUsed": 61_000_000_001,
               "CSDeadweightSize": 134_217_728, "CSBSDName": "disk2",
               "leftName": "Macintosh HD (CoreStorage)"}


def as_shown(record):
    """The disk as the application reads the record: the left values carry
    the CoreStorage overhead."""
    disk = dict(record)
    extra = record.get("CSDeadweightSize", 0)
    for key in ("leftSize", "leftSizeMin", "leftSizeMax", "leftUsed"):
        disk[key] = record[key] + extra
    return disk


def gigabytes(size):
    """The size field's text in en_US."""
    value = (Decimal(size) / Decimal(GB)).quantize(Decimal("0.01"), rounding=ROUND_HALF_EVEN)
    text = "{:,.2f}".format(value)
    return text.rstrip("0").rstrip(".") if "." in text else text


def round_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def bar_layout(disk, delta, width=WIDTH):
    """The frames the bar gives its segments and slider, as the layout
    rules put them (y from the bar's top edge)."""
    size, right = disk["leftSize"], disk["rightSize"]
    low, high = min(disk["leftSizeMin"], size), max(disk["leftSizeMax"], size)
    used, right_used = min(disk["leftUsed"], size), min(disk["rightUsed"], right)
    scale = float(size + right) / (width - 42)
    if scale == 0:
        scale = 1.0
    m = (high - 1 if high >= 2 else 1) if low == high else low
    position, span = size - m + delta, high - m
    leading = round_away(low / scale + 20)
    trailing = round_away((width - 20) - (right - (high - size)) / scale)
    knob = round_away((trailing - leading) * float(position) / float(span) + leading)
    left_used = min(math.ceil(used / scale), knob - 21)
    right_used_width = min(math.floor(right_used / scale), (width - 20) - 1 - knob)
    return {"left": [20, 36, knob - 1 - 20, 28],
            "right": [knob + 1, 36, (width - 20) - (knob + 1), 28],
            "slider": [leading - 10, 24, trailing - leading + 20, 26],
            "used": [left_used, right_used_width],
            "threshold": [leading - 20 - left_used, (width - 20) - trailing - right_used_width]}


USED = (74, 144, 226)
THRESHOLD = (155, 184, 216)
FREE = (179, 188, 199)


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def parse_report(delta_line, frames_line):
    d = delta_line.split()
    f = [float(x) for x in frames_line.split()[1:13]]
    rest = frames_line.split()
    used = [float(rest[14]), float(rest[15])]
    threshold = [float(rest[17]), float(rest[18])]
    return ({"delta": int(d[1]), "changes": int(d[3]), "left": int(d[5]), "right": int(d[7])},
            {"left": f[0:4], "right": f[4:8], "slider": f[8:12], "used": used,
             "threshold": threshold})


def accessible(app, role, description_start):
    stack = [app]
    while stack:
        acc = stack.pop()
        if acc is None:
            continue
        if acc.getRoleName() == role and (acc.description or "").startswith(description_start):
            return acc
        stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
    return None


class ResizeBarWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="resize-bar-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump({"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
                       "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}, f)

    def start(self, disk):
        self.disk = as_shown(disk)
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        env = {"SIMMAC_ROOT": self.mac, "LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8",
               "APPKIT_INSPECT": self.shots}
        args = dict(disk, width=WIDTH, theme="Light")
        self.program = guitest.Program(PROBE, ["LkResizeView", json.dumps(args)], env)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready"), "no start: %s" % self.program.lines)
        wid = guitest.window_id(TITLE)
        self.assertIsNotNone(wid, "no window %r" % TITLE)
        guitest.focus(wid)
        self.app = atspi_tree.find_app(APP)
        self.assertIsNotNone(self.app, "the probe is not on the accessibility bus")
        self.state = self.first_report()
        self.assertEqual(self.state["delta"], 0)

    def first_report(self):
        """The report the bar made when it was first drawn, which may come
        before or after "ready"."""
        deltas = [i for i, l in enumerate(self.program.lines) if l.startswith("delta ")]
        frames = [i for i, l in enumerate(self.program.lines) if l.startswith("frames ")]
        if not deltas or not frames:
            return self.report()
        state, shown = parse_report(self.program.lines[deltas[-1]], self.program.lines[frames[-1]])
        self.assertEqual(shown, bar_layout(self.disk, state["delta"]))
        return state

    def report(self, timeout=10.0):
        """The probe's next report of the bar, checked against the layout."""
        line = self.program.wait_line("delta ", timeout)
        self.assertIsNotNone(line, "no report: %s" % self.program.lines[-5:])
        frames = self.program.wait_line("frames ", timeout)
        self.assertIsNotNone(frames, "no frames: %s" % self.program.lines[-5:])
        state, shown = parse_report(line, frames)
        expected = bar_layout(self.disk, state["delta"])
        for key in ("left", "right", "slider", "used", "threshold"):
            self.assertEqual(shown[key], expected[key], "%s at delta %d" % (key, state["delta"]))
        return state

    def settle(self):
        """Reads reports until none comes for a moment; the last one."""
        while True:
            line = self.program.wait_line("delta ", 1.0)
            if line is None:
                return self.state
            frames = self.program.wait_line("frames ", 5.0)
            state, shown = parse_report(line, frames)
            self.assertEqual(shown, {k: v for k, v in bar_layout(self.disk,
                                                                 state["delta"]).items()})
            self.state = state

    def low(self):
        return min(self.disk["leftSizeMin"], self.disk["leftSize"]) - self.disk["leftSize"]

    def high(self):
        return self.disk["leftSizeMax"] - self.disk["leftSize"]

    def divider(self):
        node = accessible(self.app, "slider", "resizeView/slider")
        self.assertIsNotNone(node, "no divider")
        self.assertEqual(node.description, "resizeView/slider")
        return node

    def field(self, side):
        node = accessible(self.app, "text", "resizeView/%sVolumeControls/sizeField" % side)
        self.assertIsNotNone(node, "no %s size field" % side)
        return node

    def field_text(self, side):
        text = self.field(side).queryText()
        return text.getText(0, text.characterCount)

    def check_shown(self):
        """The fields, the divider's value and delta agree with the report."""
        state = self.state
        self.assertGreaterEqual(state["delta"], self.low())
        self.assertLessEqual(state["delta"], self.high())
        left = self.disk["leftSize"] + state["delta"]
        right = self.disk["rightSize"] - state["delta"]
        self.assertEqual((state["left"], state["right"]), (left, right))
        deadline = time.time() + 5
        while time.time() < deadline:
            if (self.field_text("left"), self.field_text("right")) == (gigabytes(left),
                                                                       gigabytes(right)):
                break
            time.sleep(0.1)
        self.assertEqual(self.field_text("left"), gigabytes(left))
        self.assertEqual(self.field_text("right"), gigabytes(right))
        value = self.divider().queryValue()
        self.assertEqual(value.currentValue, float(left))
        self.assertEqual(value.minimumValue, float(self.disk["leftSize"] + self.low()))
        self.assertEqual(value.maximumValue, float(self.disk["leftSizeMax"]))

    def check_picture(self):
        """The window's picture shows the segments where the layout puts
        them: the used part, the threshold area and the free space of each
        side in their colours, and the knob in the gap between them."""
        before = len([n for n in os.listdir(self.shots) if n.endswith(".png")])
        self.program.signal(signal.SIGUSR1)
        shots = guitest.wait_files(self.shots, before + 1)
        self.assertGreater(len(shots), before, "no picture")
        png = shots[-1]
        window = atspi_tree.find(atspi_tree.windows(self.app), "frame", TITLE)["extents"]
        sx, sy, _, _ = self.divider().queryComponent().getExtents(
            atspi_tree.pyatspi.DESKTOP_COORDS)
        layout = bar_layout(self.disk, self.state["delta"])
        # The bar's origin in the picture.
        bx = sx - window[0] - layout["slider"][0]
        by = sy - window[1] - layout["slider"][1]
        y = by + 36 + 24  # under the title, inside the rounded ends
        for side, (lx, _, lw, _) in (("left", layout["left"]), ("right", layout["right"])):
            used, threshold = layout["used"], layout["threshold"]
            index = 0 if side == "left" else 1
            if used[index] > 40:
                self.assertEqual(pixel(png, bx + lx + used[index] - 4, y), USED, side)
            if threshold[index] > 4:
                self.assertEqual(pixel(png, bx + lx + used[index] + threshold[index] // 2, y),
                                 THRESHOLD, side)
            if lw - used[index] - threshold[index] > 8:
                self.assertEqual(pixel(png, bx + lx + lw - 6, y), FREE, side)
        knob = layout["left"][0] + layout["left"][2] + 1
        self.assertEqual(pixel(png, bx + knob, by + 37), (255, 255, 255), "the knob")

    def knob(self):
        """The knob's centre on the screen."""
        x, y, w, h = self.divider().queryComponent().getExtents(atspi_tree.pyatspi.DESKTOP_COORDS)
        t = (self.state["delta"] - self.low()) / float(self.high() - self.low())
        return x + 10 + (w - 20) * t, y + h / 2.0, (x, y, w, h)

    def drag_to(self, target_x):
        kx, ky, _ = self.knob()
        guitest.xdotool("mousemove", "--sync", int(round(kx)), int(round(ky)))
        guitest.xdotool("mousedown", 1)
        steps = 6
        for i in range(1, steps + 1):
            x = kx + (target_x - kx) * i / steps
            guitest.xdotool("mousemove", "--sync", int(round(x)), int(round(ky)))
            time.sleep(0.05)
        guitest.xdotool("mouseup", 1)
        time.sleep(0.3)
        self.settle()

    def drags_and_keys(self, focus_by_click=False):
        _, _, (x, y, w, h) = self.knob()
        # Past the left end: the left side's minimum.
        self.drag_to(x - 60)
        self.assertEqual(self.state["delta"], self.low())
        self.check_shown()
        self.assertEqual(self.field_text("left"), gigabytes(self.disk["leftSizeMin"]))
        # Past the right end: its maximum, the right side's counterpart.
        self.drag_to(x + w + 60)
        self.assertEqual(self.state["delta"], self.high())
        self.check_shown()
        self.assertEqual(self.field_text("left"), gigabytes(self.disk["leftSizeMax"]))
        self.assertEqual(self.field_text("right"),
                         gigabytes(self.disk["rightSize"] - self.high()))
        # The middle of the travel.
        self.drag_to(x + w / 2.0)
        self.assertGreater(self.state["delta"], self.low())
        self.assertLess(self.state["delta"], self.high())
        self.check_shown()

        # The keys, from where the mouse left the divider: the drag gave it
        # the keyboard, or a screen reader does.
        if not focus_by_click:
            self.divider().queryComponent().grabFocus()
            time.sleep(0.2)
        self.assertIn("focused", [atspi_tree.pyatspi.stateToString(s)
                                  for s in self.divider().getState().getStates()])
        for key, change in (("Right", GB), ("Left", -GB), ("Left", -GB), ("Page_Up", 10 * GB),
                            ("Page_Down", -10 * GB)):
            before = self.state["delta"]
            changes = self.state["changes"]
            guitest.key(key)
            self.state = self.report()
            self.assertEqual(self.state["delta"], before + change, key)
            self.assertEqual(self.state["changes"], changes + 1, key)
            self.check_shown()
        guitest.key("End")
        self.state = self.report()
        self.assertEqual(self.state["delta"], self.high())
        self.check_shown()
        guitest.key("Right")  # held at the end: no change
        guitest.key("Home")
        self.state = self.report()
        self.assertEqual(self.state["delta"], self.low())
        self.check_shown()
        self.assertEqual(self.field_text("left"), gigabytes(self.disk["leftSizeMin"]))

    def type_right_size(self, text, size):
        """Types a size into the right box; one delta change follows."""
        changes = self.state["changes"]
        x, y, w, h = self.field("right").queryComponent().getExtents(
            atspi_tree.pyatspi.DESKTOP_COORDS)
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.2)
        guitest.key("ctrl+a")
        guitest.xdotool("type", "--delay", "50", text)
        guitest.key("Return")
        self.state = self.report()
        self.assertEqual(self.settle()["changes"], changes + 1, self.program.lines[-6:])
        self.assertEqual(self.state["right"], size)
        self.check_shown()

    def test_sample_disk(self):
        self.start(SAMPLE)
        self.check_shown()
        self.check_picture()
        self.drags_and_keys(focus_by_click=True)
        self.check_picture()
        self.type_right_size("150", 150 * GB)
        self.assertEqual(self.divider().queryValue().currentValue, 350e9)
        self.type_right_size("123.456", 123_456_000_000)
        self.assertEqual(self.field_text("right"), "123.46")

    def test_corestorage_like_record(self):
        self.start(CORESTORAGE)
        self.check_shown()
        self.drags_and_keys()
        self.check_picture()
        self.type_right_size("200", 200 * GB)
        # Beyond the right side's maximum: the left side's minimum.
        self.type_right_size("5000", self.disk["rightSize"] - self.low())
        self.assertEqual(self.state["delta"], self.low())

    def test_locked_bar_takes_no_input(self):
        self.disk = as_shown(SAMPLE)
        env = {"SIMMAC_ROOT": self.mac, "LANG": "en_US.UTF-8"}
        self.program = guitest.Program(
            PROBE, ["LkResizeView", json.dumps(dict(SAMPLE, width=WIDTH, locked=True))], env)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready"))
        guitest.focus(guitest.window_id(TITLE))
        self.app = atspi_tree.find_app(APP)
        self.state = self.first_report()
        divider = self.divider()
        self.assertNotIn("enabled", [atspi_tree.pyatspi.stateToString(s)
                                     for s in divider.getState().getStates()])
        _, _, (x, y, w, h) = self.knob()
        self.drag_to(x - 60)
        divider.queryComponent().grabFocus()
        guitest.key("End", "Home")
        self.assertEqual(self.settle()["changes"], 0)
        self.assertEqual(self.state["delta"], 0)


if __name__ == "__main__":
    unittest.main()
