"""A small client of the W3C WebDriver protocol, enough to drive the desktop program through
WebKitWebDriver (standard library only)."""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# Waits end when what they wait for has happened; this limit only ends a wait that never would,
# and is long enough for a machine under heavy load (ctest's own limit is longer still).
PATIENCE = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Session:
    """WebKitWebDriver launching `binary --automation` and one session on it."""

    def __init__(self, binary, env):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.id = self._request("POST", "/session", caps)["sessionId"]

    def _request(self, method, path, body=None):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=PATIENCE) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s" % (method, path, e.read().decode(errors="replace"))) from None

    def cmd(self, method, path, body=None):
        return self._request(method, "/session/%s%s" % (self.id, path), body)

    def quit(self):
        try:
            self._request("DELETE", "/session/%s" % self.id)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()

    # --- page helpers -------------------------------------------------------------------------
    def find(self, css):
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        if ELEMENT_KEY not in found:
            raise WebDriverError("no element reference for %s: %r" % (css, found))
        return found[ELEMENT_KEY]

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def text(self, css):
        return self.script("return document.querySelector(arguments[0]).textContent;", css)

    def value(self, css):
        return self.script("return document.querySelector(arguments[0]).value;", css)

    def visible(self, css):
        return self.script("return !document.querySelector(arguments[0]).classList.contains('hidden');", css)

    def type(self, css, text):
        element = self.find(css)
        self.cmd("POST", "/element/%s/clear" % element)
        self.cmd("POST", "/element/%s/value" % element, {"text": text})

    def click(self, css):
        self.cmd("POST", "/element/%s/click" % self.find(css))

    def accept_alert(self):
        self.cmd("POST", "/alert/accept")

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge; returns ("ok", value) or ("err", message)."""
        return self.cmd("POST", "/execute/async", {
            "script": "const done = arguments[arguments.length - 1];"
                      "window.__ORBITFOLIO__.core.invoke(arguments[0], arguments[1])"
                      ".then(v => done(['ok', v]), e => done(['err', String(e)]));",
            "args": [name, args]})

    def wait_for(self, what, predicate, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = what()
            if predicate(last):
                return last
            time.sleep(0.1)
        raise AssertionError("gave up waiting; last value %r" % (last,))

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
