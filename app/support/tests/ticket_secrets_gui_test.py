#!/usr/bin/python3
"""Secrets: one session of the whole program (the test bundle, with the
fake helper) signed in to the user-center stand-in, against the python help
desk over TLS. The user opens the support chat (the widget takes the
messaging token; the chat follows the sign-on link), then sends a support
request with an e-mail and a message, and opens the help centre from the
success sheet. Afterwards none of the session's unique texts (the messaging
token and what its payload names, the sign-on link's token, the sign-on
token, the e-mail and the message) is in the system log, the program's
output, the user defaults, the home folder the web view could keep a
profile in, or any file under the machine's run/ and root/, but the
user-center's own script and the workspace's record, which holds the
sign-on link and nothing else of them. The desk received each of them
where it belongs.
"""
import json
import os
import plistlib
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

try:
    import jwt
except ImportError:
    if os.environ.get("ORV_REQUIRE_TOOLS") == "1":
        raise
    print("python3-jwt is missing: skipped")
    sys.exit(77)
if shutil.which("xwininfo") is None:
    if os.environ.get("ORV_REQUIRE_TOOLS") == "1":
        sys.exit("xwininfo (x11-utils) is missing (ORV_REQUIRE_TOOLS=1)")
    print("xwininfo (x11-utils) is missing: skipped")
    sys.exit(77)
if shutil.which("openssl") is None:
    if os.environ.get("ORV_REQUIRE_TOOLS") == "1":
        sys.exit("openssl is missing (ORV_REQUIRE_TOOLS=1)")
    print("openssl is missing: skipped")
    sys.exit(77)

sys.path.insert(0, os.environ.get("APPKIT_TESTS", ""))
import atspi_tree  # noqa: E402
import guitest  # noqa: E402

PROGRAM = os.environ.get("larkspanx_test")
USERCENTERD = os.environ.get("simmac_usercenterd")
BUILD = os.environ.get("ORV_BUILD")
SIMMAC_TOOL = os.environ.get("simmac_tool")
DESK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "help_desk.py")
IDENTIFIER = "com.veridan-software.larkspanx"
DAEMON = "/Library/LaunchDaemons/com.veridan-software.installer.plist"
USER_CENTER = "com.veridan-software.usercenter"

# A widget that keeps what it is given as a web page would: the token goes
# into a cookie and the page's storage, and back to the desk.
WIDGET = r"""
(function () {
  var handlers = {};
  window.zE = function (scope, name, arg) {
    if (scope === "messenger" && name === "loginUser" && typeof arg === "function") {
      arg(function (token) {
        document.cookie = "zd_session=" + token + "; path=/; max-age=86400";
        try { window.localStorage.setItem("zd_token", token); } catch (e) {}
        var x = new XMLHttpRequest();
        x.open("POST", "/ekr/login");
        x.send(token);
      });
    } else if (scope === "messenger:on") {
      handlers[name] = arg;
    }
  };
})();
"""


def all_nodes(node):
    yield node
    for child in node["children"]:
        yield from all_nodes(child)


def texts(trees):
    out = []
    for tree in trees:
        for node in all_nodes(tree):
            if "showing" in node["states"]:
                out.extend(t for t in (node["name"], node["description"]) if t)
    return out


def files_holding(folder, needles, skip=()):
    """(relative path, needle) of every regular file below `folder` that
    holds a needle; `skip` names relative paths left out."""
    found = []
    for base, dirs, names in os.walk(folder):
        rel_base = os.path.relpath(base, folder)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_base, d)) not in skip]
        for name in names:
            rel = os.path.normpath(os.path.join(rel_base, name))
            path = os.path.join(base, name)
            if rel in skip or os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for needle in needles:
                if needle.encode() in data:
                    found.append((rel, needle))
    return found


class SecretsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="support-secrets-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mac = os.path.join(self.root, "mac")
        self.home = os.path.join(self.root, "home")
        self.desk_folder = os.path.join(self.root, "desk")
        for folder in (os.path.join(self.mac, "run"), self.home, self.desk_folder):
            os.makedirs(folder)
        system = {"os": {"name": "macOS", "version": "13.6.9", "build": "22G830"},
                  "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"}
        self.write("system.json", json.dumps(system))
        self.write("root/System/Library/CoreServices/SystemVersion.plist",
                   plistlib.dumps({"ProductName": "macOS", "ProductVersion": "13.6.9"}))
        self.write("run/apps.json", json.dumps({"running": [], "terminated": []}))
        self.write("run/authorization.json", json.dumps({"answer": "allow"}))
        self.write("run/fake-helper.json", json.dumps({"codes": {}}))
        self.processes = []

        # The session's unique texts.
        stamp = secrets.token_hex(8)
        now = int(time.time())
        self.person = "person" + stamp
        self.token = jwt.encode({"external_id": self.person, "iat": now, "exp": now + 3600},
                                "desk-" + stamp, algorithm="HS256")
        if isinstance(self.token, bytes):
            self.token = self.token.decode()
        self.link_secret = "ssolink" + stamp
        self.sso_token = "ssotoken" + stamp
        self.email = "secret%s@example.com" % stamp
        self.message = "The resize stopped, reference message%s" % stamp

        self.start_desk()
        self.sso_link = self.base + "/access/jwt?jwt=" + self.link_secret
        self.write("run/usercenter.json", json.dumps({
            "signed_in": True, "sso_link": self.sso_link, "sso_token": self.sso_token,
            "messaging_token": self.token, "update": None}))
        self.write("root/Users/admin/Library/Preferences/%s.plist" % IDENTIFIER,
                   plistlib.dumps({
                       "AgreementAccepted": True, "ShowIntro": False,
                       "UpdateCheckDisabled": True,
                       "HelpDeskSite": self.base, "WidgetBaseURL": self.base,
                       "WidgetKey": str(uuid.uuid4()),
                       "MessagingKeyId": "app_" + secrets.token_hex(12),
                       "SupportMailAddress": ""}))
        self.start_user_center()

    # The machine and its services.

    def write(self, relative, content):
        path = os.path.join(self.mac, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        os.rename(path + ".new", path)

    def read_run(self, name):
        try:
            with open(os.path.join(self.mac, "run", name)) as f:
                return f.read()
        except OSError:
            return ""

    def environment(self):
        env = {"SIMMAC_ROOT": self.mac, "HOME": self.home, "ORV_URL_ALLOW_HOSTS": "127.0.0.1",
               "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
               "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
               "XDG_CONFIG_HOME": os.path.join(self.home, ".config")}
        if BUILD:
            env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
        return env

    def spawn(self, args, out_name):
        out = open(os.path.join(self.root, out_name), "w")
        self.addCleanup(out.close)
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **self.environment()))
        self.processes.append(proc)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def start_desk(self):
        with open(os.path.join(self.desk_folder, "widget.js"), "w") as f:
            f.write(WIDGET)
        with open(os.path.join(self.desk_folder, "replies.json"), "w") as f:
            json.dump({
                "/ekr/snippet.js": {"status": 200,
                                    "body_file": os.path.join(self.desk_folder, "widget.js"),
                                    "headers": {"Content-Type": "application/javascript"}},
                "/ekr/login": {"status": 204, "body": ""},
                "/access/jwt": {"status": 200, "body": "<p>signed in</p>",
                                "headers": {"Content-Type": "text/html"}},
            }, f)
        self.spawn(["python3", DESK, self.desk_folder], "desk.out")
        port = os.path.join(self.desk_folder, "port")
        self.eventually(lambda: os.path.exists(port), "the help desk listens", 60)
        with open(port) as f:
            self.base = "https://127.0.0.1:" + f.read().strip()
        with open(os.path.join(self.desk_folder, "ca.pem")) as f:
            self.write("root/Library/Keychains/trusted.pem", f.read())

    def start_user_center(self):
        self.assertTrue(USERCENTERD, "simmac_usercenterd is not given")
        self.spawn([USERCENTERD], "usercenterd.out")
        socket = os.path.join(self.mac, "run/mach", USER_CENTER)
        self.eventually(lambda: os.path.exists(socket), "the user-center stand-in listens")

    def desk_requests(self):
        try:
            with open(os.path.join(self.desk_folder, "requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def desk_body(self, request):
        with open(os.path.join(self.desk_folder, request["body"]), "rb") as f:
            return f.read()

    def stop_service(self):
        if SIMMAC_TOOL and os.path.exists(os.path.join(self.mac, "root", DAEMON.lstrip("/"))):
            env = dict(os.environ, SIMMAC_TOOL="/bin/launchctl", SIMMAC_ROOT=self.mac)
            if BUILD:
                env["SIMMAC_SIGNATURES"] = os.path.join(BUILD, "signatures")
            subprocess.run([SIMMAC_TOOL, "bootout", "system", DAEMON], env=env,
                           capture_output=True, timeout=30)

    # The program.

    def start(self):
        self.program = guitest.Program(PROGRAM, [], self.environment())
        self.addCleanup(self.stop_service)
        self.addCleanup(self.program.stop)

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

    def settled(self, match, what, timeout=30.0):
        """The showing node `match` takes, once it stands still."""
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            found = next((n for n in self.showing_nodes() if match(n)), None)
            if found is not None and last is not None and found["extents"] == last["extents"]:
                return found
            last = found
            time.sleep(0.5)
        self.fail("no %s that stands still: %r" % (what, texts(self.trees())))

    def showing_nodes(self):
        return [n for tree in self.trees() for n in all_nodes(tree) if "showing" in n["states"]]

    def eventually(self, predicate, what, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        lines = self.program.lines[-20:] if getattr(self, "program", None) else []
        if callable(what):
            what = what()
        self.fail("not within %.0f s: %s; output: %r" % (timeout, what, lines))

    def wait_texts(self, wanted, timeout=40.0):
        deadline = time.time() + timeout
        trees = []
        while time.time() < deadline:
            trees = self.trees()
            shown = texts(trees)
            if all(any(w in t for t in shown) for w in wanted):
                return trees
            time.sleep(0.3)
        self.fail("%r never showed; showing: %r; output: %r" %
                  (wanted, texts(trees), self.program.lines[-20:]))

    def windows(self):
        return guitest.xdotool("search", "--onlyvisible", "--pid",
                               self.program.proc.pid).split()

    def front_window(self):
        """The title of the frontmost of the program's windows."""
        ours = {w: guitest.xdotool("getwindowname", w) for w in self.windows()}
        listing = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True,
                                 text=True, timeout=30).stdout
        # Children in stacking order, the top one first.
        for line in listing.splitlines():
            fields = line.split()
            if fields and fields[0].startswith("0x") and str(int(fields[0], 16)) in ours:
                return ours[str(int(fields[0], 16))]
        return None

    def newest_window(self, besides, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            others = [w for w in self.windows() if w not in besides]
            if others:
                return others[-1]
            time.sleep(0.2)
        self.fail("no new window besides %r: %r" % (besides, texts(self.trees())))

    def click(self, node):
        x, y, w, h = node["extents"]
        guitest.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        guitest.xdotool("click", 1)

    def find(self, role, name=None, timeout=30.0, enabled=False):
        # A window or sheet that is still being laid out moves its controls:
        # a node is taken once it stands where it stood half a second ago,
        # so that a click lands on it on a busy machine too.
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            found = None
            for tree in self.trees():
                for node in all_nodes(tree):
                    if (node["role"] == role and (name is None or node["name"] == name) and
                            "showing" in node["states"] and
                            (not enabled or "enabled" in node["states"])):
                        found = node
                        break
                if found is not None:
                    break
            if found is not None and last is not None and found["extents"] == last["extents"]:
                return found
            last = found
            time.sleep(0.5)
        self.fail("no %s %r%s: %r" % (role, name, " enabled" if enabled else "",
                                       texts(self.trees())))

    def type_into(self, node, text):
        self.click(node)
        time.sleep(0.3)
        guitest.xdotool("type", "--delay", "15", text)

    # The session.

    def test_a_support_session_leaves_no_secret_behind(self):
        self.start()
        self.eventually(lambda: any(line.split(" ", 1)[0] == "100" for line in
                                    self.read_run("fake-helper.log").splitlines()),
                        "the helper attached", 60)
        self.wait_texts(["Resize"])
        main = self.newest_window([])

        # The chat: the probe, the sign-on link, then the widget with the token.
        guitest.focus(main)
        guitest.key("ctrl+shift+c")
        self.eventually(lambda: any(r["path"] == "/ekr/login" for r in self.desk_requests()),
                        lambda: "the widget got the token: %r" %
                        [r["path"] for r in self.desk_requests()], 90)
        login = [r for r in self.desk_requests() if r["path"] == "/ekr/login"][0]
        self.assertEqual(self.desk_body(login).decode(), self.token)
        paths = [r["path"] for r in self.desk_requests()]
        self.assertIn("/access/jwt?jwt=" + self.link_secret, paths)
        chat = self.newest_window([main])

        # The request: the e-mail and the message, sent once the logs are in.
        guitest.focus(main)
        guitest.key("ctrl+shift+r")
        self.wait_texts(["Send Feedback to Veridan Customer Support"])
        # The chat's page comes in after the request opened: the window
        # that Qt remakes for it (a page draws through OpenGL) goes back
        # behind the request, where the clicks below have to land.
        self.eventually(lambda: any(n["role"] == "document web" for n in self.showing_nodes()),
                        "the chat showed its page", 60)
        self.eventually(lambda: self.front_window() == "Support Request",
                        lambda: "the request in front: %r" % self.front_window(), 10)
        # The logs' row moves the fields when it comes: they are clicked
        # once the logs are in, where they then stay.
        self.eventually(lambda: not any(n["description"].endswith("logsCollectionIndicator")
                                        for n in self.showing_nodes()),
                        "the logs collected", 90)
        self.type_into(self.settled(lambda n: n["description"] == "userEmailInput",
                                    "the e-mail field"), self.email)
        self.type_into(self.settled(lambda n: n["description"].endswith("/textView"),
                                    "the description field"), self.message)
        send = self.find("push button", "Send Feedback", timeout=60, enabled=True)
        self.click(send)
        self.eventually(lambda: any(r["path"] == "/api/v2/requests.json"
                                    for r in self.desk_requests()),
                        lambda: "the request was posted: desk saw %r; showing %r" %
                        ([r["path"] for r in self.desk_requests()], texts(self.trees())), 90)
        post = [r for r in self.desk_requests() if r["path"] == "/api/v2/requests.json"][0]
        sent = json.loads(self.desk_body(post))
        self.assertEqual(sent["request"]["comment"]["body"], self.message)
        self.assertEqual(len(sent["request"]["comment"]["uploads"]), 1, sent)
        self.assertEqual(sent["request"]["requester"]["email"], self.email)
        # The success sheet's link opens the help centre through the sign-on
        # link: the workspace's record is where that link may be.
        link = self.find("push button", "Contact Veridan Customer Support", timeout=60)
        self.click(link)
        self.eventually(lambda: "open-url " + self.sso_link in self.read_run("workspace.log"),
                        lambda: "the help centre opened through the sign-on link: %r" %
                        self.read_run("workspace.log"))
        self.click(self.find("push button", "Close"))
        # Ctrl+Q goes to the main window once the sheet has gone from it.
        self.eventually(lambda: not any(n["name"] == "Contact Veridan Customer Support"
                                        for n in self.showing_nodes()),
                        "the success sheet closed")
        guitest.focus(main)
        guitest.key("ctrl+q")
        status = self.program.wait(30)
        self.assertIsNotNone(status, "LarkspanX did not exit: %r" % self.program.lines[-20:])
        self.program.stop()
        for proc in self.processes:
            self.end(proc)
        self.stop_service()
        self.check_nothing_left(chat)

    def check_nothing_left(self, _chat):
        needles = [self.token, self.token.split(".")[1], self.person, self.link_secret,
                   self.sso_token, self.email, self.message]
        output = "\n".join(self.program.lines)
        for needle in needles:
            self.assertNotIn(needle, output, "the program's output")
        with open(os.path.join(self.root, "usercenterd.out")) as f:
            daemon = f.read()
        for needle in needles:
            self.assertNotIn(needle, daemon, "the user-center's output")
        # The system log, the user defaults, the caches, the temporary
        # folder: every file of the machine.
        self.assertEqual(files_holding(self.mac, needles,
                                       skip=("run/usercenter.json", "run/workspace.log")), [])
        self.assertEqual(files_holding(self.home, needles), [])
        # The workspace was handed the sign-on link and nothing else of them.
        workspace = self.read_run("workspace.log")
        for needle in needles:
            if needle != self.link_secret:
                self.assertNotIn(needle, workspace)
        # The log scanned is the session's own.
        with open(os.path.join(self.mac, "run/system.log")) as f:
            self.assertIn("Ticket response Identifier: 123", f.read())
        # And the scan finds what is there.
        planted = os.path.join(self.root, "planted")
        os.makedirs(planted)
        with open(os.path.join(planted, "note"), "w") as f:
            f.write("x" + self.message + "x")
        self.assertEqual(files_holding(planted, needles), [("note", self.message)])


if __name__ == "__main__":
    unittest.main()
