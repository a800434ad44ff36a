#!/usr/bin/python3
"""scripts/app end to end: the LarkspanX bundle with the real helper on a
fresh sample Mac, driven only by xdotool and read through AT-SPI.

- The application installs the installer service from its bundle, the
  service installs the helper from the bundle's package and starts it; the
  window goes Wait, Agreement (a fresh user has not agreed), Intro, Resize;
  Resize runs the helper's resize offline (the machine started from its
  external disk) to the Result screen, and the disk passes Debian's checks.
- On each screen Tab moves the keyboard focus through every control in turn
  and back to the first, and Return presses the focused button.
- Ctrl+Q in the idle state quits: the script ends with 0, the helper exits
  on the application's close within 10 s and the script leaves no
  installer service running.
- A second run on that machine installs nothing again and opens on the
  Intro (the agreement was stored).
- A copy of the program with one byte changed is refused by the installer
  service: "Failed to attach to helper", no helper is started for it, and
  dismissing the alert quits.
"""
import hashlib
import json
import os
import plistlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402
import pyatspi  # noqa: E402

SCRIPT = os.environ.get("ORV_APP_SCRIPT")
BUILD = os.environ.get("ORV_BUILD")
BUNDLE = os.path.join(BUILD or "", "apps", "LarkspanX.app")
INSTALLED = "root/Applications/Veridan LarkSpan.app"
INSTALLER_TOOL = "root/Library/PrivilegedHelperTools/com.veridan-software.installer"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"

CONTROL_ROLES = {"push button", "check box", "radio button", "toggle button", "combo box",
                 "text", "entry", "spin button", "slider", "list", "table", "tree table",
                 "page tab", "link", "list item", "table cell", "menu button"}


def all_nodes(node):
    yield node
    for child in node["children"]:
        yield from all_nodes(child)


def showing(node):
    e = node.get("extents")
    return "showing" in node["states"] and e is not None and e[2] > 0 and e[3] > 0


def key_of(node):
    return (node["role"], node["name"], node["description"])


def label(node):
    return "%s %r (%s)" % key_of(node)


# Each screen the run passes, known by what it shows: (role, name) pairs
# that must all be there.
SCREENS = {
    "wait": [(None, "Waiting for the Larkspan helper\u2026")],
    "agreement": [("push button", "Agree"), ("push button", "Disagree")],
    "intro": [("push button", "Continue"), ("check box", "Show this introduction at start")],
    "resize": [("push button", "Resize"), ("combo box", None)],
    "result": [("push button", "Done")],
}


