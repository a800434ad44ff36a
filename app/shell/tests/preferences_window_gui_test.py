#!/usr/bin/python3
"""The preferences window in a real X server through the screen probe (an
empty main window beside it), read through AT-SPI, clicked with xdotool,
with the window layer's pictures.

- It opens on General with its toolbar item checked; switching to Updates
  and back keeps the window's top edge while its height follows the pane.
- The radio buttons show "AppTheme"; choosing Dark stores it and darkens
  both windows' pictures, the system button removes the key again.
- A check the user starts without the user-center service shows the
  connection's error on the window, each time.
- Inside the macOS installer environment the toolbar has no Updates item.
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
APP = os.path.basename(PROBE or "")
IDENTIFIER = "com.veridan-software.larkspanx"
TITLE = "Preferences"
MAIN_TITLE = "Veridan Larkspan"
GENERAL_HEIGHT = 236
UPDATES_HEIGHT = 120


class PreferencesWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="preferences-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        for d in ("run", "root/Users/admin/Library/Preferences"):
            os.makedirs(os.path.join(self.mac, d))
        self.program = None

    def preferences_file(self):
        return os.path.join(self.mac, "root/Users/admin/Library/Preferences",
                            IDENTIFIER + ".plist")

    def stored(self):
        try:
            with open(self.preferences_file(), "rb") as f:
                return plistlib.load(f)
        except (OSError, plistlib.InvalidFileException):
            return {}

    def start(self, stored=None, env=None):
        if stored is not None:
            with open(self.preferences_file(), "wb") as f:
                plistlib.dump(stored, f)
        full = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots}
        full.update(env or {})
        self.program = guitest.Program(PROBE, ["PreferencesWindowController", "{}"], full)
        self.addCleanup(self.check_output, self.program)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("preferences shown", 30), self.program.lines)
        return self.wait_for("the preferences window", lambda: self.window())

    def check_output(self, program):
        bad = [line for line in program.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(bad, [], "\n".join(program.lines))

    def window(self):
        app = atspi_tree.find_app(APP)
        if app is None:
            return None
        for tree in atspi_tree.windows(app):
            if tree["role"] == "frame" and tree["name"] == TITLE and \
                    "showing" in tree["states"]:
                return tree
        return None

    def wait_for(self, what, predicate, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = predicate()
            except Exception:  # the bus may be between answers
                value = None
            if value:
                return value
            time.sleep(0.3)
        self.fail("never: %s; output %s" % (what, self.program.lines))

    def node(self, role, name):
        window = self.window()
        node = atspi_tree.find([window], role, name) if window else None
        return node if node and "showing" in node["states"] else None

    def checked(self, role, names):
        """Which of the named elements are checked, in order."""
        return [name for name in names if "checked" in self.node(role, name)["states"]]

    def click(self, role, name):
        node = self.wait_for("a showing %s %r" % (role, name), lambda: self.node(role, name))
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.3)

    def pictures(self):
        """The newest picture of each window title, taken now."""
        before = set(os.listdir(self.shots))
        self.program.signal(signal.SIGUSR1)
        deadline = time.time() + 20
        newest = {}
        while time.time() < deadline and set(newest) != {TITLE, MAIN_TITLE}:
            time.sleep(0.3)
            for name in sorted(set(os.listdir(self.shots)) - before):
                png = os.path.join(self.shots, name[:-5] + ".png")
                if name.endswith(".json") and os.path.exists(png):
                    with open(os.path.join(self.shots, name)) as f:
                        newest[json.load(f)["title"]] = png
        self.assertEqual(set(newest), {TITLE, MAIN_TITLE}, sorted(os.listdir(self.shots)))
        time.sleep(0.3)  # the files are complete once written; let them settle
        return newest

    # The tests.

    def test_general_first_and_the_top_edge_kept_when_switching(self):
        window = self.start()
        x, y, width, height = window["extents"]
        self.assertEqual(self.checked("check box", ["General", "Updates"]), ["General"])
        self.assertEqual(self.checked("radio button", ["Use the system setting", "Light", "Dark"]),
                         ["Use the system setting"])
        self.assertEqual(self.checked("check box", ["Send anonymous usage statistics"]),
                         ["Send anonymous usage statistics"])
        self.assertEqual(atspi_tree.check(window), [])

        self.click("check box", "Updates")
        self.wait_for("the Updates pane",
                      lambda: self.node("check box", "Automatically check for updates"))
        updates = self.wait_for("the shorter window", lambda: (
            self.window()["extents"][3] == height - (GENERAL_HEIGHT - UPDATES_HEIGHT) and
            self.window()))
        self.assertEqual(updates["extents"][:3], [x, y, width])
        self.assertIsNone(self.node("radio button", "Dark"))
        self.assertEqual(self.checked("check box", ["General", "Updates"]), ["Updates"])
        self.assertEqual(self.checked("check box", ["Automatically check for updates"]),
                         ["Automatically check for updates"])
        self.assertIsNotNone(self.node("push button", "Check Now"))
        self.assertEqual(atspi_tree.check(updates), [])
        shots = self.pictures()
        self.assertGreater(guitest.image_stat(shots[TITLE], "standard_deviation"), 0.01)
        self.assertEqual(guitest.text_cuts(self.shots), [])

        self.click("check box", "General")
        back = self.wait_for("the taller window", lambda: (
            self.window()["extents"][3] == height and self.window()))
        self.assertEqual(back["extents"], [x, y, width, height])
        self.assertIsNotNone(self.node("radio button", "Dark"))
        self.assertEqual(self.checked("check box", ["General", "Updates"]), ["General"])

    def test_choosing_dark_recolours_every_window(self):
        self.start({"AgreementAccepted": True})
        light = self.pictures()
        self.assertEqual(guitest.text_cuts(self.shots), [])

        self.click("radio button", "Dark")
        self.wait_for("Dark checked",
                      lambda: self.checked("radio button", ["Use the system setting", "Light",
                                                            "Dark"]) == ["Dark"])
        self.wait_for("AppTheme stored", lambda: self.stored().get("AppTheme") == "Dark")
        dark = self.pictures()
        for title in (TITLE, MAIN_TITLE):
            before = guitest.image_stat(light[title], "mean")
            after = guitest.image_stat(dark[title], "mean")
            self.assertLess(after, before - 0.2, "%s: %s then %s" % (title, before, after))
        self.assertEqual(guitest.text_cuts(self.shots), [])

        self.click("radio button", "Use the system setting")
        self.wait_for("AppTheme removed", lambda: "AppTheme" not in self.stored())
        self.assertTrue(self.stored().get("AgreementAccepted"))
        system = self.pictures()
        self.assertGreater(guitest.image_stat(system[TITLE], "mean"),
                           guitest.image_stat(dark[TITLE], "mean") + 0.2)

    def test_the_radio_buttons_show_the_stored_theme(self):
        self.start({"AppTheme": "Dark", "AnalyticsDisabled": True})
        self.assertEqual(self.checked("radio button", ["Use the system setting", "Light", "Dark"]),
                         ["Dark"])
        self.assertEqual(self.checked("check box", ["Send anonymous usage statistics"]), [])

    def alert(self):
        app = atspi_tree.find_app(APP)
        trees = atspi_tree.windows(app) if app is not None else []
        return next((t for t in trees if t["role"] == "alert" and "showing" in t["states"]),
                    None)

    def test_a_manual_check_without_the_service_shows_its_error(self):
        # The probe has no helper session, so the connection has no port:
        # the check asks, fails, and says so on the preferences window.
        self.start()
        self.click("check box", "Updates")
        for _ in range(2):
            self.click("push button", "Check Now")
            alert = self.wait_for("the error alert", self.alert)
            self.assertIn("error", alert["name"])
            window = self.window()
            self.assertLessEqual(window["extents"][1], alert["extents"][1])
            button = atspi_tree.find([alert], "push button", "OK")
            self.assertIsNotNone(button, json.dumps(alert, indent=1))
            x, y, w, h = button["extents"]
            guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
            guitest.xdotool("click", 1)
            self.wait_for("the alert gone", lambda: self.alert() is None)

    def test_no_updates_item_inside_the_installer(self):
        window = self.start(env={"__OSINSTALL_ENVIRONMENT": "1"})
        bar = [node for node in window["children"] if node["role"] == "tool bar"]
        self.assertEqual(len(bar), 1, json.dumps(window, indent=1))
        names = [node["name"] for node in bar[0]["children"] if "showing" in node["states"]]
        self.assertEqual(names, ["General"])
        self.assertEqual(self.checked("check box", ["General"]), ["General"])


if __name__ == "__main__":
    unittest.main()
