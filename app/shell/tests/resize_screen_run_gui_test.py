#!/usr/bin/python3
"""A resize end to end, as a user makes it: scripts/app with the real
helper on a fresh sample Mac started from its external disk (disk2s1),
driven by xdotool only and read through AT-SPI.

- The divider's accessible minimum and maximum are the limits that
  `larkspanx-helper list` gave for the left side before the run; Home and
  End put them in the left size field.
- A left size 256 MiB under the current one is typed, Resize pressed and
  the confirmation answered with Return; the Progress screen's bar rises
  while the helper counts to 100 % and the Result summary names both
  volumes with their new sizes.
- Afterwards scripts/check-sample-mac passes with the typed size (GPT,
  hybrid MBR, ntfsfix -n, ntfsresize --info, fsstat -f hfs, every manifest
  checksum), and the partitions' sizes are those of the summary up to the
  disk's alignment.
"""
import os
import re
import subprocess
import sys
import time
import unittest
from decimal import ROUND_HALF_EVEN, Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_app_gui_test as run  # noqa: E402
from run_app_gui_test import guitest, pyatspi  # noqa: E402

MIB = 1 << 20
HELPER = os.path.join(run.BUILD or "", "helper", "larkspanx-helper")
LISTING = re.compile(r"^  Left: (.*) \((disk\d+s\d+)\): (\d+) <- (\d+) -> (\d+)$", re.M)
RIGHT = re.compile(r"^  Right: (.*): (\d+)$", re.M)


def gigabytes(size):
    """The size field's text in en_US: at most two decimals, half to even."""
    hundredths, rest = divmod(size, 10 ** 7)
    if rest * 2 > 10 ** 7 or (rest * 2 == 10 ** 7 and hundredths % 2):
        hundredths += 1
    whole, frac = divmod(hundredths, 100)
    text = "{:,}".format(whole)
    if frac:
        text += (".%02d" % frac).rstrip("0")
    return text


def byte_count(size):
    """The decimal byte-count text of the summary ("805.3 MB")."""
    if size < 1000:
        return "%d bytes" % size
    value = Decimal(size) / 1000
    for unit, digits in (("kB", 0), ("MB", 1), ("GB", 2), ("TB", 2), ("PB", 2)):
        text = value.quantize(Decimal(1).scaleb(-digits), rounding=ROUND_HALF_EVEN)
        if text < 1000:
            shown = "{:,}".format(text)
            if "." in shown:
                shown = shown.rstrip("0").rstrip(".")
            return "%s %s" % (shown, unit)
        value /= 1000
    raise AssertionError("too large: %d" % size)


