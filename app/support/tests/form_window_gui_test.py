#!/usr/bin/python3
"""The support request window through the screen probe, each test on a
simulated Mac of its own, read through AT-SPI, typed into by xdotool and
photographed by the window layer (APPKIT_INSPECT).

Anonymous: while the logs archive is collected the spinner shows and Send
is off; once it is attached the list shows its one row, 40 points high,
and Send comes on when a valid e-mail and a description are typed. The
window is drawn whole, no text cut.

Signed in: the name and the e-mail are labels beside the user icon, with no
field to type an e-mail into.

Success sheet: the request's number and e-mail over the main window; its
link opens the help centre (signed out: the support mail) and Close takes
the sheet down.
"""
import json
import os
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
TITLE = "Send Feedback to Veridan Customer Support"
WINDOW = "Support Request"


def all_nodes(node):
    yield node
    for child in node["children"]:
        yield from all_nodes(child)


def showing(trees):
    return [n for tree in trees for n in all_nodes(tree) if "showing" in n["states"]]


def texts(trees):
    return [t for n in showing(trees) for t in (n["name"], n["description"]) if t]


def by_outlet(trees, outlet):
    """The showing element whose description is the outlet path ending in
    `outlet` (an action may follow it)."""
    for node in showing(trees):
        path = node["description"].split(" ", 1)[0]
        if path == outlet or path.endswith("/" + outlet):
            return node
    return None


