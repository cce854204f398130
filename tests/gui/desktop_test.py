#!/usr/bin/env python3
"""Tests of the real desktop program under Xvfb.

Each case gets its own HOME, runtime directory and D-Bus session bus, so cases share no
configuration, no tray registration and no WebKit caches; the module has its own X display, so
that window visibility and focus are not disturbed by other tests running at the same time.
The tray is reached the way a desktop reaches it: a StatusNotifierWatcher (a small helper) lets
the indicator register, and its menu is read and clicked over D-Bus. The page bridge is driven
through WebKitWebDriver and the automation variant of the program.

Run through ctest (label "gui"), which passes the paths of the programs and helpers in the
environment. Outside a test session the script restarts itself inside
scripts/with-test-session.sh.
"""

import http.server
import json
import urllib.parse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("ORBITFOLIO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from support import descendants  # noqa: E402  (the path above finds it)
ARTIFACTS = Path(__file__).resolve().parent / "artifacts"
TITLE = "Orbitfolio Cloud Sync"
BASE_URL = os.environ.get("ORBITFOLIO_BASE_URL", "https://cloud.orbitfolio.example")

SIGNED_IN = {
    "customer_id": 4711,
    "username": "anna@firma.de",
    "local_folder": "",  # filled in per case: inside the case's own directory
    "sync_company": True,
    "sync_user": True,
    "last_seen_revision": 0,
    "display_name": "Anna Beispiel",
    "customer_name": "Beispiel GmbH",
}


def path_from_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run these tests through ctest -L gui")
    return value


# What the tests wait for is an event (a line from a helper, a window mapped, a D-Bus property
# changed); this is only the bound after which a wait gives up because the event will not come.
# It is generous, so that a loaded machine makes the tests slower, not red.
PATIENCE = 120


def wait_until(condition, timeout=PATIENCE, interval=0.1):
    """The first true value of condition() within timeout seconds, else the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class Display:
    """The module's own Xvfb."""

    process = None
    name = None

    @classmethod
    def start(cls):
        # A number without a lock file, and one that really answers: another X server (in the
        # abstract socket namespace, invisible in /tmp) may already hold a number.
        for number in range(140, 200):
            if Path(f"/tmp/.X{number}-lock").exists() or Path(f"/tmp/.X11-unix/X{number}").exists():
                continue
            # -noreset: by default the server resets when its last client leaves and refuses
            # connections meanwhile, so a program started as the previous case's clients go
            # away would now and then find no display.
            cls.process = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                            "-noreset"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.name = f":{number}"
            # Ours only if our server holds the number: another one may have taken it a moment
            # earlier, and then answers in our place while ours has ended.
            if (wait_until(lambda: cls.process.poll() is not None or cls._answers()) and cls.process.poll() is None
                    and cls._owns(number)):
                return
            cls.stop()
        raise RuntimeError("no X display could be started")

    @classmethod
    def _owns(cls, number):
        try:
            return int(Path(f"/tmp/.X{number}-lock").read_text().strip()) == cls.process.pid
        except (OSError, ValueError):
            return False

    @classmethod
    def _answers(cls):
        return subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                              env={"DISPLAY": cls.name}).returncode == 0

    @classmethod
    def stop(cls):
        if cls.process is not None:
            if cls.process.poll() is None:
                cls.process.terminate()
            cls.process.wait(10)
            cls.process = None


def setUpModule():
    ARTIFACTS.mkdir(exist_ok=True)
    Display.start()


def tearDownModule():
    Display.stop()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={root}</listen>
  <auth>EXTERNAL</auth>
  {servicedir}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# A Secret Service that is announced but never comes up: the first call waits for it.
STALLED_SECRETS = """[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/bin/sleep 300
"""


