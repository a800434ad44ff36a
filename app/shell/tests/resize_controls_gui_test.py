#!/usr/bin/python3
"""The size boxes in a real X window through the screen probe: sizes typed
with xdotool into the field and committed with Return, read back through
AT-SPI (the field's text, the stepper's value and limits); an invalid text
shows "Invalid value" (the help manager's record in run/help.log, at the
box's lower-left corner) and keeps or clamps the size; the stepper's arrows
clicked at the limit change nothing; a locked box takes no typing and no
clicks; German separators."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402
import pyatspi  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
APP = "LarkspanX Probe"
TITLE = "Veridan Larkspan"
GB = 1000000000


class ResizeControlsWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="resize-controls-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))

    def start(self, args=None):
        env = {"SIMMAC_ROOT": self.mac}
        self.program = guitest.Program(PROBE, ["LkResizeControlsView", json.dumps(args or {})],
                                       env)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready", 30), self.program.lines)
        self.wid = guitest.window_id(TITLE)
        self.assertIsNotNone(self.wid)
        guitest.focus(self.wid)
        self.app = atspi_tree.find_app(APP)
        self.assertIsNotNone(self.app)

    # What a screen reader sees.

    def element(self, description_start, role=None):
        """The first showing element whose description starts with the
        given outlet path."""
        found = []

        def walk(node, depth=0):
            if node is None or depth > 30 or found:
                return
            try:
                desc = node.description or ""
                if desc.startswith(description_start) and (role is None or
                                                           node.getRoleName() == role):
                    found.append(node)
                    return
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                return

        walk(self.app)
        return found[0] if found else None

    def tool_tip(self, timeout=3.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for i in range(self.app.childCount):
                child = self.app.getChildAtIndex(i)
                if child is not None and child.getRoleName() == "tool tip":
                    return child
            time.sleep(0.1)
        return None

    def field(self, box):
        node = self.element(box + "/sizeField")
        self.assertIsNotNone(node, "no size field in %s" % box)
        return node

    def field_text(self, box):
        text = self.field(box).queryText()
        return text.getText(0, text.characterCount)

    def extents(self, node):
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def stepper(self, box):
        node = self.element(box + "/stepper")
        self.assertIsNotNone(node, "no stepper in %s" % box)
        return node

    def stepper_range(self, box):
        value = self.stepper(box).queryValue()
        return value.currentValue, value.minimumValue, value.maximumValue

    # The user.

    def type_size(self, box, text):
        x, y, w, h = self.extents(self.field(box))
        guitest.xdotool("mousemove", x + w // 2, y + h // 2, "click", 1)
        time.sleep(0.3)
        guitest.key("ctrl+a")
        if text:
            guitest.xdotool("type", "--delay", "40", "--", text)
        guitest.key("Return")
        time.sleep(0.5)

    def click_stepper(self, box, up):
        x, y, w, h = self.extents(self.stepper(box))
        guitest.xdotool("mousemove", x + w // 2, y + (h // 4 if up else 3 * h // 4), "click", 1)
        time.sleep(0.5)

    def changes(self, box):
        prefix = "volumeSize %s " % box
        return [int(line[len(prefix):]) for line in self.program.lines if line.startswith(prefix)]

    def wait_change(self, box, count, timeout=5.0):
        deadline = time.time() + timeout
        while len(self.changes(box)) < count and time.time() < deadline:
            self.program.wait_line("volumeSize", max(0.05, deadline - time.time()))
        return self.changes(box)

    def settle(self):
        """Reads what the program printed so far."""
        self.program.wait_line("\0", 0.5)

    def help_lines(self):
        path = os.path.join(self.mac, "run", "help.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    # The tests.

    def test_typed_sizes_and_the_invalid_value_help(self):
        self.start()
        self.assertEqual(self.field_text("sizeControls"), "15")
        self.assertEqual(self.stepper_range("sizeControls"), (15 * GB, 10 * GB, 20 * GB))

        self.type_size("sizeControls", "12.5")
        self.assertEqual(self.wait_change("sizeControls", 1), [12500000000])
        self.assertEqual(self.field_text("sizeControls"), "12.5")
        self.assertEqual(self.stepper_range("sizeControls")[0], 12500000000)
        self.assertEqual(self.help_lines(), [])

        # Above the maximum: the help, and the maximum stored.
        self.type_size("sizeControls", "25")
        self.assertEqual(self.wait_change("sizeControls", 2), [12500000000, 20 * GB])
        self.assertEqual(self.field_text("sizeControls"), "20")
        lines = self.help_lines()
        self.assertEqual(len(lines), 1, lines)
        fx, fy, fw, fh = self.extents(self.field("sizeControls"))
        # The field sits at the box's top-left corner; the box is 42 high.
        self.assertEqual(lines[0], "show %d %d sizeControls/sizeField\tInvalid value" %
                         (fx, fy + 42))
        # And the user sees it there, under the box.
        tip = self.tool_tip()
        self.assertIsNotNone(tip, "no tool tip shown")
        self.assertEqual(tip.name, "Invalid value")
        tx, ty, tw, th = self.extents(tip)
        self.assertTrue(abs(tx - fx) < 40 and fy + 42 <= ty < fy + 42 + 40, (tx, ty, fx, fy))

        # No size: the help again, the field shows the size, nothing changes.
        for count, text in enumerate(("-1", "letters", "20000000000"), 2):
            self.type_size("sizeControls", text)
            self.settle()
            self.assertEqual(self.field_text("sizeControls"), "20", text)
            self.assertEqual(len(self.help_lines()), count, (text, self.help_lines()))
        self.assertEqual(self.changes("sizeControls"), [12500000000, 20 * GB])

    def test_stepper_arrows_hold_at_the_limits(self):
        self.start({"size": 19 * GB})
        self.click_stepper("sizeControls", up=True)
        self.assertEqual(self.wait_change("sizeControls", 1), [20 * GB])
        self.click_stepper("sizeControls", up=True)
        self.settle()
        self.assertEqual(self.changes("sizeControls"), [20 * GB], "held at the maximum")
        self.assertEqual(self.field_text("sizeControls"), "20")
        self.click_stepper("sizeControls", up=False)
        self.assertEqual(self.wait_change("sizeControls", 2), [20 * GB, 19 * GB])
        self.assertEqual(self.field_text("sizeControls"), "19")

    def test_locked_box_takes_no_input(self):
        self.start()
        field = self.field("lockedControls")
        self.assertFalse(field.getState().contains(pyatspi.STATE_ENABLED))
        self.assertFalse(self.stepper("lockedControls").getState().contains(
            pyatspi.STATE_ENABLED))
        self.type_size("lockedControls", "12")
        self.click_stepper("lockedControls", up=True)
        self.settle()
        self.assertEqual(self.field_text("lockedControls"), "15")
        self.assertEqual(self.changes("lockedControls"), [])
        self.assertEqual(self.stepper_range("lockedControls")[0], 15 * GB)

    def test_german_separators(self):
        self.start({"locale": "de_DE", "size": 12345678901})
        self.assertEqual(self.field_text("sizeControls"), "12,35")
        self.type_size("sizeControls", "12,5")
        self.assertEqual(self.wait_change("sizeControls", 1), [12500000000])
        self.assertEqual(self.field_text("sizeControls"), "12,5")
        # An English point is no number here: nothing changes.
        self.type_size("sizeControls", "13.5")
        self.settle()
        self.assertEqual(self.field_text("sizeControls"), "12,5")
        self.assertEqual(self.changes("sizeControls"), [12500000000])
        self.assertEqual(len(self.help_lines()), 1)


if __name__ == "__main__":
    unittest.main()