class FormWindowTest(unittest.TestCase):
    def setUp(self):
        if not PROBE:
            self.skipTest("no probe")
        self.root = tempfile.mkdtemp(prefix="form-gui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        os.makedirs(os.path.join(self.mac, "run"))
        system = {"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
                  "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}
        with open(os.path.join(self.mac, "system.json"), "w") as f:
            json.dump(system, f)
        self.shots = os.path.join(self.root, "shots")
        os.makedirs(self.shots)
        self.program = None

    def start(self, args, screen="ZendeskTicketWindowController"):
        env = {"SIMMAC_ROOT": self.mac, "APPKIT_INSPECT": self.shots,
               "ORV_URL_ALLOW_HOSTS": "127.0.0.1"}
        self.program = guitest.Program(PROBE, [screen, json.dumps(args)], env)
        self.addCleanup(self.program.stop)
        self.assertIsNotNone(self.program.wait_line("ready"), self.program.lines)

    def app(self):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(i)
            try:
                if candidate is not None and candidate.get_process_id() == self.program.proc.pid:
                    return candidate
            except Exception:
                continue
        return None

    def trees(self):
        app = self.app()
        try:
            return atspi_tree.windows(app) if app is not None else []
        except Exception:
            return []

    def eventually(self, predicate, what, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            trees = self.trees()
            if predicate(trees):
                return trees
            time.sleep(0.2)
        self.fail("not within %.0f s: %s; showing: %r; output: %r" %
                  (timeout, what, texts(self.trees()), self.program.lines[-20:]))

    def form(self):
        return self.eventually(lambda t: TITLE in texts(t), "the form")

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)
        time.sleep(0.2)

    def shoot(self):
        """A screenshot of every window now; the newest of the form's."""
        before = len([n for n in os.listdir(self.shots) if n.endswith(".png")])
        self.program.signal(signal.SIGUSR1)
        files = guitest.wait_files(self.shots, before + 1)
        self.assertTrue(files, "no screenshot")
        return files

    def assert_whole(self):
        self.shoot()
        # The attachment rows' icon and remove button draw images: their
        # names are for screen readers, not drawn.
        images = ("'ico_document'", "'Remove'")
        cuts = [c for c in guitest.text_cuts(self.shots)
                if c.startswith(WINDOW) and not any(i in c for i in images)]
        self.assertEqual(cuts, [])

    def enabled(self, trees, outlet):
        node = by_outlet(trees, outlet)
        self.assertIsNotNone(node, "%s: %r" % (outlet, texts(trees)))
        return "enabled" in node["states"] or "sensitive" in node["states"]

    def test_anonymous_form_waits_for_the_logs_then_sends_with_a_valid_email(self):
        self.start({})
        trees = self.form()
        # Collecting: the spinner turns and Send is off.
        self.assertIsNotNone(by_outlet(trees, "logsCollectionIndicator"), texts(trees))
        self.assertFalse(self.enabled(trees, "sendFeedbackButton"))
        for text in ["Cancel", "Send Feedback", "Attach File...", "Email:",
                     "Share your thoughts about Veridan Larkspan or report an issue."]:
            self.assertIn(text, texts(trees))
        self.assert_whole()
        window = guitest.window_id(WINDOW)
        self.assertTrue(window)

        # The logs come: one row, the list 40 points high, the spinner gone.
        open(os.path.join(self.mac, "run", "form-logs-release"), "w").close()
        trees = self.eventually(
            lambda t: any("Larkspan.logs.1.tar.gz (1 kB)" in x for x in texts(t)), "the logs row")
        trees = self.eventually(lambda t: by_outlet(t, "logsCollectionIndicator") is None,
                                "the spinner gone")
        scroll = by_outlet(trees, "attachmentsScrollView")
        self.assertIsNotNone(scroll, texts(trees))
        self.assertEqual(scroll["extents"][3], 40)
        self.assertFalse(self.enabled(trees, "sendFeedbackButton"))

        # No dot after the "@": still off. A valid address and a text: on.
        guitest.focus(window)
        self.click(by_outlet(trees, "userEmailInput"))
        guitest.xdotool("type", "--delay", "20", "jane@example")
        self.click(by_outlet(trees, "textView"))
        guitest.xdotool("type", "--delay", "20", "It does not start")
        trees = self.eventually(lambda t: by_outlet(t, "sendFeedbackButton") is not None,
                                "the form after typing")
        time.sleep(0.5)
        self.assertFalse(self.enabled(self.trees(), "sendFeedbackButton"))
        self.click(by_outlet(trees, "userEmailInput"))
        guitest.key("End")
        guitest.xdotool("type", "--delay", "20", ".com")
        self.eventually(lambda t: self.enabled(t, "sendFeedbackButton"), "Send enabled")
        self.assert_whole()

    def test_signed_in_form_shows_name_and_email_as_labels(self):
        self.start({"email": "jane.roe@example.com", "name": "Jane Roe"})
        trees = self.form()
        shown = texts(trees)
        self.assertIn("Jane Roe", shown)
        self.assertIn("jane.roe@example.com", shown)
        self.assertNotIn("Email:", shown)
        self.assertIsNone(by_outlet(trees, "userEmailInput"))
        name = by_outlet(trees, "nameLabel")
        email = by_outlet(trees, "emailLabel")
        self.assertIsNotNone(name)
        self.assertIsNotNone(email)
        self.assertLess(name["extents"][1], email["extents"][1])
        self.assertNotIn("editable", email["states"])
        self.assert_whole()

    def test_success_sheet_links_to_support_and_closes(self):
        self.start({"ticket": "123", "email": "jane@example.com"},
                   "ZendeskTicketSuccessWindowController")
        wanted = "Your request #123 has been received. We will answer you at jane@example.com."
        trees = self.eventually(lambda t: wanted in texts(t), "the success sheet")
        link = atspi_tree.find(trees, "push button", "Contact Veridan Customer Support")
        self.assertIsNotNone(link, texts(trees))
        self.click(link)
        log = os.path.join(self.mac, "run", "workspace.log")

        def opened():
            try:
                with open(log) as f:
                    return "open-url mailto:support@veridan-software.com" in f.read()
            except OSError:
                return False
        self.eventually(lambda t: opened(), "the support mail")
        self.click(atspi_tree.find(self.trees(), "push button", "Close"))
        self.eventually(lambda t: wanted not in texts(t), "the sheet gone")


if __name__ == "__main__":
    unittest.main()