class Sandbox:
    """One case's private HOME, runtime directory and session bus; removed when the case ends.

    The bus starts nothing by itself, so no desktop service the machine happens to have can
    answer or hang a call. Without a Secret Service on it, a sync run fails at once for want
    of a token; with stalled_secrets the run hangs in its first call to the secret store.
    """

    def __init__(self, add_cleanup, stalled_secrets=False):
        self.root = Path(tempfile.mkdtemp(prefix="orbitfolio-gui-"))
        self.home = self.root / "home"
        self.runtime = self.root / "runtime"
        self.home.mkdir()
        self.runtime.mkdir(mode=0o700)
        self.processes = []
        add_cleanup(self.close)

        servicedir = ""
        if stalled_secrets:
            (self.root / "services").mkdir()
            (self.root / "services" / "org.freedesktop.secrets.service").write_text(STALLED_SECRETS)
            servicedir = f"<servicedir>{self.root / 'services'}</servicedir>"
        (self.root / "bus.conf").write_text(BUS_CONFIG.format(root=self.root, servicedir=servicedir))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={self.root / 'bus.conf'}", "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
        self.processes.append(self.bus)
        address = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env.update({
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "DBUS_SESSION_BUS_ADDRESS": address,
            "DISPLAY": Display.name,
            # No accessibility bridge: nothing on this bus would answer it.
            "NO_AT_BRIDGE": "1",
        })
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "APPDATA", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    @property
    def config_file(self):
        return self.home / ".config" / "orbitfolio-cloud-sync" / "config.json"

    def write_config(self, text):
        self.config_file.parent.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(text)

    def write_signed_in_config(self):
        config = dict(SIGNED_IN, local_folder=str(self.root / "Orbitfolio-Cloud"))
        self.write_config(json.dumps(config, indent=2))

    def start(self, program_env="ORBITFOLIO_PROGRAM", extra_env=None, args=()):
        return Program(self, path_from_env(program_env), extra_env or {}, args)

    def start_notification_server(self, show=False):
        return NotificationServer(self, show)

    def start_watcher(self):
        return TrayWatcher(self)

    def start_keyring(self):
        """A gnome-keyring on the case's bus with an unlocked default collection."""
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(keyring)
        keyring.stdin.write(b"test-password")
        keyring.stdin.close()
        owned = wait_until(lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            capture_output=True, text=True, env=self.env).stdout)
        if not owned:
            raise AssertionError("the keyring did not come up")

    def close(self):
        # What the bus started for us (the stalled service) goes first, by its process id.
        activated = descendants(self.bus.pid)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait(10)
            for stream in (process.stdin, process.stdout):
                if stream is not None:
                    stream.close()
        for pid in activated:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One run of a desktop program with its output captured in files."""

    def __init__(self, sandbox, path, extra_env, args=()):
        self.stdout_path = sandbox.root / f"stdout-{len(sandbox.processes)}"
        self.stderr_path = sandbox.root / f"stderr-{len(sandbox.processes)}"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([path, *args], env=dict(sandbox.env, **extra_env), stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL)
        sandbox.processes.append(self.process)
        self.pid = self.process.pid

    @property
    def stdout(self):
        return self.stdout_path.read_bytes()

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def windows(self, visible):
        """Our top-level windows titled like the product; only mapped ones when visible."""
        command = ["xdotool", "search", "--all", "--pid", str(self.pid), "--name", f"^{TITLE}$"]
        if visible:
            command.insert(2, "--onlyvisible")
        result = subprocess.run(command, capture_output=True, text=True, env={"DISPLAY": Display.name})
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, visible, timeout=PATIENCE):
        return wait_until(lambda: self.windows(visible=True) if visible else not self.windows(visible=True),
                          timeout)

    def stderr_line(self, prefix, timeout=PATIENCE, nth=1):
        """The nth stderr line starting with prefix, waiting for it up to timeout seconds."""
        def find():
            found = [line for line in self.stderr.splitlines() if line.startswith(prefix)]
            return found[nth - 1] if len(found) >= nth else None
        return wait_until(find, timeout)

    def exit_status(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def tray_image(props):
    """The bytes of the image the indicator shows now."""
    return (Path(props["IconThemePath"]) / (props["IconName"] + ".svg")).read_bytes()


def window_geometry(window):
    """(x, y, width, height) of a window in device pixels."""
    result = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                            text=True, env={"DISPLAY": Display.name}).stdout
    g = dict(line.split("=", 1) for line in result.split())
    return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def focused_window():
    result = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True,
                            env={"DISPLAY": Display.name})
    return int(result.stdout) if result.returncode == 0 else None


def close_request(window):
    subprocess.run([path_from_env("ORBITFOLIO_X_WINDOW_TOOL"), "close", str(window)], check=True,
                   env={"DISPLAY": Display.name})


def screenshot(name):
    subprocess.run([path_from_env("ORBITFOLIO_X_WINDOW_TOOL"), "screenshot", str(ARTIFACTS / name)], check=True,
                   env={"DISPLAY": Display.name})


def gdbus_call(env, destination, path, method, *args):
    result = subprocess.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                             "--method", method, "--", *args], capture_output=True, text=True, env=env, timeout=30)
    if result.returncode != 0:
        raise AssertionError(f"{method}: {result.stderr.strip()}")
    return result.stdout


class Lines:
    """The lines a helper writes, read as they come; waiting for one is waiting for the event."""

    def __init__(self, stream):
        self.items = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.items.append(line.rstrip("\n"))
                self.changed.notify_all()

    def __iter__(self):
        with self.changed:
            return iter(list(self.items))

    def wait_for(self, match, timeout=PATIENCE, nth=1):
        """The nth line for which match(line) is true, or None when none came in timeout."""
        def found():
            return [line for line in self.items if match(line)]

        with self.changed:
            self.changed.wait_for(lambda: len(found()) >= nth, timeout)
            hits = found()
            return hits[nth - 1] if len(hits) >= nth else None


class NotificationServer:
    """The notification service helper: what arrived, and clicks on it."""

    def __init__(self, sandbox, show):
        self.process = subprocess.Popen([path_from_env("ORBITFOLIO_NOTIFICATION_SERVER"), *(["--show"] if show else [])],
                                        env=sandbox.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        sandbox.processes.append(self.process)
        self.lines = Lines(self.process.stdout)
        if not self.lines.wait_for(lambda line: line == "ready"):
            raise AssertionError("the notification service helper did not start")

    def notices(self):
        return [json.loads(line) for line in self.lines if line.startswith("{")]

    def wait_notice(self, nth, timeout=PATIENCE):
        line = self.lines.wait_for(lambda l: l.startswith("{"), timeout, nth)
        if line is None:
            raise AssertionError(f"notification {nth} did not arrive; got {self.notices()}")
        return json.loads(line)

    def wait_shown(self, notice_id):
        if self.lines.wait_for(lambda line: line == f"shown {notice_id}") is None:
            raise AssertionError(f"notification {notice_id} was not drawn")

    def press(self, notice, label):
        """Presses the notification's button with this label, as a user would."""
        actions = notice["actions"]
        keys = [actions[i] for i in range(0, len(actions), 2) if actions[i + 1] == label]
        if len(keys) != 1:
            raise AssertionError(f"no single button {label!r} in {actions}")
        self.process.stdin.write(f"invoke {notice['id']} {keys[0]}\n")
        self.process.stdin.flush()
        if self.lines.wait_for(lambda l: l == f"invoked {notice['id']}") is None:
            raise AssertionError("the button press was not sent")

    @staticmethod
    def labels(notice):
        return [notice["actions"][i + 1] for i in range(0, len(notice["actions"]), 2) if notice["actions"][i] != "default"]

    def click(self, notice_id):
        self.process.stdin.write(f"click {notice_id}\n")
        self.process.stdin.flush()
        if self.lines.wait_for(lambda l: l == f"clicked {notice_id}") is None:
            raise AssertionError("the click was not sent")