class ResizeRunTest(run.AppRunTest):
    # The run's own test only; the script's other runs are AppRunTest's.
    test_first_and_second_run = None
    test_changed_copy_is_refused = None

    def accessible(self, role, description):
        stack = [self.app(5)]
        while stack:
            acc = stack.pop()
            if acc is None:
                continue
            try:
                if acc.getRoleName() == role and (acc.description or "").split(" ")[0] == \
                        description:
                    return acc
                stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
            except Exception:  # gone meanwhile
                continue
        return None

    def field_text(self, side):
        acc = self.accessible("text", "resizeView/%sVolumeControls/sizeField" % side)
        self.assertIsNotNone(acc, "no %s size field" % side)
        text = acc.queryText()
        return text.getText(0, text.characterCount)

    def divider(self):
        acc = self.accessible("slider", "resizeView/slider")
        self.assertIsNotNone(acc, "no divider")
        value = acc.queryValue()
        return value.currentValue, value.minimumValue, value.maximumValue

    def texts(self):
        """Every showing name and text of the program's windows."""
        out = []
        for tree in self.trees():
            for node in run.all_nodes(tree):
                if run.showing(node) and node["name"]:
                    out.append(node["name"])
        stack = [self.app(5)]
        while stack:
            acc = stack.pop()
            try:
                if acc.getRoleName() in ("text", "paragraph"):
                    t = acc.queryText()
                    out.append(t.getText(0, t.characterCount))
                stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
            except Exception:
                continue
        return out

    def eventually(self, predicate, what, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = predicate()
            except Exception:
                value = None
            if value:
                return value
            time.sleep(0.2)
        self.fail("never: %s\n%s" % (what, self.logs()))

    def tab_to(self, role, description):
        """Tab until the control has the keyboard focus."""
        guitest.focus(self.wid)
        node = self.focused()
        for _ in range(16):
            if node is not None and node["role"] == role and \
                    node["description"].split(" ")[0] == description:
                return
            guitest.key("Tab")
            node = self.next_focus(node)
        self.fail("Tab never reached %s %r" % (role, description))

    def listing(self):
        env = dict(os.environ, SIMMAC_ROOT=self.mac, VOZDFS=os.environ.get("VOZDFS", ""))
        out = subprocess.run([HELPER, "list"], env=env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        left = LISTING.findall(out.stderr)
        right = RIGHT.findall(out.stderr)
        self.assertEqual(len(left), 1, out.stderr)
        name, bsd, low, size, high = left[0]
        return {"leftName": name, "leftBSD": bsd, "min": int(low), "size": int(size),
                "max": int(high), "rightName": right[0][0], "right": int(right[0][1])}

    def partitions(self):
        """{number: (bytes, type code)} of the internal disk's GPT."""
        image = self.path("disks/disk0.img")
        out = subprocess.run(["sgdisk", "-p", image], capture_output=True, text=True,
                             check=True).stdout
        sector = int(re.search(r"Sector size \(logical\): (\d+) bytes", out).group(1))
        parts = {}
        for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4})", out, re.M):
            first, last = int(m.group(2)), int(m.group(3))
            parts[int(m.group(1))] = ((last - first + 1) * sector, m.group(4))
        return parts

    def test_resize_by_typed_size(self):
        subprocess.run(["/bin/bash", os.path.join(os.path.dirname(run.SCRIPT), "make-sample-mac"),
                        "--running-from", "disk2s1", self.mac], check=True, capture_output=True,
                       timeout=180)
        with open(self.path("run/authorization.json"), "w") as f:
            f.write('{"answer": "allow"}\n')
        before = self.listing()
        self.assertLessEqual(before["min"], before["size"])
        self.assertLessEqual(before["size"], before["max"])
        target = before["size"] - 256 * MIB
        self.assertGreaterEqual(target, before["min"], before)

        # The machine holds a system: the script runs on it as it is.
        self.start_script()
        self.window()
        self.wait_screen("agreement", 90)
        self.press("agreement", "push button", "Agree")
        self.wait_screen("intro")
        self.press("intro", "push button", "Continue")
        self.wait_screen("resize")

        # The divider's range is the helper's.
        current, low, high = self.divider()
        self.assertEqual((current, low, high), (before["size"], before["min"], before["max"]))
        self.tab_to("slider", "resizeView/slider")
        guitest.key("Home")
        self.eventually(lambda: self.field_text("left") == gigabytes(before["min"]), "Home")
        guitest.key("End")
        self.eventually(lambda: self.field_text("left") == gigabytes(before["max"]), "End")

        # The size typed in bytes' worth of decimals; Resize (the default
        # button, pressed by Return) takes it.
        acc = self.accessible("text", "resizeView/leftVolumeControls/sizeField")
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        guitest.xdotool("mousemove", "--sync", e.x + e.width // 2, e.y + e.height // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)
        guitest.key("ctrl+a")
        typed = "%d.%09d" % divmod(target, 10 ** 9)
        guitest.xdotool("type", "--delay", "40", typed)
        guitest.key("Return")
        sheet = guitest.window_id("Confirm resize", timeout=60)
        self.assertIsNotNone(sheet, "no confirmation; shown: %s\n%s" % (self.texts(), self.logs()))
        self.assertEqual(self.divider()[0], target)
        self.assertEqual(self.field_text("left"), gigabytes(target))
        self.assertEqual(self.field_text("right"),
                         gigabytes(before["right"] + before["size"] - target))
        guitest.focus(sheet)
        guitest.key("Return")

        # The Progress screen's bar rises to 100, then the Result screen.
        seen = []
        deadline = time.time() + 180
        while time.time() < deadline:
            bar = None
            for tree in self.trees():
                for node in run.all_nodes(tree):
                    if node["role"] == "progress bar" and node.get("value"):
                        bar = node
            if bar is not None:
                seen.append(bar["value"][0])
            if self.matches(self.trees(), "result"):
                break
            time.sleep(0.05)
        self.assertTrue(self.matches(self.trees(), "result"), self.logs())
        self.assertTrue(seen, "the Progress screen was never read")
        self.assertEqual(seen, sorted(seen), "the bar went back: %s" % seen)
        self.assertGreater(seen[-1], seen[0], seen)
        # The helper's last progress event said 100 % before its result.
        events = [line.strip() for line in self.drain()]
        self.assertIn("100%", events, events[-40:])

        # The summary names both volumes and their new sizes.
        left_after = target
        right_after = before["right"] + before["size"] - target
        shown = " ".join(self.texts())
        for name, size in ((before["leftName"], left_after), (before["rightName"], right_after)):
            self.assertIn(name, shown)
            self.assertIn(byte_count(size), shown, shown)

        # The disk as the helper left it.
        check = subprocess.run([os.path.join(os.path.dirname(run.SCRIPT), "check-sample-mac"),
                                "--left-size", str(target), self.mac],
                               capture_output=True, text=True, timeout=300)
        if check.returncode == 2 and "needs" in check.stderr:
            self.assertNotEqual(os.environ.get("ORV_REQUIRE_TOOLS"), "1", check.stderr)
            self.skipTest(check.stderr.strip())
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # The partitions are the summary's sizes as the disk's alignment
        # (2 heads of 2048 sectors) lets the helper place them.
        parts = self.partitions()
        left_number = int(before["leftBSD"].rsplit("s", 1)[1])
        alignment = 2 * 2048 * 512
        for number, size in ((left_number, left_after), (left_number + 1, right_after)):
            actual = parts[number][0]
            self.assertLess(abs(actual - size), alignment,
                            "partition %d holds %s (%d bytes), the summary says %s" %
                            (number, byte_count(actual), actual, byte_count(size)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
