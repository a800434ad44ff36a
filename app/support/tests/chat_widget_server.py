# The widget host of the chat tests, over TLS on 127.0.0.1: the widget
# script (a small stand-in of the messaging widget that records what the page
# asks of it), the sign-on link's page and a help-centre page. Every request
# is a line "METHOD PATH" of FOLDER/requests.txt; FOLDER/script_status, when
# it holds a number, is the status of the widget script.
#
#   chat_widget_server.py FOLDER   (FOLDER holds server.pem and server.key;
#                                   the port goes to FOLDER/port)
import http.server
import os
import ssl
import sys

folder = sys.argv[1]

WIDGET = b"""(function () {
  var handlers = {};
  window.__chat = {jwt: null, opened: 0, asked: []};
  window.zE = function (scope, name, arg) {
    window.__chat.asked.push(scope + " " + name);
    if (scope === "messenger:on") {
      handlers[name] = arg;
    } else if (scope === "messenger" && name === "loginUser") {
      arg(function (jwt) { window.__chat.jwt = jwt; });
    } else if (scope === "messenger" && name === "open") {
      window.__chat.opened += 1;
    }
  };
  window.__chat.fire = function (name, value) {
    if (handlers[name]) { handlers[name](value); }
  };
})();
"""


def script_status():
    try:
        with open(os.path.join(folder, "script_status")) as f:
            return int(f.read().strip() or "200")
    except (OSError, ValueError):
        return 200


class Handler(http.server.BaseHTTPRequestHandler):
    def record(self):
        with open(os.path.join(folder, "requests.txt"), "a") as f:
            f.write(self.command + " " + self.path + "\n")

    def answer(self, send_body):
        self.record()
        path = self.path.split("?", 1)[0]
        if path == "/ekr/snippet.js":
            status = script_status()
            body = WIDGET if status == 200 else b"no widget"
            kind = "application/javascript"
        elif path.startswith("/access/") or path.startswith("/hc/"):
            status, body, kind = 200, b"<html><body>help</body></html>", "text/html"
        else:
            status, body, kind = 404, b"not here", "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
