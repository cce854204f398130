"""The desktop program as a screen reader meets it: the accessibility tree that the real program
publishes over AT-SPI (the private session's accessibility bus), under the test session's Xvfb,
against the reference service. Keys are typed with xdotool, buttons pressed through their
AT-SPI actions, as assistive technology does; the folder chooser is driven the same way.

Needs Debian's Python with its GObject bindings (python3-gi, gir1.2-atspi-2.0): ctest runs it
with /usr/bin/python3."""

import os
import signal
import subprocess
import time
import unittest
import warnings

import support
from webdriver import PATIENCE

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError):
    Atspi = None

PROGRAM = os.path.join(support.BUILD_DIR, "src", "platform", "orbitfolio-cloud-sync")
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")


def walk(node):
    """The node and everything below it, depth first. Parts of the tree that go away while it
    is walked (a page being laid out anew) are passed over."""
    if node is None:
        return
    yield node
    try:
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return
    for child in children:
        yield from walk(child)


def wait_for(what, timeout=PATIENCE):
    """The first true value of what(); the limit only ends a wait for something that will not
    happen."""
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s" % getattr(what, "__name__", what))
        time.sleep(0.1)


def text(node):
    return Atspi.Text.get_text(node, 0, -1)


def focused(node):
    return node.get_state_set().contains(Atspi.StateType.FOCUSED)


def act(node, action):
    """Does the node's action of that name, as a screen reader's activation does."""
    with warnings.catch_warnings():
        # Deprecated for get_localized_name, whose names depend on the locale.
        warnings.simplefilter("ignore", DeprecationWarning)
        names = [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]
    Atspi.Action.do_action(node, names.index(action))


def press(button):
    """A button's one action ("press" in the page, "click" in GTK's dialogs)."""
    Atspi.Action.do_action(button, 0)


class Program:
    """The real program with its own HOME, and its application in the accessibility tree."""

    def __init__(self, env):
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL)
        self.app = wait_for(self._application)

    def _application(self):
        # The window lives in a process the program starts for it; the program itself is in
        # the tree too (its tray menu), without a window.
        ours = {self.proc.pid, *support.children_by_parent().get(self.proc.pid, [])}
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() in ours and app.get_child_count() > 0:
                return app
        return None

    def stop(self):
        # The program ends only through its tray; a signal is the test's way out.
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def find_all(self, root=None, role=None, name=None, **attributes):
        """The nodes below root (default: the application) with the given role name, name and
        object attributes."""
        for node in walk(root or self.app):
            try:
                if role is not None and node.get_role_name() != role:
                    continue
                if name is not None and node.get_name() != name:
                    continue
                found = node.get_attributes() or {}
                if all(found.get(k) == v for k, v in attributes.items()):
                    yield node
            except GLib.Error:  # a node that went away while the tree was walked
                continue

    def find(self, root=None, role=None, name=None, **attributes):
        return next(self.find_all(root, role, name, **attributes), None)

    def element(self, element_id):
        """The page element with this id, once the page shows it."""
        return wait_for(lambda: self.find(id=element_id))

    def dialog(self, title):
        def open_dialog():
            for i in range(self.app.get_child_count()):
                child = self.app.get_child_at_index(i)
                if child is not None and child.get_name() == title and \
                        child.get_state_set().contains(Atspi.StateType.SHOWING):
                    return child
            return None
        return wait_for(open_dialog)


def screenshot(name):
    """The whole screen as an artefact to look at, where the test helper that takes it is built."""
    tool = os.environ.get("ORBITFOLIO_X_WINDOW_TOOL")
    if tool and os.path.exists(tool):
        os.makedirs(ARTIFACTS, exist_ok=True)
        subprocess.run([tool, "screenshot", os.path.join(ARTIFACTS, name + ".png")], check=True)


def type_keys(keys):
    subprocess.run(["xdotool", "type", "--delay", "10", keys], check=True)


def press_key(key):
    subprocess.run(["xdotool", "key", key], check=True)