class TrayWatcher:
    """The StatusNotifierWatcher helper; tells which indicator registered and reaches its menu."""

    def __init__(self, sandbox):
        self.env = sandbox.env
        self.sandbox = sandbox
        self.process = subprocess.Popen([path_from_env("ORBITFOLIO_SNI_WATCHER")], env=sandbox.env,
                                        stdout=subprocess.PIPE, text=True)
        sandbox.processes.append(self.process)
        self.lines = Lines(self.process.stdout)
        if not self.lines.wait_for(lambda line: line == "ready"):
            raise AssertionError("the StatusNotifierWatcher helper did not start")

    def item(self, timeout=PATIENCE):
        """(bus name, object path) of the first registered indicator."""
        line = self.lines.wait_for(lambda l: l.startswith("item "), timeout)
        if line is None:
            raise AssertionError("no indicator registered with the watcher")
        _, sender, service = line.split(" ", 2)
        return (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")

    def properties(self):
        sender, path = self.item()
        text = gdbus_call(self.env, sender, path, "org.freedesktop.DBus.Properties.GetAll",
                          "org.kde.StatusNotifierItem")
        return dict(re.findall(r"'(\w+)': <(?:objectpath )?'([^']*)'>", text))

    def show_as_panel(self, screenshot_name):
        """Draws the indicator and its open menu as a panel would, and keeps a screenshot."""
        sender, path = self.item()
        host = subprocess.Popen([str(SOURCE_DIR / "tests" / "gui" / "tray_host.py"), sender, path], env=self.env,
                                stdout=subprocess.PIPE, text=True)
        self.sandbox.processes.append(host)
        if Lines(host.stdout).wait_for(lambda line: line == "shown") is None:
            raise AssertionError("the tray host drew nothing")
        screenshot(screenshot_name)

    def wait_property(self, name, match, timeout=PATIENCE):
        """The indicator's properties once match(value of name) holds; fails when it never does."""
        props = wait_until(lambda: (lambda p: p if match(p.get(name, "")) else None)(self.properties()), timeout)
        if props is None:
            raise AssertionError(f"{name} never matched; it is {self.properties().get(name)!r}")
        return props

    def menu(self):
        """[(dbusmenu id, properties text)] of the menu's top-level entries, in order."""
        sender, _ = self.item()
        text = gdbus_call(self.env, sender, self.properties()["Menu"], "com.canonical.dbusmenu.GetLayout",
                          "0", "-1", "[]")
        return [(int(i), props) for i, props in re.findall(r"<\((\d+), (\{.*?\}|@a\{sv\} \{\}), @av \[\]\)>", text)]

    def click(self, label, expect_reply=True):
        sender, _ = self.item()
        ids = [i for i, props in self.menu() if f"'label': <'{label}'>" in props]
        if len(ids) != 1:
            raise AssertionError(f"no single menu entry {label!r}")
        args = [str(ids[0]), "clicked", '<"">', "0"]
        if expect_reply:
            gdbus_call(self.env, sender, self.properties()["Menu"], "com.canonical.dbusmenu.Event", *args)
        else:  # the program may end before it answers
            subprocess.run(["gdbus", "call", "--session", "--dest", sender, "--object-path",
                            self.properties()["Menu"], "--method", "com.canonical.dbusmenu.Event", "--", *args],
                           capture_output=True, env=self.env, timeout=30)


class StartUpTest(unittest.TestCase):
    def test_without_a_signed_in_configuration_the_window_is_shown_and_focused(self):
        cases = [
            ("no config.json", None),
            ("config.json that is not JSON", "{ not json"),
            ("customer number 0", json.dumps(dict(SIGNED_IN, customer_id=0, local_folder="/tmp/x"))),
        ]
        for name, config in cases:
            with self.subTest(name):
                sandbox = Sandbox(self.addCleanup)
                if config is not None:
                    sandbox.write_config(config)
                program = sandbox.start()
                shown = program.wait_window(visible=True)
                self.assertEqual(len(shown), 1, program.stderr)
                # No window manager runs under Xvfb: GTK gives the focus itself, so this shows
                # that the window asked for it.
                self.assertEqual(wait_until(lambda: focused_window() == shown[0]) and focused_window(), shown[0])

                geometry = subprocess.run(["xdotool", "getwindowgeometry", str(shown[0])], capture_output=True,
                                          text=True, env={"DISPLAY": Display.name}).stdout
                self.assertIn("Geometry: 600x540", geometry)
                props = subprocess.run(["xprop", "-id", str(shown[0]), "WM_CLASS", "_NET_WM_ICON"],
                                       capture_output=True, text=True, env={"DISPLAY": Display.name}).stdout
                self.assertIn('"com.orbitfolio.CloudSync"', props)
                # The compiled-in 32 px image, and the same design larger for HiDPI and task bars.
                self.assertEqual(re.findall(r"Icon \((\d+) x \d+\)", props), ["32", "128"])

                if config is None:
                    self.assertFalse(sandbox.config_file.exists(), "start-up must not write config.json")
                else:
                    self.assertEqual(sandbox.config_file.read_text(), config, "start-up must not rewrite config.json")
                self.assertTrue(alive(program.pid))
                self.assertEqual(program.stdout, b"")

    def test_at_double_scale_the_window_fits_the_screen_and_is_centred(self):
        # 1280 × 1024 device pixels at GDK_SCALE=2 are 640 × 512 logical ones: 540 would not fit.
        sandbox = Sandbox(self.addCleanup)
        program = sandbox.start(extra_env={"GDK_SCALE": "2"})
        shown = program.wait_window(visible=True)
        self.assertEqual(len(shown), 1, program.stderr)
        x, y, width, height = geometry = window_geometry(shown[0])
        self.assertLessEqual(height, 1024 - 2 * 48 + 96, geometry)
        self.assertLessEqual(y + height, 1024, geometry)
        self.assertLessEqual(x + width, 1280, geometry)
        self.assertLess(abs((x + width / 2) - 640), 40, f"not centred: {geometry}")

    def test_started_at_login_with_a_signed_in_configuration_only_the_tray_is_shown(self):
        sandbox = Sandbox(self.addCleanup)
        sandbox.write_signed_in_config()
        watcher = sandbox.start_watcher()
        program = sandbox.start(args=["--autostart"])
        self.assertEqual(watcher.properties().get("Id"), "main-tray")
        # The first background run starts at once; here it fails for want of a token. The
        # window would have been shown before the loop started.
        self.assertIsNotNone(program.stderr_line("Sync-Fehler: "), program.stderr)
        self.assertEqual(program.windows(visible=False), [], "no window until one is asked for")
        self.assertEqual([p for p in descendants(program.pid) if alive(p)], [],
                         "no window process (nor web engine) for a program in the tray")
        self.assertTrue(alive(program.pid))
        self.assertEqual(program.stdout, b"")

    def test_started_from_the_menu_the_window_is_shown_even_when_signed_in(self):
        sandbox = Sandbox(self.addCleanup)
        sandbox.write_signed_in_config()
        program = sandbox.start()
        self.assertEqual(len(program.wait_window(visible=True)), 1, program.stderr)


    def test_without_an_indicator_library_the_program_runs_without_a_tray(self):
        sandbox = Sandbox(self.addCleanup)
        watcher = sandbox.start_watcher()
        program = sandbox.start(extra_env={"LD_PRELOAD": path_from_env("ORBITFOLIO_HIDE_INDICATOR_LIBRARY")})
        self.assertTrue(program.wait_window(visible=True), program.stderr)
        # The tray is made before the window is shown: had it been made, it would be registered.
        self.assertIsNotNone(program.stderr_line("Kein Tray-Symbol"), program.stderr)
        self.assertEqual([line for line in watcher.lines if line.startswith("item ")], [])
        self.assertTrue(alive(program.pid))
        self.assertEqual(program.stdout, b"")


class FailedStartTest(unittest.TestCase):
    def test_start_up_failures_end_with_status_101_and_one_diagnostic(self):
        cases = [
            ("page missing", "ORBITFOLIO_PROGRAM_WITHOUT_PAGE", {}, "/index.html"),
            ("window icon missing", "ORBITFOLIO_PROGRAM_WITHOUT_ICON", {}, "no default window icon"),
            ("no display", "ORBITFOLIO_PROGRAM", {"DISPLAY": ":4242"}, "display"),
        ]
        for name, program_env, extra_env, reason in cases:
            with self.subTest(name):
                sandbox = Sandbox(self.addCleanup)
                program = sandbox.start(program_env, extra_env)
                self.assertEqual(program.exit_status(PATIENCE), 101, program.stderr)
                lines = program.stderr.splitlines()
                self.assertEqual(len(lines), 1, program.stderr)
                self.assertIn(reason, lines[0])
                self.assertEqual(program.stdout, b"")
                self.assertEqual(program.windows(visible=True), [])


class WindowAndTrayTest(unittest.TestCase):
    def start(self, signed_in=False, stalled_secrets=False):
        self.sandbox = Sandbox(self.addCleanup, stalled_secrets)
        if signed_in:
            self.sandbox.write_signed_in_config()
        self.watcher = self.sandbox.start_watcher()
        self.program = self.sandbox.start(args=["--autostart"])
        self.watcher.item()

    def close_window(self):
        [window] = self.program.wait_window(visible=True)
        close_request(window)
        self.assertTrue(self.program.wait_window(visible=False), "the close request did not hide")
        return window

    def test_tray_icon_and_menu_as_a_desktop_sees_them(self):
        self.start()
        # Signed out: the tray says so rather than nothing.
        props = self.watcher.wait_property("Title", lambda t: t == f"{TITLE} – Nicht angemeldet")
        self.assertEqual((props["Id"], props["Status"]), ("main-tray", "Active"))
        self.assertEqual(props["IconAccessibleDesc"], props["Title"])
        self.assertEqual(tray_image(props), (SOURCE_DIR / "icons" / "com.orbitfolio.CloudSync.svg").read_bytes(),
                         "the tray icon is not the application icon")

        entries = self.watcher.menu()
        self.assertEqual(len(entries), 4)
        labels = [re.search(r"'label': <'([^']*)'>", props) for _, props in entries]
        self.assertEqual([m.group(1) if m else None for m in labels],
                         ["Öffnen", "Jetzt synchronisieren", None, "Beenden"])
        self.assertIn("'type': <'separator'>", entries[2][1])
        for _, props in entries:
            self.assertNotIn("'enabled': <false>", props)
            self.assertNotIn("shortcut", props)

    def test_close_hides_the_window_and_open_brings_it_back(self):
        self.start()
        window = self.close_window()
        self.assertTrue(alive(self.program.pid))
        self.assertIn(window, self.program.windows(visible=False), "the window must be kept, not destroyed")

        self.watcher.click("Öffnen")
        self.assertEqual(self.program.wait_window(visible=True), [window])
        self.assertEqual(wait_until(lambda: focused_window() == window) and focused_window(), window)
        self.assertEqual(self.program.stdout, b"")

    def test_sync_from_the_tray(self):
        with self.subTest("signed out: the window is shown instead of a run"):
            self.start()
            window = self.close_window()
            self.watcher.click("Jetzt synchronisieren")
            self.assertEqual(self.program.wait_window(visible=True), [window])
            self.assertNotIn("Sync-Fehler", self.program.stderr)

        with self.subTest("signed in, no token: one failure line, the window stays hidden"):
            self.start(signed_in=True)
            # Let the background loop's first run end, so the tray's run is not refused as a
            # second one: the tray tells when it has (in plain words, with the error image).
            self.watcher.wait_property("Status", lambda status: status == "NeedsAttention")
            self.watcher.click("Jetzt synchronisieren")
            line = self.program.stderr_line("Tray-Sync-Fehler: ")
            self.assertIsNotNone(line, self.program.stderr)
            self.assertGreater(len(line), len("Tray-Sync-Fehler: "))
            self.assertEqual(self.program.windows(visible=True), [])
            self.assertEqual(self.program.stdout, b"")

    def test_quit_during_a_sync_run_ends_at_once_with_status_0_and_leaves_no_helper_process(self):
        self.start(signed_in=True, stalled_secrets=True)
        # The background run has asked for the token, and the Secret Service it waits for
        # never answers: the run is stuck inside libsecret.
        self.assertTrue(wait_until(lambda: descendants(self.sandbox.bus.pid)), "the run did not start")
        self.watcher.click("Öffnen")  # the web engine's processes come with the shown page
        helpers = wait_until(lambda: descendants(self.program.pid))
        self.assertTrue(helpers, "WebKit's helper processes are expected below the program")

        self.watcher.click("Beenden", expect_reply=False)
        self.assertEqual(self.program.exit_status(PATIENCE), 0, self.program.stderr)
        self.assertNotIn("Sync-Fehler", self.program.stderr, "the run should still have been going")
        wait_until(lambda: not any(alive(p) for p in helpers))
        self.assertEqual([p for p in helpers if alive(p)], [], "WebKit processes outlived the program")
        self.assertEqual(self.program.stdout, b"")


class TrayStateTest(unittest.TestCase):
    """The tray tells the state of every run, whoever started it, by image and title."""

    def test_the_tray_follows_the_runs(self):
        icons = SOURCE_DIR / "icons"
        cases = [
            # name, signed in, stalled secret store, title, status, image
            ("signed out", False, False, lambda t: t == f"{TITLE} – Nicht angemeldet", "Active",
             "com.orbitfolio.CloudSync.svg"),
            # The run waits for the secret store, before it has read the feed.
            ("a run going", True, True, lambda t: t == f"{TITLE} – Synchronisiere … 0 / 0", "Active",
             "com.orbitfolio.CloudSync-syncing.svg"),
            # The configured folder was never made: the run refuses to start, in plain words.
            ("the run failed", True, False, lambda t: t.startswith(f"{TITLE} – Sync-Ordner nicht gefunden – "),
             "NeedsAttention", "com.orbitfolio.CloudSync-error.svg"),
        ]
        for name, signed_in, stalled, title, status, image in cases:
            with self.subTest(name):
                sandbox = Sandbox(self.addCleanup, stalled_secrets=stalled)
                if signed_in:
                    sandbox.write_signed_in_config()
                watcher = sandbox.start_watcher()
                program = sandbox.start(args=["--autostart"])
                props = watcher.wait_property("Title", title)
                self.assertEqual(props["IconAccessibleDesc"], props["Title"])
                self.assertEqual(props["Status"], status)
                self.assertEqual(tray_image(props), (icons / image).read_bytes())
                if status == "NeedsAttention":
                    self.assertEqual(props["AttentionIconName"], props["IconName"])
                    # The core's own words stay on standard error.
                    self.assertIsNotNone(program.stderr_line("Sync-Fehler: Sync-Ordner nicht gefunden: "),
                                         program.stderr)
                    watcher.show_as_panel("tray-menu.png")


class SymbolicTrayIconTest(unittest.TestCase):
    """A panel that asks for one-colour icons (Xfce keeps the wish in its settings store) gets
    them, for every look, and the colour ones again when it changes its mind."""

    def test_the_tray_follows_the_panels_wish_for_symbolic_icons(self):
        icons = SOURCE_DIR / "icons"
        sandbox = Sandbox(self.addCleanup)
        settings = subprocess.Popen([str(SOURCE_DIR / "tests" / "gui" / "panel_settings.py"), "1"], env=sandbox.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        sandbox.processes.append(settings)
        if Lines(settings.stdout).wait_for(lambda line: line == "ready") is None:
            raise AssertionError("the settings store helper did not start")
        # Signed in to a folder that was never made: the run fails, the tray shows the error look.
        sandbox.write_signed_in_config()
        watcher = sandbox.start_watcher()
        sandbox.start(args=["--autostart"])

        props = watcher.wait_property("Status", lambda status: status == "NeedsAttention")
        props = watcher.wait_property("IconName", lambda name: name.endswith("-symbolic"))
        self.assertEqual(tray_image(props), (icons / "com.orbitfolio.CloudSync-error-symbolic.svg").read_bytes())
        self.assertEqual(props["AttentionIconName"], props["IconName"])
        watcher.show_as_panel("tray-symbolic.png")

        settings.stdin.write("symbolic 0\n")
        settings.stdin.flush()
        props = watcher.wait_property("IconName", lambda name: not name.endswith("-symbolic"))
        self.assertEqual(tray_image(props), (icons / "com.orbitfolio.CloudSync-error.svg").read_bytes())


class SingleInstanceTest(unittest.TestCase):
    """One program per user session; every later start hands over to it."""

    def test_a_second_start_shows_the_running_program_and_ends(self):
        sandbox = Sandbox(self.addCleanup)
        sandbox.write_signed_in_config()
        watcher = sandbox.start_watcher()
        first = sandbox.start(args=["--autostart"])
        watcher.item()
        self.assertIsNotNone(first.stderr_line("Sync-Fehler: "), first.stderr)
        self.assertEqual(first.windows(visible=True), [])

        with self.subTest("a second start at login leaves it in the tray"):
            again = sandbox.start(args=["--autostart"])
            self.assertEqual(again.exit_status(PATIENCE), 0, again.stderr)
            self.assertEqual(again.stderr, "")
            self.assertEqual(first.windows(visible=True), [])

        with self.subTest("a start from the menu shows its window"):
            second = sandbox.start()
            self.assertEqual(second.exit_status(PATIENCE), 0, second.stderr)
            self.assertEqual(second.stderr, "")
            self.assertEqual(len(first.wait_window(visible=True)), 1)
            self.assertEqual(second.windows(visible=False), [], "the second start made no window")

        self.assertEqual(len([line for line in watcher.lines if line.startswith("item ")]), 1, "one tray icon")
        self.assertTrue(alive(first.pid))


class PageLifetimeTest(unittest.TestCase):
    """The web engine runs only while the page may be seen. This variant of the program releases
    the hidden window's page after 2 s instead of a minute."""

    def web_processes(self):
        return [p for p in descendants(self.program.pid) if alive(p)]

    def test_the_page_comes_with_the_window_and_goes_after_it(self):
        sandbox = Sandbox(self.addCleanup)
        sandbox.write_signed_in_config()
        watcher = sandbox.start_watcher()
        self.program = sandbox.start("ORBITFOLIO_PROGRAM_QUICK_RELEASE", args=["--autostart"])
        watcher.item()
        self.assertIsNotNone(self.program.stderr_line("Sync-Fehler: "), self.program.stderr)
        self.assertEqual(self.web_processes(), [], "no web engine for a program in the tray")

        for round_ in ("first show", "shown again after the release"):
            with self.subTest(round_):
                watcher.click("Öffnen")
                [window] = self.program.wait_window(visible=True)
                self.assertTrue(wait_until(self.web_processes), "the shown window has no web engine")
                close_request(window)
                self.assertTrue(self.program.wait_window(visible=False))
                self.assertTrue(wait_until(lambda: not self.web_processes()),
                                f"the hidden page was not released: {self.web_processes()}")
                self.assertTrue(alive(self.program.pid))
                # The page is drawn in a process of its own: the program never maps the web
                # engine, whose libraries no process can unload once loaded.
                maps = Path(f"/proc/{self.program.pid}/maps").read_text()
                self.assertNotIn("libwebkit2gtk", maps)
                self.assertNotIn("libjavascriptcoregtk", maps)
        self.assertNotIn("Fenster", self.program.stderr)


# A file name a notification server would read as bold text and an image, were it not escaped.
MARKUP_NAME = '<b>Plan & <img src="x">.txt'


class NotificationTest(unittest.TestCase):
    """Desktop notifications, recorded by a notification service on the case's own bus, for runs
    against the reference service with a real keyring."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
        import support  # the reference service on the port the program was built for
        support.skip_unless_loopback_build()
        cls.support = support
        cls.service = support.Service()
        cls.addClassCleanup(cls.service.stop)

    def setUp(self):
        self.service.reset()
        self.service.clear_faults()
        self.service.put("company/" + MARKUP_NAME, "v1")
        self.sandbox = Sandbox(self.addCleanup)
        self.sandbox.start_keyring()
        folder = self.sandbox.root / "Orbitfolio-Cloud"
        login = subprocess.run([path_from_env("ORBITFOLIO_CLI"), "login", "--email", self.support.ACCOUNT["email"],
                                "--folder", str(folder)], input=self.support.ACCOUNT["app_password"] + "\n",
                               env=self.sandbox.env, capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(login.returncode, 0, login.stderr)
        self.file = folder / "company" / MARKUP_NAME
        self.notes = self.sandbox.start_notification_server(show=True)
        self.watcher = self.sandbox.start_watcher()
        # The network as a test monitor reports it, switched by writing a file.
        self.network = self.sandbox.root / "network"
        self.network.write_text("online")
        self.program = self.sandbox.start(args=["--autostart"], extra_env={
            "GIO_EXTRA_MODULES": path_from_env("ORBITFOLIO_TEST_GIO_MODULES"),
            "GIO_USE_NETWORK_MONITOR": "orbitfolio-test",
            "ORBITFOLIO_TEST_NETWORK_STATE": str(self.network)})
        self.synced()

    def synced(self):
        return self.watcher.wait_property("Title", lambda t: t == f"{TITLE} – Synchronisiert")

    def test_a_save_goes_up_within_seconds_not_with_the_next_cycle(self):
        # The background cycle comes 30 s after the end of the run that just synced: a file
        # on the service well before that went up because the folder watcher started a run.
        saved = self.file.parent / "gespeichert.txt"
        saved.write_text("vom Nutzer")
        self.assertTrue(wait_until(lambda: self.service.file("company/gespeichert.txt") == b"vom Nutzer", timeout=20),
                        self.program.stderr)
        self.synced()

    def test_failing_runs_notify_once_per_error_and_their_recovery(self):
        self.assertEqual(self.file.read_text(), "v1")
        self.assertEqual(self.notes.notices(), [], "a good run says nothing")

        self.service.fault({"path_prefix": "/api/cloud/changes", "status": 503, "count": -1})
        self.watcher.click("Jetzt synchronisieren")
        failed = self.notes.wait_notice(1)
        self.assertEqual((failed["summary"], failed["app_name"]), ("Synchronisierung fehlgeschlagen", TITLE))
        self.assertEqual(failed["body"], "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden")
        self.assertIsNotNone(self.program.stderr_line("Tray-Sync-Fehler: changes failed: 503 Service Unavailable"))
        self.assertIn("default", failed["actions"], "a click must reach the program")
        # Xfce's daemon shows no button for the default action: a labelled one opens the window.
        self.assertEqual(self.notes.labels(failed), ["Öffnen"])
        self.notes.wait_shown(failed["id"])
        screenshot("notification.png")

        # The same error again: the tray says so, the desktop does not. Had it notified, that
        # notice would come before the recovery's and take its place in the check below.
        self.watcher.click("Jetzt synchronisieren")
        self.assertIsNotNone(self.program.stderr_line("Tray-Sync-Fehler: ", nth=2), self.program.stderr)

        self.service.clear_faults()
        self.watcher.click("Jetzt synchronisieren")
        recovered = self.notes.wait_notice(2)
        self.assertEqual(recovered["summary"], "Synchronisierung läuft wieder")
        self.assertEqual(recovered["replaces_id"], failed["id"], "the recovery takes the failure's place")
        self.synced()

        self.assertEqual(self.program.windows(visible=True), [])
        self.notes.click(recovered["id"])
        self.assertEqual(len(self.program.wait_window(visible=True)), 1, "a click on a notification opens the window")
        # GLib forgets a notice once it was clicked: the button is pressed on the next one.
        close_request(self.program.windows(visible=True)[0])
        self.program.wait_window(visible=False)
        self.service.fault({"path_prefix": "/api/cloud/changes", "status": 503, "count": -1})
        self.watcher.click("Jetzt synchronisieren")
        again = self.notes.wait_notice(3)
        self.notes.press(again, "Öffnen")
        self.assertEqual(len(self.program.wait_window(visible=True)), 1, "its button opens the window too")
        self.service.clear_faults()

    def test_a_conflict_copy_is_notified_with_the_file_and_where_the_copy_is(self):
        self.service.put("company/" + MARKUP_NAME, "theirs", feed=False)  # someone else saved
        self.file.write_text("mine")
        self.watcher.click("Jetzt synchronisieren")
        copies = wait_until(lambda: [p for p in self.file.parent.iterdir() if ".conflict-" in p.name])
        self.assertEqual(len(copies), 1, list(self.file.parent.iterdir()))
        self.assertEqual(copies[0].read_text(), "mine")
        # A failing run after it notifies for sure, and after the conflict: so the first notice
        # is there without waiting for one that might never come.
        self.service.fault({"path_prefix": "/api/cloud/changes", "status": 503})
        self.watcher.click("Jetzt synchronisieren")
        notice = self.notes.wait_notice(1)
        self.assertEqual(notice["summary"], "Konfliktkopie angelegt")
        # The server reads markup: a name that looks like markup must arrive as text.
        self.assertIn("„company/&lt;b&gt;Plan &amp; &lt;img src=\"x\"&gt;.txt“", notice["body"])
        copy_name = copies[0].name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        self.assertIn("unter company/%s." % copy_name, notice["body"])
        self.assertNotIn("<", notice["body"])
        self.assertNotIn(str(self.file.parent), notice["body"], "names are shown relative to the folder")
        self.assertIn("Deine Fassung", notice["body"], "the program says du")
        self.assertEqual(self.notes.labels(notice), ["Öffnen", "Im Ordner zeigen"])
        self.notes.press(notice, "Im Ordner zeigen")
        shown = self.notes.lines.wait_for(lambda l: l.startswith("show-items "))
        self.assertIsNotNone(shown, "pressing the button showed nothing")
        self.assertEqual(urllib.parse.unquote(shown), f"show-items file://{copies[0]}")

    def test_offline_is_a_state_and_changes_go_up_when_the_network_returns(self):
        self.network.write_text("offline")
        props = self.watcher.wait_property("Title", lambda t: t == f"{TITLE} – Offline – Änderungen werden später übertragen")
        self.assertEqual(props["Status"], "Active", "offline is no error")
        self.watcher.show_as_panel("tray-offline.png")
        (self.file.parent / "unterwegs.txt").write_text("offline geschrieben")

        self.network.write_text("online")
        # The loop waits 30 s between runs; the return of the network must not wait for that.
        self.assertIsNotNone(wait_until(lambda: self.service.file("company/unterwegs.txt"), timeout=20),
                             "the change did not go up when the network came back")
        self.assertEqual(self.service.file("company/unterwegs.txt"), b"offline geschrieben")
        self.synced()
        self.assertEqual(self.notes.notices(), [], "being offline is nothing to notify")


class LoginStartsSyncTest(unittest.TestCase):
    """The login button says "Anmelden & Sync starten": the first run starts with the login."""

    def test_the_first_run_follows_the_login_at_once(self):
        sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
        import support
        support.skip_unless_loopback_build()
        service = support.Service()
        self.addCleanup(service.stop)
        service.reset()
        service.put("company/willkommen.txt", "hallo")
        sandbox = Sandbox(self.addCleanup)
        sandbox.start_keyring()
        driver = WebDriver(sandbox)
        self.addCleanup(driver.end)
        folder = sandbox.root / "Orbitfolio-Cloud"
        self.assertTrue(wait_until(lambda: driver.script("return document.getElementById('localFolder').value")))
        # Signed in through the page, as a user would.
        driver.script("""document.getElementById('email').value = arguments[0];
            document.getElementById('appPassword').value = arguments[1];
            document.getElementById('localFolder').value = arguments[2];
            document.getElementById('loginBtn').click();""",
                      support.ACCOUNT["email"], support.ACCOUNT["app_password"], str(folder))
        # The loop's first cycle passed, signed out, at the start; its next one is 30 s away.
        arrived = wait_until(lambda: (folder / "company" / "willkommen.txt").exists(), timeout=20)
        self.assertTrue(arrived, "no run followed the login")
        # The page shows that background run, which it did not start, with its activity.
        shown = wait_until(lambda: driver.script(
            "const l = document.getElementById('lastSynced').textContent;"
            "return l.startsWith('Zuletzt synchronisiert') && document.querySelectorAll('#activityList li').length > 0"
            " ? [document.getElementById('syncState').textContent, l,"
            " [...document.querySelectorAll('#activityList li')].map((li) => li.textContent).join(' | ')] : null"))
        self.assertIsNotNone(shown, "the page does not show the background run")
        self.assertEqual(shown[:2], ["Status: Synchronisiert", "Zuletzt synchronisiert: vor wenigen Sekunden"])
        self.assertIn("heruntergeladen", shown[2])
        self.assertIn("company/willkommen.txt", shown[2])
        # The page as WebKit drew it (the automation build draws with GL, which X cannot read back),
        # once the text above has been painted.
        driver.request("POST", driver.session + "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => done(null)));""", "args": []})
        import base64
        (ARTIFACTS / "app-overview-after-login.png").write_bytes(
            base64.b64decode(driver.request("GET", driver.session + "/screenshot")))


