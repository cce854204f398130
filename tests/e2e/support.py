"""Shared pieces of the end-to-end tests: the reference service on the port the programs were
built for, a private HOME per test, and helpers to run the programs."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE_URL = os.environ.get("ORBITFOLIO_BASE_URL", "")
BUILD_DIR = os.environ.get("ORBITFOLIO_BUILD_DIR", "")

ACCOUNT = {
    "email": "anna@example.com",
    "app_password": "geheim-123",
    "customer_id": 4711,
    "user_id": 7,
    "display_name": "Anna Beispiel",
    "customer_name": "Beispiel GmbH",
}


def children_by_parent():
    """Every running process id, grouped by its parent's id, read from /proc."""
    children = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(os.path.join(entry.path, "stat")) as f:
                    stat = f.read()
            except OSError:
                continue
            # The command name may hold blanks and parentheses; the fields after its last ")"
            # are fixed, the parent's id the second of them.
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry.name))
    return children


def descendants(pid):
    """Process ids below pid: its children, theirs, and so on."""
    children = children_by_parent()
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def loopback_port():
    parsed = urllib.parse.urlparse(BASE_URL)
    if parsed.scheme != "http" or parsed.hostname not in ("127.0.0.1", "localhost") or not parsed.port:
        return None
    return parsed.port


def loopback_required():
    """The test command sets this: there a build for another service is a broken stage, and a
    whole class skipped would pass it with nothing run."""
    return os.environ.get("ORBITFOLIO_REQUIRE_LOOPBACK") == "1"


def skip_unless_loopback_build():
    if loopback_port() is None:
        message = "the programs were built for %r, not a loopback service" % BASE_URL
        if loopback_required():
            raise RuntimeError(message + " (ORBITFOLIO_REQUIRE_LOOPBACK=1)")
        raise unittest.SkipTest(message)


def skip_unless_desktop(program):
    """Desktop tests need the test session's display and a build with the desktop program."""
    if not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("needs the test session's display")
    if not os.path.exists(program):
        raise unittest.SkipTest("no desktop program in this build")


class Service:
    """The reference service on the port compiled into the programs."""

    def __init__(self, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="orbitfolio-e2e-service-")
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            [sys.executable, "-S", os.path.join(SOURCE_DIR, "tools/reference_service/server.py"),
             "--port", str(loopback_port()), "--port-file", port_file, "--quiet", *extra_args])
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if self.proc.poll() is not None:
                raise RuntimeError("reference service exited; is port %s taken?" % loopback_port())
            if time.monotonic() > deadline:
                raise RuntimeError("reference service did not start")
            time.sleep(0.02)
        self.url = "http://127.0.0.1:%d" % loopback_port()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, method, path, body=None):
        data = body if isinstance(body, bytes) else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.url + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def reset(self):
        self.call("POST", "/_control/reset")
        status, body = self.call("POST", "/_control/account", ACCOUNT)
        assert status == 200, body
        return json.loads(body)["token"]

    def put(self, path, content, feed=True):
        q = urllib.parse.quote(path) + ("" if feed else "&feed=0")
        status, body = self.call("PUT", "/_control/file?path=" + q, content if isinstance(content, bytes) else content.encode())
        assert 200 <= status < 300, body

    def file(self, path):
        status, body = self.call("GET", "/_control/file?path=" + urllib.parse.quote(path))
        return body if status == 200 else None

    def fault(self, fault):
        status, body = self.call("POST", "/_control/fault", fault)
        assert status == 200, body

    def clear_faults(self):
        self.call("DELETE", "/_control/fault")

    def activity(self):
        status, body = self.call("GET", "/_control/activity")
        assert status == 200, body
        return json.loads(body)

    def wait_for_activity(self, want, what, timeout=30):
        """Polls the service's activity (held requests, open client connections) until
        `want` holds for it; raises after the deadline, naming `what` was awaited."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.activity()
            if want(seen):
                return seen
            if time.monotonic() > deadline:
                raise AssertionError("never saw %s; the service reports %r" % (what, seen))
            time.sleep(0.01)

    def wait_until_quiet(self):
        """Returns once no client connection is open: every request a killed client sent
        has then been handled to its end (an upload stored, or dropped)."""
        self.wait_for_activity(lambda a: a["connections"] == 0, "every client connection closed")

    def release(self):
        self.call("POST", "/_control/release")


class PrivateHome:
    """A HOME of its own, so config.json, cache_index.db and the sync folder are the test's."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orbitfolio-e2e-home-")
        self.folder = os.path.join(self.path, "Cloud")
        self.env = dict(os.environ, HOME=self.path)
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            self.env.pop(name, None)

    def config(self):
        with open(os.path.join(self.path, ".config/orbitfolio-cloud-sync/config.json"), encoding="utf-8") as f:
            return json.load(f)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def keyring_holds(username):
    out = subprocess.run(["secret-tool", "search", "--all", "service", "orbitfolio-cloud-sync",
                          "username", username], capture_output=True, text=True)
    return "secret = " in out.stdout or "secret = " in out.stderr


def clear_keyring():
    subprocess.run(["secret-tool", "clear", "service", "orbitfolio-cloud-sync"], capture_output=True)


class ServiceTestCase(unittest.TestCase):
    """One reference service per class; per test a fresh account, an empty keyring and a HOME
    of its own, all removed again afterwards."""

    @classmethod
    def setUpClass(cls):
        skip_unless_loopback_build()
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.service.reset()
        clear_keyring()
        self.home = PrivateHome()
        self.addCleanup(self.home.remove)
        self.addCleanup(clear_keyring)