class DesktopAccessibilityTest(support.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        if Atspi is None:
            raise unittest.SkipTest("no AT-SPI bindings for this Python (python3-gi, gir1.2-atspi-2.0)")
        support.skip_unless_desktop(PROGRAM)
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.program = Program(self.home.env)
        self.addCleanup(self.program.stop)
        # The login view is complete once the suggestion has filled the folder field.
        self.folder_field = self.program.element("localFolder")
        wait_for(lambda: text(self.folder_field))

    def type_into(self, element_id, keys):
        """Types into the field as a user does: the keys go to the window with the input focus."""
        field = self.program.element(element_id)
        Atspi.Component.grab_focus(field)
        wait_for(lambda: focused(field))
        type_keys(keys)
        wait_for(lambda: len(text(field)) == len(keys))
        return field

    def sign_in(self):
        p = self.program
        wait_for(lambda: p.find(role="frame").get_state_set().contains(Atspi.StateType.ACTIVE))
        self.type_into("email", support.ACCOUNT["email"])
        self.type_into("appPassword", support.ACCOUNT["app_password"])
        press_key("Return")
        return wait_for(lambda: p.find(role="push button", name="Jetzt synchronisieren"))

    def test_login_view_names_its_fields_and_speaks_up_on_errors(self):
        p = self.program
        self.assertEqual(len(list(p.find_all(**{"xml-roles": "main"}))), 1)
        fields = [(p.element(i).get_role_name(), p.element(i).get_name())
                  for i in ("email", "appPassword", "localFolder")]
        self.assertEqual(fields, [("entry", "E-Mail"), ("password text", "App-Passwort"),
                                  ("entry", "Lokaler Sync-Ordner")])
        # The tree follows the page a moment later: each state is awaited, not sampled.
        wait_for(lambda: focused(p.element("email")))
        self.assertEqual(p.element("browseBtn").get_name(), "Durchsuchen …")

        press(p.element("loginBtn"))
        status = wait_for(lambda: p.find(id="loginStatus", live="assertive"))
        self.assertEqual(status.get_attributes().get("xml-roles"), "alert")
        self.assertEqual(text(status), "Bitte E-Mail, App-Passwort und Sync-Ordner ausfüllen.")

    def test_app_view_reports_a_run_through_its_progress_bar_and_status(self):
        p = self.program
        sync = self.sign_in()
        wait_for(lambda: focused(sync))
        self.assertEqual(p.element("openFolderBtn").get_name(), "Ordner öffnen")
        for i in range(12):
            self.service.put("company/viel/%02d.txt" % i, "x" * 100)
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "delay_ms": 300, "count": -1})
        self.addCleanup(self.service.clear_faults)

        press(sync)
        bar = wait_for(lambda: p.find(role="progress bar"))
        self.assertEqual(bar.get_name(), "Fortschritt")
        self.assertEqual((Atspi.Value.get_minimum_value(bar), Atspi.Value.get_maximum_value(bar)), (0.0, 100.0))
        wait_for(lambda: Atspi.Value.get_current_value(bar) > 0)
        status = p.element("appStatus")
        self.assertEqual((status.get_role_name(), status.get_attributes().get("live")), ("status bar", "polite"))
        cancel = wait_for(lambda: p.find(role="push button", name="Abbrechen"))
        wait_for(lambda: focused(cancel))

        press(cancel)
        wait_for(lambda: text(status).startswith("Abgebrochen."))
        sync = wait_for(lambda: p.find(role="push button", name="Jetzt synchronisieren"))
        wait_for(lambda: focused(sync))

    def test_typing_reaches_the_page_at_first_show_without_a_click(self):
        p = self.program
        wait_for(lambda: p.find(role="frame").get_state_set().contains(Atspi.StateType.ACTIVE))
        email = p.element("email")
        wait_for(lambda: focused(email))
        # No grab_focus, no click: the keys go wherever GTK's focus is.
        type_keys("anna@firma.de")
        wait_for(lambda: text(email) == "anna@firma.de")

    def test_logout_asks_in_a_dialog_the_tree_reads(self):
        p = self.program
        self.sign_in()
        logout = p.element("logoutBtn")
        press(logout)
        dialog = wait_for(lambda: p.find(**{"xml-roles": "alertdialog"}))
        self.assertEqual(dialog.get_name(), "Abmelden?")
        self.assertEqual(dialog.get_description(), "Wirklich abmelden? Lokale Dateien bleiben erhalten.")
        buttons = [b.get_name() for b in p.find_all(dialog, role="push button")]
        self.assertEqual(buttons, ["Ja, abmelden", "Abbrechen"])
        cancel = p.find(dialog, role="push button", name="Abbrechen")
        wait_for(lambda: focused(cancel))
        screenshot("logout-dialog")
        press_key("Tab")
        wait_for(lambda: focused(p.find(dialog, role="push button", name="Ja, abmelden")))
        press_key("Escape")
        wait_for(lambda: p.find(**{"xml-roles": "alertdialog"}) is None)
        wait_for(lambda: focused(p.element("logoutBtn")))

        press(p.element("logoutBtn"))
        dialog = wait_for(lambda: p.find(**{"xml-roles": "alertdialog"}))
        press(p.find(dialog, role="push button", name="Ja, abmelden"))
        status = wait_for(lambda: p.find(id="loginStatus", live="polite"))
        wait_for(lambda: text(status) == "Abgemeldet.")

    def test_folder_chooser_fills_the_field(self):
        p = self.program
        chosen = os.path.join(self.home.path, "Wahl ä")
        os.makedirs(chosen)
        suggested = text(self.folder_field)

        press(p.element("browseBtn"))
        dialog = p.dialog("Sync-Ordner wählen")
        press(wait_for(lambda: p.find(dialog, role="push button", name="Abbrechen")))
        wait_for(lambda: not dialog.get_state_set().contains(Atspi.StateType.SHOWING))
        self.assertEqual(text(self.folder_field), suggested)

        # The suggested folder does not exist yet: the chooser starts in its parent, the home.
        press(p.element("browseBtn"))
        dialog = p.dialog("Sync-Ordner wählen")
        act(wait_for(lambda: p.find(dialog, role="table cell", name="Wahl ä")), "activate")
        wait_for(lambda: p.find(dialog, role="toggle button", name="Wahl ä"))
        screenshot("folder-chooser")
        press(p.find(dialog, role="push button", name="Auswählen"))
        wait_for(lambda: text(self.folder_field) == chosen)


if __name__ == "__main__":
    unittest.main()
