#!/usr/bin/python3
"""The controls in a real X window, as a screen reader reads them: roles,
names, outlet-path descriptions, the layout checks of atspi_tree, and the
ranges of the slider, stepper and progress bar as doubles (a disk's bytes
do not fit an int), set back through AT-SPI like a screen reader would,
and the keys of the real X window through xdotool (Space toggles the
check box, arrows and End move the slider)."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("platform_appkit_controls_probe")
APP = "platform_appkit_controls_probe"


def accessible_by(app, role, name):
    stack = [app]
    while stack:
        acc = stack.pop()
        if acc is None:
            continue
        if acc.getRoleName() == role and acc.name == name:
            return acc
        stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
    return None


class ControlsTest(unittest.TestCase):
    def setUp(self):
        # A simulated Mac of its own: the application enters its running ones.
        root = tempfile.mkdtemp(prefix="appkit-controls-")
        self.addCleanup(shutil.rmtree, root, True)
        self.program = guitest.Program(PROBE, env={"SIMMAC_ROOT": root})
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready"),
                             "probe did not start: %s" % self.program.lines)
        self.app = atspi_tree.find_app(APP)
        self.assertIsNotNone(self.app, "probe not on the accessibility bus")

    def test_tree_roles_names_and_layout(self):
        trees = atspi_tree.windows(self.app)
        elements = [
            {"role": "check box", "name": "Hide warning",
             "description": "sizeControls/hideBox hideChanged:",
             "states": ["enabled", "focusable", "showing", "!checked"]},
            {"role": "label", "name": "Windows size:"},
            {"role": "slider", "name": "Partition divider",
             "description": "sizeControls/divider sizeChanged:"},
            {"role": "spin button", "name": "Size step"},
            {"role": "progress bar", "name": "Progress"},
            {"role": "combo box", "description": "sizeControls/formatPopUp"},
        ]
        # The content view carries its owner's name.
        elements.append({"description": "ControlsProbe"})
        expected = {"windows": [{"role": "frame", "name": "Controls", "elements": elements}]}
        failures = atspi_tree.check_expected(trees, expected)
        for tree in trees:
            failures += atspi_tree.check(tree)
        self.assertEqual(failures, [], json.dumps(trees, indent=1))

    def test_ranges_are_doubles(self):
        slider = accessible_by(self.app, "slider", "Partition divider")
        self.assertIsNotNone(slider)
        value = slider.queryValue()
        self.assertEqual(value.maximumValue, 5e12)
        self.assertEqual(value.minimumValue, 0.0)
        self.assertEqual(value.currentValue, 3.25e12)
        value.currentValue = 1234567890123.0
        line = self.program.wait_line("size:")
        self.assertEqual(line, "size: 1234567890123")
        self.assertEqual(slider.queryValue().currentValue, 1234567890123.0)

        progress = accessible_by(self.app, "progress bar", "Progress")
        self.assertEqual(progress.queryValue().currentValue, 42.0)
        self.assertEqual(progress.queryValue().maximumValue, 100.0)
        stepper = accessible_by(self.app, "spin button", "Size step")
        self.assertEqual(stepper.queryValue().maximumValue, 10.0)

    def test_check_box_toggles_through_its_action(self):
        box = accessible_by(self.app, "check box", "Hide warning")
        self.assertIsNotNone(box)
        actions = box.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        self.assertIn("Toggle", names)
        actions.doAction(names.index("Toggle"))
        self.assertEqual(self.program.wait_line("hide:"), "hide: 1")
        self.assertTrue(box.getState().contains(atspi_tree.pyatspi.STATE_CHECKED))

    def test_keyboard_through_the_x_window(self):
        wid = guitest.window_id("Controls")
        self.assertIsNotNone(wid, "no X window titled Controls")
        guitest.focus(wid)
        box = accessible_by(self.app, "check box", "Hide warning")
        box.queryComponent().grabFocus()
        guitest.key("space")
        self.assertEqual(self.program.wait_line("hide:"), "hide: 1", self.program.lines)
        guitest.key("space")
        self.assertEqual(self.program.wait_line("hide:"), "hide: 0", self.program.lines)

        slider = accessible_by(self.app, "slider", "Partition divider")
        slider.queryComponent().grabFocus()
        guitest.key("Right")
        self.assertEqual(self.program.wait_line("size:"), "size: 3300000000000",
                         self.program.lines)
        guitest.key("End")
        self.assertEqual(self.program.wait_line("size:"), "size: 5000000000000",
                         self.program.lines)


if __name__ == "__main__":
    unittest.main()