class DarkDesktopTest(unittest.TestCase):
    """A dark desktop theme: the page follows it instead of staying white inside a dark frame."""

    def test_the_page_follows_a_dark_theme(self):
        sandbox = Sandbox(self.addCleanup)
        sandbox.env["GTK_THEME"] = "Adwaita:dark"
        driver = WebDriver(sandbox)
        self.addCleanup(driver.end)
        self.assertTrue(wait_until(lambda: driver.script("return document.getElementById('localFolder').value")))
        self.assertTrue(driver.script("return matchMedia('(prefers-color-scheme: dark)').matches"))
        self.assertEqual(driver.script("return getComputedStyle(document.body).backgroundColor"), "rgb(30, 30, 30)")
        driver.request("POST", driver.session + "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => done(null)));""", "args": []})
        import base64
        (ARTIFACTS / "login-dark-theme.png").write_bytes(
            base64.b64decode(driver.request("GET", driver.session + "/screenshot")))


class InstallTest(unittest.TestCase):
    def test_the_installed_program_is_listed_for_desktop_menus(self):
        prefix = Path(tempfile.mkdtemp(prefix="orbitfolio-install-"))
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", path_from_env("ORBITFOLIO_BUILD_DIR"), "--prefix", str(prefix)],
                       check=True, capture_output=True)

        text = (prefix / "share" / "applications" / "com.orbitfolio.CloudSync.desktop").read_text()
        self.assertEqual(text.splitlines()[0], "[Desktop Entry]")
        entry = dict(line.split("=", 1) for line in text.splitlines()[1:] if "=" in line)
        self.assertEqual((entry["Type"], entry["Name"], entry["Comment"], entry["Terminal"]),
                         ("Application", TITLE, "Orbitfolio Cloud Desktop-Sync-Client", "false"))
        self.assertTrue({"Network", "FileTransfer"} <= set(entry["Categories"].split(";")))
        # The window's WM_CLASS (checked above) is what desktops match against this entry.
        self.assertEqual(entry["StartupWMClass"], "com.orbitfolio.CloudSync")
        program = prefix / "bin" / entry["Exec"]
        self.assertTrue(os.access(program, os.X_OK), program)
        icons = prefix / "share" / "icons" / "hicolor"
        for size in (32, 128, 256):
            icon = icons / f"{size}x{size}" / "apps" / f"{entry['Icon']}.png"
            self.assertEqual(struct.unpack(">II", icon.read_bytes()[16:24]), (size, size), icon)
        for place, name in [("scalable/apps", ""), ("symbolic/apps", "-symbolic"), ("scalable/status", "-syncing"),
                            ("scalable/status", "-error")]:
            with self.subTest(icon=name or "scalable"):
                svg = (icons / place / f"{entry['Icon']}{name}.svg").read_bytes()
                self.assertEqual(svg, (SOURCE_DIR / "icons" / f"com.orbitfolio.CloudSync{name}.svg").read_bytes())
        # The web view's module, where the installed program looks for it.
        self.assertEqual(len(list(prefix.glob("lib*/**/orbitfolio-cloud-sync/orbitfolio-cloud-sync-web.so"))), 1)

        # The menu entry starts the program plainly (it then shows its window); the login's
        # autostart entry says it is the login, so that the program stays in the tray.
        autostart = (prefix / "etc" / "xdg" / "autostart" / "com.orbitfolio.CloudSync.desktop").read_text()
        self.assertIn("\nExec=orbitfolio-cloud-sync --autostart\n", autostart)
        self.assertEqual([p.name for p in (prefix / "bin").iterdir() if "-test-" in p.name], [])


