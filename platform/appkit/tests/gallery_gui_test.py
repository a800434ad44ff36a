#!/usr/bin/python3
"""appkit-gallery in a real X window, light and dark: what AT-SPI reads of
each view class and of the sample sheet against the expected layouts (every
element inside its window, no sibling overlap), no text cut (the window
layer's inspection records beside its screenshots), screenshots
that are not uniform, dark ones darker than light ones, and the sheet's
keyboard through xdotool: Tab walks its enabled controls in reading order,
Space toggles the check box, Return presses the default button ("sheet
ended: 1"), Escape ends it without response 1."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

GALLERY = os.environ.get("appkit_gallery")
HERE = os.path.dirname(os.path.abspath(__file__))
APP = "appkit-gallery"


class GalleryTest(unittest.TestCase):
    def setUp(self):
        # A simulated Mac of its own: the gallery stores its chosen theme.
        self.root = tempfile.mkdtemp(prefix="appkit-gallery-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "mac"))

    def start(self, *args, shots=None):
        env = {"SIMMAC_ROOT": os.path.join(self.root, "mac")}
        if shots:
            env["APPKIT_INSPECT"] = shots
        program = guitest.Program(GALLERY, args, env)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "gallery did not start: %s" % program.lines)
        return program

    def read(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the gallery is not on the accessibility bus")
        return atspi_tree.windows(app)

    def check_layout(self, trees, expected_file):
        with open(os.path.join(HERE, expected_file)) as f:
            expected = json.load(f)
        failures = atspi_tree.check_expected(trees, expected)
        for tree in trees:
            failures += atspi_tree.check(tree)
        self.assertEqual(failures, [], json.dumps(trees, indent=1))

    def gallery_shot(self, folder):
        """The screenshot of the gallery window (900 points wide)."""
        files = guitest.wait_files(folder, 1)
        for path in files:
            if guitest.image_stat(path, "w") == 900:
                return path
        self.fail("no screenshot of the gallery window in %s" % files)

    def test_views_light_and_dark(self):
        means = {}
        for look in ("light", "dark"):
            with self.subTest(look=look):
                shots = os.path.join(self.root, look)
                args = ("--dark",) if look == "dark" else ()
                program = self.start(*args, shots=shots)
                self.check_layout(self.read(), "gallery_layout.json")
                shot = self.gallery_shot(shots)
                self.assertEqual(guitest.text_cuts(shots), [])
                self.assertGreater(guitest.image_stat(shot, "standard_deviation"), 0.02)
                means[look] = guitest.image_stat(shot, "mean")
                program.stop()
        self.assertEqual(sorted(means), ["dark", "light"], "a look failed before its screenshot")
        self.assertLess(means["dark"], means["light"] - 0.2, means)

    def test_sheet_light_and_dark(self):
        means = {}
        for look in ("light", "dark"):
            with self.subTest(look=look):
                shots = os.path.join(self.root, "sheet-" + look)
                args = ("--sheet", "--dark") if look == "dark" else ("--sheet",)
                program = self.start(*args, shots=shots)
                self.check_layout(self.read(), "gallery_sheet_layout.json")
                files = [p for p in guitest.wait_files(shots, 2)
                         if guitest.image_stat(p, "w") == 380]
                self.assertTrue(files, "no screenshot of the sheet")
                self.assertEqual(guitest.text_cuts(shots), [])
                self.assertGreater(guitest.image_stat(files[-1], "standard_deviation"), 0.02)
                means[look] = guitest.image_stat(files[-1], "mean")
                program.stop()
        self.assertEqual(sorted(means), ["dark", "light"], "a look failed before its screenshot")
        self.assertLess(means["dark"], means["light"], means)

    def test_sheet_keyboard(self):
        program = self.start("--sheet")
        wid = guitest.window_id("Sample Sheet")
        self.assertIsNotNone(wid, "no sheet window")
        guitest.focus(wid)
        seen = []
        for _ in range(4):
            guitest.key("Tab")
            line = program.wait_line("focus: ", 5)
            self.assertIsNotNone(line, program.lines)
            seen.append(line[len("focus: "):])
        # Reading order from the check box, which starts with the focus.
        self.assertEqual(seen, ["Cancel", "OK", "Don't show again", "Cancel"])
        guitest.key("shift+Tab")
        self.assertEqual(program.wait_line("focus: ", 5), "focus: Don't show again")
        guitest.key("space")
        self.assertEqual(program.wait_line("toggled: ", 5), "toggled: 1")
        trees = self.read()
        box = atspi_tree.find(trees, "check box", "Don't show again")
        self.assertIn("checked", box["states"])
        guitest.key("space")
        self.assertEqual(program.wait_line("toggled: ", 5), "toggled: 0")
        guitest.key("Return")
        self.assertEqual(program.wait_line("sheet ended: ", 5), "sheet ended: 1")
        # Ctrl+Q ends the application cleanly, its former sheet included
        # (no fault while the windows go at exit, no leak).
        # While it runs it is among the machine's running applications, and
        # it leaves them when it ends.
        self.assertIn(program.proc.pid, self.running_pids())
        guitest.focus(guitest.window_id("Gallery"))
        guitest.key("ctrl+q")
        self.assertEqual(program.wait(20), 0, program.lines)
        self.assertNotIn(program.proc.pid, self.running_pids())

    def running_pids(self):
        with open(os.path.join(self.root, "mac", "run", "apps.json")) as f:
            return [entry["pid"] for entry in json.load(f).get("running", [])]

    def test_sheet_escape(self):
        program = self.start("--sheet")
        wid = guitest.window_id("Sample Sheet")
        self.assertIsNotNone(wid, "no sheet window")
        guitest.focus(wid)
        guitest.key("Escape")
        line = program.wait_line("sheet ended: ", 5)
        self.assertIsNotNone(line, program.lines)
        self.assertNotEqual(line, "sheet ended: 1")


if __name__ == "__main__":
    if not GALLERY:
        print("appkit-gallery: path not given")
        sys.exit(2)
    unittest.main(verbosity=2)
