#!/usr/bin/python3
"""The flow screens in the main window, shown one at a time by the screen
probe in a real X server: each screen read through AT-SPI against its
expected layout (every element inside its window, no sibling overlap, no
cut text) with a screenshot that is not uniform; the Result screen's
summary lines in order with their highlighted ranges in both themes and
across a theme switch, the volume named in bold for cross-linked files, the
boot-by-hand link; the progress bar's units; the Intro check box storing
"ShowIntro"; the media success sheet with and without the restart choice.
"""
import json
import os
import plistlib
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROBE = os.environ.get("app_screen_probe")
HERE = os.path.dirname(os.path.abspath(__file__))
APP = "LarkspanX Probe"
GIB = 1024 ** 3

with open(os.path.join(HERE, "flow_screens_layout.json")) as f:
    LAYOUTS = json.load(f)

TEXT_LIGHT = "#42505d"
TEXT_DARK = "#ffffff"
HIGHLIGHT = "#45c1a1"

SUMMARY = ("And here are the results:\n"
           "Your Macintosh HD volume is decreased by 10.74 GB and now became 189.26 GB\n"
           "Your BOOTCAMP volume is increased by 10.74 GB and now became 110.74 GB")

# (layout, screen, arguments)
SCREENS = [
    ("intro", "IntroViewController", {}),
    ("wait", "WaitViewController", {}),
    ("progress", "ProgressViewController", {"completed": 66}),
    ("progress-bootable", "ProgressViewController", {"operation": "setDiskBootable"}),
    ("result-resize", "ResultViewController", {"deltaGiB": -10}),
    ("result-cross-linked", "ResultViewController",
     {"error": {"code": 0x10018, "text": "the helper's text"}}),
    ("result-repair-failed", "ResultViewController",
     {"operation": "fixLayout",
      "error": {"code": 0xA0001001, "text": "The partition tables could not be written."}}),
    ("result-restart-failed", "ResultViewController",
     {"operation": "setDiskBootable", "error": {"domain": "", "code": 0}}),
    ("resize", "ResizeViewController",
     {"selectedIndex": 1, "disks": [{"name": "APPLE SSD"},
                                    {"name": "Fusion", "leftName": "Windows", "leftGB": 50,
                                     "rightGB": 70}]}),
    ("create-recovery", "CreateRecoveryDiskController", {}),
    ("recovery-fail", "RecoveryFailController",
     {"errorText": "The target disk is write-protected."}),
    ("recovery-success", "RecoverySuccessController", {}),
    ("media-sheet-restart", "RecoverySuccessModalController", {"canRestartNow": True}),
    ("media-sheet-no-restart", "RecoverySuccessModalController", {"canRestartNow": False}),
]


def parse_dump(lines):
    """{outlet: (text, [(location, length, colour, flags)])} of one dump."""
    texts = {}
    for line in lines:
        if line.startswith("text "):
            _, name, rest = line.split(" ", 2)
            texts[name] = (json.loads(rest), [])
        elif line.startswith("run "):
            parts = line.split(" ")
            texts[parts[1]][1].append((int(parts[2]), int(parts[3]), parts[4], set(parts[5:])))
    return texts


def utf16_index(text, index):
    return len(text[:index].encode("utf-16-le")) // 2


class FlowScreensTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="flow-screens-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(self.mac)

    def start(self, screen, args, shots=None):
        env = {"SIMMAC_ROOT": self.mac}
        if shots:
            env["APPKIT_INSPECT"] = shots
        program = guitest.Program(PROBE, [screen, json.dumps(args)], env)
        self.addCleanup(program.stop)
        self.assertIsNotNone(program.wait_line("ready"), "probe did not start: %s" % program.lines)
        return program

    def read(self):
        app = atspi_tree.find_app(APP)
        self.assertIsNotNone(app, "the probe is not on the accessibility bus")
        return atspi_tree.windows(app)

    def check_layout(self, trees, layout):
        failures = atspi_tree.check_expected(trees, LAYOUTS[layout])
        for tree in trees:
            failures += atspi_tree.check(tree)
        self.assertEqual(failures, [], json.dumps(trees, indent=1))

    def dump(self, program):
        """The lines of the next dump the probe prints."""
        self.assertIsNotNone(program.wait_line("dumped", 10), program.lines)
        lines = []
        for line in reversed(program.lines[:-1]):
            if line == "dumped":
                break
            lines.insert(0, line)
        return parse_dump(lines)

    def main_shot(self, folder, count=1):
        """The widest screenshot: the main window's."""
        files = guitest.wait_files(folder, count)
        self.assertTrue(files, "no screenshot in %s" % folder)
        return max(files, key=lambda p: (guitest.image_stat(p, "w"), p))

    def test_screens_layout(self):
        for layout, screen, args in SCREENS:
            with self.subTest(layout=layout):
                shots = os.path.join(self.root, layout)
                program = self.start(screen, args, shots)
                try:
                    trees = self.read()
                    self.check_layout(trees, layout)
                    shot = self.main_shot(shots)
                    self.assertEqual(guitest.text_cuts(shots), [])
                    self.assertGreater(guitest.image_stat(shot, "standard_deviation"), 0.02)
                finally:
                    # One probe at a time: the next one is found by name.
                    program.stop()

    def test_progress_bar_shows_the_units(self):
        for units in (0, 50, 66, 100):
            with self.subTest(units=units):
                program = self.start("ProgressViewController", {"completed": units})
                try:
                    bar = atspi_tree.find(self.read(), "progress bar", "Progress")
                    self.assertIsNotNone(bar)
                    self.assertEqual(bar["value"], [float(units), 0.0, 100.0])
                finally:
                    program.stop()

    def summary_runs(self, texts):
        text, runs = texts["textView"]
        self.assertEqual(text, SUMMARY)
        by_colour = {}
        for location, length, colour, _ in runs:
            by_colour.setdefault(colour, []).append((location, length))
        return by_colour

    def expected_highlights(self):
        line = SUMMARY.index("Your BOOTCAMP")
        spans = []
        at = line
        for part in ("increased", "10.74 GB", "110.74 GB"):
            at = SUMMARY.index(part, at)
            spans.append((utf16_index(SUMMARY, at), len(part)))
            at += len(part)
        return spans

    def test_summary_in_both_themes_and_across_a_switch(self):
        means = {}
        for theme, colour in (("Light", TEXT_LIGHT), ("Dark", TEXT_DARK)):
            with self.subTest(theme=theme):
                shots = os.path.join(self.root, "summary-" + theme)
                program = self.start("ResultViewController",
                                     {"deltaGiB": -10, "theme": theme, "dump": True}, shots)
                try:
                    runs = self.summary_runs(self.dump(program))
                    self.assertEqual(runs[HIGHLIGHT], self.expected_highlights())
                    self.assertEqual(sorted(runs), sorted([HIGHLIGHT, colour]))
                    means[theme] = guitest.image_stat(self.main_shot(shots), "mean")
                    # Switching the theme while it shows recolours the text;
                    # the highlights stay where they are.
                    other = TEXT_DARK if theme == "Light" else TEXT_LIGHT
                    program.signal(signal.SIGUSR2)
                    runs = self.summary_runs(self.dump(program))
                    self.assertEqual(runs[HIGHLIGHT], self.expected_highlights())
                    self.assertEqual(sorted(runs), sorted([HIGHLIGHT, other]))
                finally:
                    program.stop()
        self.assertLess(means["Dark"], means["Light"] - 0.2, means)

    def test_summary_names_as_they_are(self):
        # Volumes named like the placeholders and the brackets.
        args = {"delta": 2000000000, "dump": True,
                "disks": [{"leftName": "[x]", "rightName": "DELTA", "leftGB": 100,
                           "rightGB": 50}]}
        program = self.start("ResultViewController", args)
        text, runs = self.dump(program)["textView"]
        self.assertEqual(text, "And here are the results:\n"
                               "Your [x] volume is increased by 2 GB and now became 102 GB\n"
                               "Your DELTA volume is decreased by 2 GB and now became 48 GB")
        highlights = [(loc, n) for loc, n, colour, _ in runs if colour == HIGHLIGHT]
        self.assertEqual([text[loc:loc + n] for loc, n in highlights],
                         ["increased", "2 GB", "102 GB"])

    def test_cross_linked_files_name_the_volume_in_bold(self):
        program = self.start("ResultViewController",
                             {"dump": True, "error": {"code": 0x10018, "text": "x"}})
        text, runs = self.dump(program)["labelField"]
        bold = [(loc, n) for loc, n, _, flags in runs if "bold" in flags]
        self.assertEqual(bold, [(text.index("Macintosh HD"), len("Macintosh HD"))])

    def test_failed_restart_links_the_article(self):
        program = self.start("ResultViewController",
                             {"operation": "setDiskBootable", "dump": True,
                              "error": {"domain": "", "code": 0}})
        text, runs = self.dump(program)["textView"]
        links = [(loc, n) for loc, n, _, flags in runs if "link" in flags]
        self.assertEqual(links, [(text.index("Learn more..."), len("Learn more..."))])

    def preferences(self):
        path = os.path.join(self.mac, "root", "Users", "admin", "Library", "Preferences",
                            "com.veridan-software.larkspanx.plist")
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as f:
            return plistlib.load(f)

    def test_intro_check_box_stores_the_choice_at_once(self):
        program = self.start("IntroViewController", {})
        wid = guitest.window_id("Veridan Larkspan")
        self.assertIsNotNone(wid)
        guitest.focus(wid)
        box = atspi_tree.find(self.read(), "check box", "Show this introduction at start")
        self.assertIn("checked", box["states"])
        self.assertIn("focused", box["states"], "the check box should start with the focus")
        guitest.key("space")
        deadline = time.time() + 10
        while time.time() < deadline and self.preferences().get("ShowIntro") is not False:
            time.sleep(0.2)
        self.assertIs(self.preferences().get("ShowIntro"), False, program.lines)
        program.stop()
        # A new screen shows the stored choice.
        self.start("IntroViewController", {})
        box = atspi_tree.find(self.read(), "check box", "Show this introduction at start")
        self.assertNotIn("checked", box["states"])

    def test_media_sheet_choices(self):
        cases = [(True, "Return", "shouldRestart: 1"), (True, "Escape", "shouldRestart: 0"),
                 (False, "Return", "shouldRestart: 0"), (False, "Escape", "shouldRestart: 0")]
        for can, key, outcome in cases:
            with self.subTest(canRestartNow=can, key=key):
                program = self.start("RecoverySuccessModalController", {"canRestartNow": can})
                try:
                    wid = guitest.window_id("Bootable Media Created")
                    self.assertIsNotNone(wid, "no sheet")
                    guitest.focus(wid)
                    guitest.key(key)
                    line = program.wait_line("sheet ended: ", 10)
                    self.assertIsNotNone(line, program.lines)
                    self.assertTrue(line.endswith(outcome), line)
                finally:
                    program.stop()

    def test_probe_quits_cleanly(self):
        # Ctrl+Q ends the probe without a fault at exit, a sheet still up
        # or not.
        for screen, args, title in (
                ("ResultViewController", {"deltaGiB": -10}, "Veridan Larkspan"),
                ("RecoverySuccessModalController", {"canRestartNow": True},
                 "Bootable Media Created")):
            with self.subTest(screen=screen):
                program = self.start(screen, args)
                try:
                    wid = guitest.window_id(title)
                    self.assertIsNotNone(wid)
                    guitest.focus(wid)
                    guitest.key("ctrl+q")
                    self.assertEqual(program.wait(20), 0, "\n".join(program.lines))
                finally:
                    program.stop()


if __name__ == "__main__":
    if not PROBE:
        print("app_screen_probe: path not given")
        sys.exit(2)
    unittest.main(verbosity=2)