class CountingServer:
    """A local HTTP server that counts the requests it gets: the page must make none."""

    def __init__(self, add_cleanup):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<title>remote</title>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        add_cleanup(self.server.server_close)
        add_cleanup(self.server.shutdown)


class WebDriver:
    """Just enough of the W3C WebDriver protocol, over WebKitWebDriver."""

    def __init__(self, sandbox):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=sandbox.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.processes.append(self.driver)
        if not wait_until(lambda: self._ready()):
            raise AssertionError("WebKitWebDriver did not start")
        session = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": path_from_env("ORBITFOLIO_PROGRAM_AUTOMATION"), "args": ["--automation"]}}}}, timeout=60)
        self.session = f"/session/{session['sessionId']}"

    def _ready(self):
        try:
            return self.request("GET", "/status", timeout=2)["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{method} {path}: {error.read().decode(errors='replace')}") from None

    def script(self, source, *args):
        return self.request("POST", self.session + "/execute/sync", {"script": source, "args": list(args)})

    def invoke(self, name, args=None):
        """The bridge's answer as {"ok": value} or {"error": reason, "type": typeof reason}."""
        source = """const done = arguments[arguments.length - 1];
            const call = arguments[1] === null ? window.__ORBITFOLIO__.core.invoke(arguments[0])
                                               : window.__ORBITFOLIO__.core.invoke(arguments[0], arguments[1]);
            call.then((value) => done({ok: value}), (e) => done({error: e, type: typeof e}));"""
        return self.request("POST", self.session + "/execute/async", {"script": source, "args": [name, args]})

    def go(self, url):
        self.request("POST", self.session + "/url", {"url": url})

    def url(self):
        return self.request("GET", self.session + "/url")

    def end(self):
        self.request("DELETE", self.session)