def proc_state(pid):
    """The process's state letter, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def alive(pid):
    state = proc_state(pid)
    return state is not None and state not in ("Z", "X")


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


def descendants(pid):
    out = []
    for child in children(pid):
        out.append(child)
        out.extend(descendants(child))
    return out


def flip_comment_byte(path):
    """Changes one byte of an ELF program where it does not matter to the
    loader: the first byte of its .comment section (the compiler's note)."""
    with open(path, "r+b") as f:
        data = f.read()
        assert data[:4] == b"\x7fELF" and data[4] == 2, "not a 64-bit ELF program"
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

        def section(i):
            base = shoff + i * shentsize
            name, = struct.unpack_from("<I", data, base)
            offset, size = struct.unpack_from("<QQ", data, base + 0x18)
            return name, offset, size

        _, names_at, _ = section(shstrndx)
        for i in range(shnum):
            name, offset, size = section(i)
            end = data.index(b"\0", names_at + name)
            if data[names_at + name:end] == b".comment" and size > 0:
                f.seek(offset)
                f.write(bytes([data[offset] ^ 0x20]))
                return offset
    raise AssertionError("%s has no .comment section" % path)


class AppRunTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SCRIPT and BUILD, "ORV_APP_SCRIPT and ORV_BUILD must be set")
        self.assertTrue(os.path.isfile(os.path.join(BUNDLE, "Contents/Resources/helper.zip")),
                        "%s is not laid out: build the target larkspanx_bundle" % BUNDLE)
        # make-sample-mac wipes only folders below /tmp, $TMPDIR or a build
        # folder.
        self.root = tempfile.mkdtemp(prefix="app-run-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.shots = os.path.join(self.root, "shots")
        self.script = None
        self.app_pid = None
        self.wid = None

    # The machine.

    def path(self, relative):
        return os.path.join(self.mac, relative)

    def read_run(self, name):
        try:
            with open(self.path("run/" + name)) as f:
                return f.read()
        except OSError:
            return ""

    def logs(self):
        """The machine's logs and the script's output, for a failure."""
        parts = ["script:\n" + "\n".join(self.drain())]
        for name in ("installer.log", "com.veridan-software.installer.log", "helper.log",
                     "authorization.log", "launchd.json"):
            parts.append("run/%s:\n%s" % (name, self.read_run(name)[-3000:]))
        return "\n".join(parts)

    def helper_pids(self):
        return [int(line.rsplit(" ", 1)[1]) for line in self.read_run("installer.log").splitlines()
                if line.startswith("started helper pid ")]

    def environment(self):
        return {"SIMMAC_ROOT": self.mac,
                "SIMMAC_SIGNATURES": os.path.join(BUILD, "signatures")}

    def stop_service(self):
        """What the script does at its end, for a program the test started
        itself: the installer service stops, and its helper with it."""
        tool = os.path.join(BUILD, "platform/tools/simmac_tool")
        if os.path.exists(self.path("root" + DAEMON)):
            env = dict(os.environ, SIMMAC_TOOL="/bin/launchctl", **self.environment())
            subprocess.run([tool, "bootout", "system", DAEMON], env=env, capture_output=True,
                           timeout=30)

    # The program.

    def start_script(self):
        self.script = guitest.Program(SCRIPT, ["--mac", self.mac, "--build", BUILD, "--no-build",
                                               "--inspect", self.shots])
        self.addCleanup(self.stop_script)
        deadline = time.time() + 60
        while time.time() < deadline and self.app_pid is None:
            for pid in descendants(self.script.proc.pid):
                try:
                    exe = os.readlink("/proc/%d/exe" % pid)
                except OSError:
                    continue
                if exe.startswith(self.path(INSTALLED)):
                    self.app_pid = pid
            self.assertIsNone(self.script.proc.poll(),
                              "scripts/app ended: %s" % "\n".join(self.drain()))
            time.sleep(0.05)
        self.assertIsNotNone(self.app_pid, "no LarkspanX process: %s" % self.drain())
        return self.app_pid

    def start_program(self, program):
        """A program run directly on the machine (not through the script)."""
        env = dict(self.environment(), APPKIT_INSPECT=self.shots)
        run = guitest.Program(program, [], env)
        self.addCleanup(self.stop_service)
        self.addCleanup(run.stop)
        self.app_pid = run.proc.pid
        return run

    def stop_script(self):
        if self.script is not None:
            self.script.stop()
            self.script = None
        # What a script stopped the hard way left running.
        if self.app_pid is not None and alive(self.app_pid):
            os.kill(self.app_pid, signal.SIGKILL)
        self.stop_service()

    def drain(self):
        if self.script is None:
            return []
        self.script.wait_line("\0", timeout=0.2)
        return self.script.lines

    def app(self, timeout=30.0):
        """The application on the accessibility bus, found by its pid."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(i)
                try:
                    if candidate is not None and candidate.get_process_id() == self.app_pid:
                        return candidate
                except Exception:  # a client that went away meanwhile
                    continue
            time.sleep(0.1)
        self.fail("LarkspanX (pid %d) is not on the accessibility bus" % self.app_pid)

    def trees(self):
        try:
            return atspi_tree.windows(self.app(5))
        except Exception:
            return []

    def window(self):
        """The main window's X id: the widest visible window of the program."""
        deadline = time.time() + 20
        while time.time() < deadline:
            best = None
            for wid in guitest.xdotool("search", "--onlyvisible", "--pid", self.app_pid).split():
                geometry = dict(line.split("=") for line in guitest.xdotool(
                    "getwindowgeometry", "--shell", wid).splitlines() if "=" in line)
                width = int(geometry.get("WIDTH", 0))
                if best is None or width > best[0]:
                    best = (width, wid)
            if best is not None and best[0] > 100:
                self.wid = best[1]
                return self.wid
            time.sleep(0.2)
        self.fail("no window of LarkspanX (pid %d)" % self.app_pid)

    # Screens.

    def matches(self, trees, screen):
        return all(any((role is None or n["role"] == role) and
                       (name is None or n["name"] == name) and showing(n)
                       for tree in trees for n in all_nodes(tree))
                   for role, name in SCREENS[screen])

    def main_tree(self, trees):
        frames = [t for t in trees if t["role"] in ("frame", "window") and showing(t)]
        return max(frames, key=lambda t: t["extents"][2] * t["extents"][3]) if frames else None

    def current(self):
        trees = self.trees()
        for screen in ("wait", "agreement", "intro", "resize", "result"):
            if self.matches(trees, screen):
                return screen, trees
        return None, trees

    def wait_screen(self, screen, timeout=30.0):
        deadline = time.time() + timeout
        trees = []
        while time.time() < deadline:
            name, trees = self.current()
            if name == screen:
                return trees
            time.sleep(0.1)
        self.fail("no %s screen; shown: %s\n%s" % (
            screen, json.dumps([self.main_tree(trees)], indent=1)[:6000], self.logs()))

    def controls(self, trees):
        """The enabled, showing controls of the main window that take the
        keyboard focus."""
        tree = self.main_tree(trees)
        self.assertIsNotNone(tree, "no main window on the bus")
        # A read-only text (the licence) is read, not operated: screen
        # readers reach it without the focus.
        return [n for n in all_nodes(tree)
                if n["role"] in CONTROL_ROLES and showing(n) and "enabled" in n["states"]
                and "focusable" in n["states"]
                and not (n["role"] == "text" and "editable" not in n["states"])]

    def focused(self):
        for tree in self.trees():
            for node in all_nodes(tree):
                if "focused" in node["states"] and node["role"] in CONTROL_ROLES:
                    return node
        return None

    def next_focus(self, before):
        """The focused control once it is another than `before` (the bus
        tells a focus change a moment after the key)."""
        deadline = time.time() + 2
        while True:
            node = self.focused()
            if (node is not None and (before is None or key_of(node) != key_of(before))
                    or time.time() > deadline):
                return node
            time.sleep(0.05)

    def tab_cycle(self, screen):
        """Tab from wherever the focus is: every control of the screen gets
        it once, in a cycle. Returns the controls in Tab order."""
        trees = self.wait_screen(screen)
        wanted = {key_of(n) for n in self.controls(trees)}
        self.assertTrue(wanted, "%s: no control takes the focus" % screen)
        guitest.focus(self.wid)
        order = []
        node = self.focused()
        for _ in range(2 * len(wanted) + 2):
            guitest.key("Tab")
            node = self.next_focus(node if len(wanted) > 1 else None)
            self.assertIsNotNone(node, "%s: Tab left no control focused (after %s)" %
                                 (screen, [label(n) for n in order]))
            if order and key_of(node) == key_of(order[0]):
                break
            self.assertNotIn(key_of(node), [key_of(n) for n in order],
                             "%s: Tab came back to %s before the cycle ended" %
                             (screen, label(node)))
            order.append(node)
        self.assertEqual({key_of(n) for n in order}, wanted,
                         "%s: Tab order %s" % (screen, [label(n) for n in order]))
        return order

    def press(self, screen, role, name):
        """Tab to the control, then Return."""
        node = self.focused()
        for _ in range(12):
            if node is not None and (node["role"], node["name"]) == (role, name):
                guitest.key("Return")
                return
            guitest.key("Tab")
            node = self.next_focus(node)
        self.fail("%s: Tab never reached %s %r" % (screen, role, name))

    def inspected(self):
        """Every inspection record's texts, in order."""
        records = []
        if os.path.isdir(self.shots):
            for name in sorted(os.listdir(self.shots)):
                if name.endswith(".json"):
                    with open(os.path.join(self.shots, name)) as f:
                        records.append(json.load(f))
        return records

    def quit_idle(self, helper):
        """Ctrl+Q while idle: the application ends, then its helper, on its
        own and at once; the script ends with 0, leaving nothing running."""
        guitest.focus(self.wid)
        guitest.xdotool("key", "--clearmodifiers", "ctrl+q")
        quit_at = time.time()
        # The script gives the helper 15 s before it stops the service (and
        # the helper with it): watch the helper end by itself meanwhile.
        helper_gone = None
        while time.time() - quit_at < 30 and (helper_gone is None or
                                              self.script.proc.poll() is None):
            if helper_gone is None and not alive(helper):
                helper_gone = time.time() - quit_at
            time.sleep(0.05)
        self.assertIsNotNone(helper_gone, "the helper still runs 30 s after the quit")
        self.assertLess(helper_gone, 10, "the helper ended %.1f s after the quit" % helper_gone)
        self.assertEqual(self.script.wait(5), 0, self.logs())
        self.assertFalse(alive(self.app_pid))
        # It ended on the application's close (109), not on its lost client.
        self.assertNotIn("no client: exit", self.read_run("helper.log"))
        # Nothing of the run is left behind.
        jobs = json.loads(self.read_run("launchd.json") or "{}").get("jobs", {})
        for job in jobs.values():
            self.assertFalse(job.get("pid") and alive(job["pid"]), job)
        self.stop_script()
        self.app_pid = None

    # The tests.

    def test_first_and_second_run(self):
        self.start_script()
        self.window()
        # The Wait screen is up while the attach installs the service and
        # the helper; then the agreement of a user who has not agreed.
        seen_wait = False
        deadline = time.time() + 60
        while time.time() < deadline:
            name, trees = self.current()
            seen_wait = seen_wait or name == "wait"
            if name not in (None, "wait"):
                break
            time.sleep(0.05)
        self.assertEqual(name, "agreement", self.logs())
        # A short wait may fall between two reads: the window layer's
        # inspection pictured each screen it showed.
        wait_text = SCREENS["wait"][0][1]
        seen_wait = seen_wait or any(t["name"] == wait_text
                                     for r in self.inspected() for t in r["texts"])
        self.assertTrue(seen_wait, "the Wait screen was never shown")

        # What the attach installed, from the bundle, with the user's consent.
        self.assertTrue(os.path.isfile(self.path(INSTALLER_TOOL)))
        self.assertTrue(os.path.isfile(self.path("root" + DAEMON)))
        self.assertIn("system.privilege.admin", self.read_run("authorization.log"))
        log = self.read_run("installer.log")
        self.assertIn("installed helper from pid %d" % self.app_pid, log)
        self.assertIn("request 1001 pid %d code 0x00000000 application" % self.app_pid, log)
        helpers = self.helper_pids()
        self.assertEqual(len(helpers), 1, log)
        helper = helpers[0]
        self.assertTrue(alive(helper))
        # The helper running is the one packed in the bundle, and it put the
        # bundle's disk I/O extension in place.
        with zipfile.ZipFile(os.path.join(BUNDLE, "Contents/Resources/helper.zip")) as z:
            packed = hashlib.sha256(z.read("larkspanx-helper")).hexdigest()
        with open("/proc/%d/exe" % helper, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), packed)
        self.assertTrue(os.path.realpath("/proc/%d/exe" % helper).startswith(
            self.path("root/Library/Application Support/Veridan Software/")))
        self.assertTrue(os.path.isfile(self.path(
            "root/Library/Application Support/Veridan Software/"
            "com.veridan-software.tarvex.kext/Contents/Info.plist")))

        self.tab_cycle("agreement")
        self.press("agreement", "push button", "Agree")
        self.tab_cycle("intro")
        self.press("intro", "push button", "Continue")
        self.tab_cycle("resize")
        # The real helper's listing of the sample Mac's Boot Camp disk.
        names = [n["name"] for t in self.trees() for n in all_nodes(t) if showing(n)]
        self.assertIn("SIMMAC SSD SM0256", names)
        self.assertTrue(any("Macintosh HD" in n and "BOOTCAMP" in n for n in names), names)

        # The window's last picture (the Resize screen, with the real
        # helper's names and sizes): no text is cut.
        self.assertEqual(guitest.text_cuts(self.shots), [])

        # The machine started from its external disk: Resize runs the
        # helper's resize of the internal disk offline, to the Result screen,
        # and the disk passes Debian's checks after it.
        self.press("resize", "push button", "Resize")
        # Confirmed on its sheet (its own window), by its default button.
        sheet = guitest.window_id("Confirm resize", timeout=60)
        self.assertIsNotNone(sheet, self.logs())
        guitest.focus(sheet)
        guitest.key("Return")
        self.wait_screen("result", timeout=120)
        names = [n["name"] for t in self.trees() for n in all_nodes(t) if showing(n)]
        self.assertIn("The volume resize is completed successfully!", names, self.logs())
        self.tab_cycle("result")
        self.press("result", "push button", "Done")
        self.wait_screen("resize")
        self.assertIn("All operations have been finished", self.read_run("helper.log"))
        # Resize asks for no change: Macintosh HD keeps the sample's 1 GiB.
        check = subprocess.run([os.path.join(os.path.dirname(SCRIPT), "check-sample-mac"),
                                "--left-size", str(1 << 30), self.mac],
                               capture_output=True, text=True, timeout=120)
        missing = None
        if check.returncode == 2 and "needs" in check.stderr:
            missing = check.stderr.strip()
            self.assertNotEqual(os.environ.get("ORV_REQUIRE_TOOLS"), "1", missing)
        else:
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.quit_idle(helper)

        # A second run on the same machine: the service starts with the
        # machine and starts the helper; nothing is installed again, and the
        # stored agreement leads straight to the Intro.
        authorizations = self.read_run("authorization.log")
        self.start_script()
        self.window()
        self.wait_screen("intro")
        self.assertEqual(self.read_run("authorization.log"), authorizations)
        log = self.read_run("installer.log")
        self.assertEqual(log.count("installed helper from pid"), 1, log)
        helpers = self.helper_pids()
        self.assertEqual(len(helpers), 2, log)
        self.quit_idle(helpers[1])
        if missing:
            self.skipTest("the disk was not checked: %s" % missing)

    def test_changed_copy_is_refused(self):
        """The changed copy on a fresh machine: it installs the service from
        its bundle (the service itself is unchanged), which then refuses it."""
        subprocess.run(["/bin/bash", os.path.join(os.path.dirname(SCRIPT), "make-sample-mac"),
                        "--running-from", "disk2s1", self.mac], check=True, capture_output=True,
                       timeout=120)
        with open(self.path("run/authorization.json"), "w") as f:
            f.write('{"answer": "allow"}\n')
        copy = self.path("root/Applications/LarkspanX copy.app")
        shutil.copytree(BUNDLE, copy, symlinks=True)
        with open(os.path.join(copy, "Contents/Info.plist"), "rb") as f:
            executable = plistlib.load(f).get("CFBundleExecutable", "LarkspanX")
        program = os.path.join(copy, "Contents/MacOS", executable)
        flip_comment_byte(program)
        run = self.start_program(program)
        self.window()
        deadline = time.time() + 60
        alert = None
        while time.time() < deadline and alert is None:
            for tree in self.trees():
                for node in all_nodes(tree):
                    if "Failed to attach to helper" in (node["name"] + " " + node["description"]):
                        alert = node
            time.sleep(0.2)
        self.assertIsNotNone(alert, "no alert; output: %s" % run.lines)
        log = self.read_run("installer.log")
        codes = re.findall(r"request 1001 pid %d code 0x([0-9a-f]{8}) application" % self.app_pid,
                           log)
        self.assertTrue(codes and all(c != "00000000" for c in codes), log)
        self.assertEqual(self.helper_pids(), [], log)
        # Dismissing the alert (its own window: the main window takes no
        # keys while the sheet is up) quits.
        sheet = guitest.window_id("Failed to attach to helper")
        self.assertIsNotNone(sheet, "the alert has no window of its own")
        guitest.focus(sheet)
        guitest.key("Return")
        self.assertEqual(run.wait(20), 0, "the application after the alert: %s" % run.lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
