#!/usr/bin/python3
"""The window layer in a real X window: what AT-SPI reads of a window, a
sheet and an alert, the review screenshots, and the keyboard of a sheet
through xdotool (Tab in reading order over enabled controls, Space toggles a
check box, Return presses the default button, Escape ends the sheet without
response 1), and Ctrl+Q ending the application."""
import json
import os
import signal
import sys
import shutil
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("platform_appkit_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
APP = "platform_appkit_probe"


class ProbeTest(unittest.TestCase):
    def start(self, *args, env=None):
        # A simulated Mac of its own: the application enters its running ones.
        root = tempfile.mkdtemp(prefix="appkit-probe-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(env or {}, SIMMAC_ROOT=root)
        program = guitest.Program(PROBE, args, env)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "probe did not start: %s" % program.lines)
        return program

    def test_tree_matches_the_expected_layout(self):
        self.start()
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "probe not on the accessibility bus")
        trees = atspi_tree.windows(app)
        with open(os.path.join(HERE, "core_probe_layout.json")) as f:
            expected = json.load(f)
        failures = atspi_tree.check_expected(trees, expected)
        for tree in trees:
            failures += atspi_tree.check(tree)
        self.assertEqual(failures, [], json.dumps(trees, indent=1))

    def test_sheet_and_alert_are_read_as_such(self):
        self.start("--sheet")
        trees = atspi_tree.windows(atspi_tree.find_app(APP))
        sheet = next((t for t in trees if t["description"] == "ProbeSheet"), None)
        self.assertIsNotNone(sheet, json.dumps(trees, indent=1))
        self.assertEqual(atspi_tree.check(sheet), [])
        box = atspi_tree.find([sheet], "check box", "Remember")
        self.assertEqual(box["description"], "rememberBox")
        disabled = atspi_tree.find([sheet], "push button", "Unavailable")
        self.assertNotIn("enabled", disabled["states"])

    def test_alert_has_the_alert_role(self):
        self.start("--alert")
        trees = atspi_tree.windows(atspi_tree.find_app(APP))
        alert = atspi_tree.find(trees, "alert", "Helper crashed.")
        self.assertIsNotNone(alert, json.dumps(trees, indent=1))
        self.assertIsNotNone(atspi_tree.find([alert], "push button", "OK"))

    def test_screenshots_on_request_are_not_uniform(self):
        with tempfile.TemporaryDirectory() as shots:
            program = self.start("--sheet", env={"APPKIT_INSPECT": shots})
            before = len(guitest.wait_files(shots, 2))
            self.assertGreaterEqual(before, 2, "no screenshots when the window and sheet showed")
            program.signal(signal.SIGUSR1)
            files = guitest.wait_files(shots, before + 1)
            self.assertGreater(len(files), before, "no screenshot on SIGUSR1")
            self.assertTrue(os.path.basename(files[-1])[:4].isdigit())
            self.assertGreater(guitest.image_stat(files[-1], "standard_deviation"), 0.01)
            # A focus change writes the windows again.
            guitest.focus(guitest.window_id("Probe Sheet"))
            count = len(files)
            guitest.key("Tab")
            self.assertGreater(len(guitest.wait_files(shots, count + 1)), count,
                               "no screenshot on a focus change")

    def test_cut_texts_are_found(self):
        for args, cut in (((), []), (("--cut",), ["A title much too long"])):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as shots:
                program = self.start(*args, env={"APPKIT_INSPECT": shots})
                self.assertTrue(guitest.wait_files(shots, 1))
                found = guitest.text_cuts(shots)
                self.assertEqual([c.split("'")[1] for c in found], cut, found)
                program.stop()

    def test_tab_walks_enabled_controls_in_reading_order_and_space_toggles(self):
        program = self.start("--sheet")
        wid = guitest.window_id("Probe Sheet")
        self.assertIsNotNone(wid)
        guitest.focus(wid)
        seen = []
        for _ in range(4):
            guitest.key("Tab")
            line = program.wait_line("focus: ", 5)
            self.assertIsNotNone(line, program.lines)
            seen.append(line[len("focus: "):])
        # From the first control (Remember): Cancel, OK, then round again;
        # the disabled button is never visited.
        self.assertEqual(seen, ["Cancel", "OK", "Remember", "Cancel"])
        guitest.key("shift+Tab")  # back to Remember
        self.assertEqual(program.wait_line("focus: ", 5), "focus: Remember")
        guitest.key("space")
        self.assertEqual(program.wait_line("toggled: ", 5), "toggled: 1")
        guitest.key("space")
        self.assertEqual(program.wait_line("toggled: ", 5), "toggled: 0")
        # Return presses the default button wherever the focus is.
        guitest.key("Return")
        self.assertEqual(program.wait_line("sheet ended: ", 5), "sheet ended: 1")

    def test_escape_ends_the_sheet_without_response_1(self):
        program = self.start("--sheet")
        wid = guitest.window_id("Probe Sheet")
        guitest.focus(wid)
        guitest.key("Escape")
        line = program.wait_line("sheet ended: ", 5)
        self.assertIsNotNone(line, program.lines)
        self.assertNotEqual(line, "sheet ended: 1")

    def test_ctrl_q_terminates(self):
        program = self.start()
        wid = guitest.window_id("Probe")
        guitest.focus(wid)
        guitest.key("ctrl+q")
        self.assertEqual(program.wait(20), 0, program.lines)


if __name__ == "__main__":
    if not PROBE:
        print("platform_appkit_probe: path not given")
        sys.exit(2)
    unittest.main(verbosity=2)