class FirstFrameTest(unittest.TestCase):
    """What the window first shows, while the web engine starts and the page loads, is drawn:
    the program's icon on the theme's background, not one flat colour."""

    def test_the_first_frame_shown_is_not_empty(self):
        for name, theme in [("light", None), ("dark", "Adwaita:dark")]:
            with self.subTest(name):
                sandbox = Sandbox(self.addCleanup)
                if theme is not None:
                    sandbox.env["GTK_THEME"] = theme
                # The helper sees the map and takes the window's first drawn frame.
                tool = subprocess.Popen([path_from_env("ORBITFOLIO_X_WINDOW_TOOL"), "first-frame", TITLE,
                                         str(ARTIFACTS / f"first-frame-{name}.png")],
                                        env={"DISPLAY": Display.name}, stdout=subprocess.PIPE, text=True)
                sandbox.processes.append(tool)
                lines = Lines(tool.stdout)
                self.assertIsNotNone(lines.wait_for(lambda line: line == "ready"))
                program = sandbox.start()
                frame = lines.wait_for(lambda line: line.startswith("frame "))
                self.assertIsNotNone(frame, program.stderr)
                # One colour over 97 % of the window reads as empty; the icon alone covers 5 %.
                self.assertLess(float(frame.split()[1]), 0.97, "the first frame is one flat colour")
                # An undrawn window shows what lies below it here: the next case's window must
                # not open over this one.
                program.process.kill()
                program.process.wait(10)
                self.assertTrue(wait_until(lambda: not program.windows(visible=True)))


class FolderChooserTest(unittest.TestCase):
    def test_the_folder_chooser_fits_the_screen(self):
        # At GDK_SCALE=2 the 1280 × 1024 screen is 640 × 512 logical pixels; GTK's chooser sizes
        # itself from the font to about 1100 × 820 of them, its buttons far below the edge.
        sandbox = Sandbox(self.addCleanup)
        sandbox.env["GDK_SCALE"] = "2"
        driver = WebDriver(sandbox)
        self.addCleanup(driver.end)
        wait_until(lambda: driver.script("return document.getElementById('localFolder').value"))
        driver.script("window.__ORBITFOLIO__.core.invoke('choose_folder', {}); return null;")

        def chooser():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Sync-Ordner wählen$"],
                                   capture_output=True, text=True, env={"DISPLAY": Display.name}).stdout.split()
            return found[0] if found else None

        window = wait_until(chooser)
        self.assertIsNotNone(window, "no folder chooser was shown")
        x, y, width, height = geometry = window_geometry(window)
        self.assertGreaterEqual(min(x, y), 0, geometry)
        self.assertLessEqual(x + width, 1280, geometry)
        self.assertLessEqual(y + height, 1024, geometry)
        screenshot("folder-chooser-double-scale.png")


class PageBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox(cls.addClassCleanup)
        cls.driver = WebDriver(cls.sandbox)
        cls.program_pid = next(p for p in descendants(cls.driver.driver.pid)
                               if Path(f"/proc/{p}/exe").resolve().name.startswith("orbitfolio-cloud-sync"))
        # The page's own start-up asks the core for the suggested folder; once the field shows
        # it, the page has run and been painted (two animation frames later) for the screenshot.
        cls.suggested_folder = wait_until(lambda: cls.driver.script(
            "return document.getElementById('localFolder').value"))
        cls.driver.request("POST", cls.driver.session + "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => done(null)));""", "args": []})
        screenshot("signed-out-start.png")

    @classmethod
    def tearDownClass(cls):
        cls.driver.end()
        # Ending the session closes the view, and the automation build then ends.
        if not wait_until(lambda: not alive(cls.program_pid)):
            raise AssertionError("the program outlived its WebDriver session")

    def test_the_page_reaches_the_core_through_the_bridge_on_its_own(self):
        self.assertEqual(self.suggested_folder, str(self.sandbox.home / "Orbitfolio-Cloud"))

    def test_unknown_command_names_are_rejected_with_a_plain_message(self):
        for name in ["Foo", "Get_Config", "get_config ", ""]:
            with self.subTest(name=name):
                self.assertEqual(self.driver.invoke(name, {}), {"error": f"Command {name} not found", "type": "string"})

    def test_answers_arrive_as_json_values_and_errors_as_strings(self):
        self.assertEqual(self.driver.invoke("server_url"), {"ok": BASE_URL})
        config = self.driver.invoke("get_config")["ok"]
        self.assertEqual(config["customer_id"], 0)
        self.assertEqual(config["username"], "")
        # No argument object at all reaches the command as such.
        answer = self.driver.invoke("save_config")
        self.assertEqual(answer["type"], "string")
        self.assertTrue(answer["error"].startswith("invalid args `cfg` for command `save_config`"), answer)

    def test_the_bridge_cannot_be_replaced_by_the_page(self):
        self.driver.script("try { window.__ORBITFOLIO__ = null; } catch (e) {}"
                           "try { window.__ORBITFOLIO__.core.invoke = null; } catch (e) {}")
        self.assertEqual(self.driver.invoke("server_url"), {"ok": BASE_URL})

    def test_a_frame_cannot_call_the_bridge(self):
        # A frame the page makes shares its origin, and WebKit offers the message handler to
        # every frame: only the top frame's own bridge may be answered.
        answer = self.driver.request("POST", self.driver.session + "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            const frame = document.createElement('iframe');
            document.body.append(frame);
            const inner = frame.contentWindow;
            const result = {bridgeInFrame: typeof inner.__ORBITFOLIO__};
            let sent;
            try {
              sent = inner.webkit.messageHandlers.orbitfolio.postMessage({name: 'get_config'});
            } catch (e) {
              done(Object.assign(result, {thrown: String(e)}));
              return;
            }
            sent.then((value) => done(Object.assign(result, {answered: value})),
                      (e) => done(Object.assign(result, {refused: String(e && e.message || e)})));""",
            "args": []})
        self.assertEqual(answer, {"bridgeInFrame": "undefined", "refused": "call refused: not from the page's main frame"})
        self.assertEqual(self.driver.invoke("server_url"), {"ok": BASE_URL}, "the page's own calls still work")

    def test_the_page_runs_no_script_but_its_own(self):
        # The policy names the page's one inline script: a script that slipped into the page
        # (through markup in a name, say) does not run. Without a policy it would run at once;
        # with one the refusal is reported as an event.
        outcome = self.driver.request("POST", self.driver.session + "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            window.__ran = [];
            document.addEventListener('securitypolicyviolation',
                                      (e) => done({ran: window.__ran, blocked: e.violatedDirective}), {once: true});
            const s = document.createElement('script');
            s.textContent = "window.__ran.push('script')";
            document.body.append(s);
            if (window.__ran.length) done({ran: window.__ran});""", "args": []})
        self.assertEqual(outcome.get("ran"), [], outcome)
        self.assertTrue(outcome.get("blocked", "").startswith("script-src"), outcome)
        policy = self.driver.script(
            "return document.querySelector('meta[http-equiv=Content-Security-Policy]').content")
        for directive in ("default-src 'none'", "frame-src 'none'", "object-src 'none'", "base-uri 'none'"):
            self.assertIn(directive, policy)

    def test_every_path_on_the_own_scheme_serves_the_page(self):
        host = BASE_URL.split("://", 1)[1]
        for url in ["orbitfolio://app/", "orbitfolio://app/index.html", "orbitfolio://app/no/such/file.css"]:
            with self.subTest(url=url):
                self.driver.go(url)
                self.assertEqual(self.driver.script("return document.title"), TITLE)
                self.assertEqual(self.driver.script("return document.getElementById('serverHost').textContent"),
                                 host)

    def test_the_page_reaches_nothing_outside_its_own_scheme(self):
        server = CountingServer(self.addCleanup)
        self.driver.go("orbitfolio://app/index.html")
        # Each attempt says when the page is done with it (a refused frame says nothing, but it
        # asks when it is added, before the image does); the navigation comes last.
        self.driver.script(
            """const url = arguments[0];
            const done = window.__attempts = {};
            fetch(url + '/fetch', {mode: 'no-cors'}).then(() => {}, () => {}).finally(() => { done.fetch = true; });
            const frame = document.createElement('iframe'); frame.src = url + '/frame'; document.body.append(frame);
            const img = document.createElement('img');
            img.onload = img.onerror = () => { done.image = true; };
            img.src = url + '/image.png'; document.body.append(img);
            window.open(url + '/popup');
            done.popup = true;""", server.url)
        settled = wait_until(lambda: self.driver.script(
            "const d = window.__attempts; return !!(d && d.fetch && d.image && d.popup);"))
        self.assertTrue(settled, self.driver.script("return window.__attempts"))
        # The navigation's policy question reaches the program before the bridge call made
        # after it (one connection, in order); the marker is set once that call is answered,
        # and survives only if the navigation was refused.
        self.driver.script("""location.href = arguments[0] + '/navigate';
            setTimeout(() => window.__ORBITFOLIO__.core.invoke('server_url')
                .then(() => { window.__navigated = true; }), 0);""", server.url)
        self.assertTrue(wait_until(lambda: self.driver.script("return window.__navigated === true")))
        self.assertEqual(self.driver.url(), "orbitfolio://app/index.html")
        self.assertEqual(server.hits, [])
        # The server itself answers, so an empty list means the page never asked.
        with urllib.request.urlopen(server.url + "/probe", timeout=5) as response:
            response.read()
        self.assertEqual(server.hits, ["/probe"])

    def test_the_page_can_hand_only_files_inside_the_sync_folder_to_the_desktop(self):
        folder = self.sandbox.root / "Cloud"
        (folder / "company").mkdir(parents=True, exist_ok=True)
        (self.sandbox.root / "geheim.txt").write_text("x")
        config = dict(SIGNED_IN, local_folder=str(folder))
        self.assertEqual(self.driver.invoke("save_config", {"cfg": config}), {"ok": None})
        outside = "Die Datei liegt nicht im Sync-Ordner."
        for command in ("open_file", "show_in_folder"):
            for path, refusal in [
                (str(self.sandbox.root / "geheim.txt"), outside),
                (f"{folder}/company/../../geheim.txt", outside),
                (f"{folder}Evil/x.txt", outside),
                ("company/x.txt", outside),
                (f"{folder}/company/fehlt.txt", f"Die Datei ist nicht mehr vorhanden: {folder}/company/fehlt.txt"),
                (None, "Es ist keine Datei angegeben."),
            ]:
                with self.subTest(command=command, path=path):
                    self.assertEqual(self.driver.invoke(command, {} if path is None else {"path": path}),
                                     {"error": refusal, "type": "string"})
        self.assertEqual(self.driver.invoke("save_config", {"cfg": dict(SIGNED_IN, customer_id=0, username="",
                                                                                  local_folder="")}), {"ok": None})

    def test_hide_to_tray_hides_the_calling_window(self):
        def visible():
            result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                                    capture_output=True, text=True, env={"DISPLAY": Display.name})
            return result.stdout.split()

        self.assertTrue(wait_until(visible), "the signed-out start shows the window")
        self.assertEqual(self.driver.invoke("hide_to_tray"), {"ok": None})
        self.assertTrue(wait_until(lambda: not visible()))
        self.assertTrue(alive(self.program_pid))


def main():
    if not os.environ.get("ORBITFOLIO_IN_TEST_SESSION"):
        script = SOURCE_DIR / "scripts" / "with-test-session.sh"
        os.execv(str(script), [str(script), sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]])
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
