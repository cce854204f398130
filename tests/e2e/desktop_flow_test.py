"""The desktop program end to end: WebKitWebDriver drives the real program (its automation
variant) under the test session's Xvfb, against the reference service and the private keyring."""

import os
import stat
import unittest
import urllib.parse

import support
from webdriver import Session

PROGRAM = os.path.join(support.BUILD_DIR, "src", "platform", "orbitfolio-cloud-sync-test-automation")
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")

# The order in which the core writes its records; the page must see the same.
CONFIG_KEYS = ["customer_id", "username", "local_folder", "sync_company", "sync_user",
               "last_seen_revision", "display_name", "customer_name"]
STATUS_KEYS = ["running", "cancel_requested", "phase", "total", "processed", "skipped", "errors",
               "bytes", "current", "message"]
ENTER = "\ue007"


def opened_folders(record):
    """The folders the test file manager was started with, or None before it ran. GIO hands a
    local folder over as a path or as a file URI, as the handler allows."""
    try:
        with open(record, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    return [urllib.parse.unquote(line[len("file://"):]) if line.startswith("file://") else line
            for line in lines]


class DesktopFlowTest(support.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        support.skip_unless_desktop(PROGRAM)
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.session = Session(PROGRAM, self.home.env)
        self.addCleanup(self.session.quit)

    def shot(self, name):
        self.session.screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def login(self, password, by_key=False):
        s = self.session
        s.type("#email", support.ACCOUNT["email"])
        s.type("#appPassword", password)
        if by_key:
            s.cmd("POST", "/element/%s/value" % s.find("#appPassword"), {"text": ENTER})
        else:
            s.click("#loginBtn")

    def focused(self):
        return self.session.script("return document.activeElement.id;")

    def result_keys(self, name, args=None):
        """The keys of a command's result object in the order the page receives them."""
        return self.session.cmd("POST", "/execute/async", {
            "script": "const done = arguments[arguments.length - 1];"
                      "window.__ORBITFOLIO__.core.invoke(arguments[0], arguments[1])"
                      ".then(v => done(Object.keys(v)), e => done(['err', String(e)]));",
            "args": [name, args]})

    def install_file_manager(self, name="test-file-manager", more=""):
        """A default handler for folders in the private HOME that writes down what it was given,
        with more lines in its desktop entry. Returns the file it writes to."""
        record = os.path.join(self.home.path, "opened.txt")
        script = os.path.join(self.home.path, "file-manager.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
        os.chmod(script, stat.S_IRWXU)
        applications = os.path.join(self.home.path, ".local/share/applications")
        os.makedirs(applications)
        with open(os.path.join(applications, name + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test\nExec=%s %%u\n"
                    "MimeType=inode/directory;\nNoDisplay=true\n%s" % (script, more))
        os.makedirs(os.path.join(self.home.path, ".config"), exist_ok=True)
        with open(os.path.join(self.home.path, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=%s.desktop\n" % name)
        return record

    def test_sign_in_sync_cancel_and_sign_out(self):
        s = self.session
        suggested = os.path.join(self.home.path, "Orbitfolio-Cloud")
        s.wait_for(lambda: s.value("#localFolder"), lambda v: v == suggested)
        self.assertTrue(s.visible("#loginView"))
        self.assertEqual(self.focused(), "email")
        self.shot("login-view")

        self.login("falsch")
        message = s.wait_for(lambda: s.text("#loginStatus"), lambda t: t.startswith("Fehler: "))
        self.assertTrue(message.startswith("Fehler: Login fehlgeschlagen (401 Unauthorized): "), message)
        self.shot("login-error")

        self.login(support.ACCOUNT["app_password"], by_key=True)
        s.wait_for(lambda: s.visible("#appView"), bool)
        self.assertEqual(self.focused(), "syncBtn")
        self.assertEqual(s.text("#meDisplayName"), "Anna Beispiel")
        self.assertEqual(s.text("#meCustomer"), "Beispiel GmbH · Kunden-ID: 4711")
        self.assertEqual(s.text("#meFolder"), suggested)
        self.assertEqual(s.text("#appStatus"), "Anmeldung erfolgreich – Hintergrund-Sync läuft.")
        self.assertTrue(support.keyring_holds(support.ACCOUNT["email"]))

        self.service.put("company/Willkommen.txt", "Hallo")
        self.service.put("user/7/Notizen.txt", "privat")
        s.click("#syncBtn")
        done = s.wait_for(lambda: s.text("#appStatus"), lambda t: t.startswith("Synchronisation abgeschlossen"))
        self.assertRegex(done, r"^Synchronisation abgeschlossen \(\d+ verarbeitet, \d+ übersprungen, 0 Fehler\)$")
        with open(os.path.join(suggested, "company/Willkommen.txt")) as f:
            self.assertEqual(f.read(), "Hallo")
        self.shot("app-view-done")

        for i in range(12):
            self.service.put("company/viel/%02d.txt" % i, "x" * 100)
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "delay_ms": 300, "count": -1})
        s.click("#syncBtn")
        s.wait_for(lambda: s.visible("#cancelBtn"), bool)
        self.assertEqual(self.focused(), "cancelBtn")
        self.shot("app-view-running")
        s.click("#cancelBtn")
        s.wait_for(lambda: s.text("#appStatus"), lambda t: t.startswith("Abgebrochen."))
        self.assertEqual(self.focused(), "syncBtn")
        self.service.clear_faults()

        s.click("#logoutBtn")
        # The page asks in a dialog of its own, not with the browser's confirm().
        s.wait_for(lambda: s.visible("#logoutConfirm"), bool)
        s.click("#logoutConfirm")
        s.wait_for(lambda: s.visible("#loginView"), bool)
        self.assertEqual(s.text("#loginStatus"), "Abgemeldet.")
        self.assertEqual(s.value("#localFolder"), suggested)
        self.assertEqual(self.focused(), "email")
        self.assertFalse(support.keyring_holds(support.ACCOUNT["email"]))
        self.assertEqual(self.home.config()["customer_id"], 0)

    def test_bridge_rejects_unknown_commands_with_a_plain_message(self):
        s = self.session
        s.wait_for(lambda: s.value("#localFolder"), bool)
        self.assertEqual(s.invoke("Get_Config"), ["err", "Command Get_Config not found"])
        self.assertEqual(s.invoke("save_config", {}),
                         ["err", "invalid args `cfg` for command `save_config`: "
                                 "command save_config missing required key cfg"])
        self.assertEqual(s.invoke("server_url"), ["ok", support.BASE_URL])

    def test_results_reach_the_page_in_the_cores_key_order(self):
        s = self.session
        s.wait_for(lambda: s.value("#localFolder"), bool)
        self.assertEqual(self.result_keys("get_config"), CONFIG_KEYS)
        self.assertEqual(self.result_keys("sync_status"), STATUS_KEYS)
        self.assertEqual(self.result_keys("login", {
            "email": support.ACCOUNT["email"], "appPassword": support.ACCOUNT["app_password"],
            "localFolder": self.home.folder}), CONFIG_KEYS)

    def test_home_shorthand_folder_and_opening_it_in_the_file_manager(self):
        s = self.session
        record = self.install_file_manager()
        s.wait_for(lambda: s.value("#localFolder"), bool)
        s.type("#localFolder", "~/Sync Ordner ä")
        self.login(support.ACCOUNT["app_password"])
        s.wait_for(lambda: s.visible("#appView"), bool)
        folder = os.path.join(self.home.path, "Sync Ordner ä")
        self.assertEqual(s.text("#meFolder"), folder)
        self.assertEqual(self.home.config()["local_folder"], folder)
        self.assertTrue(os.path.isdir(os.path.join(folder, "company")))

        s.click("#openFolderBtn")
        self.assertEqual(s.wait_for(lambda: opened_folders(record), bool), [folder])
        self.assertEqual(s.text("#appStatus"), "Anmeldung erfolgreich – Hintergrund-Sync läuft.")

        # A folder that has gone missing is said so on the page rather than opened.
        os.rename(folder, folder + ".weg")
        s.click("#openFolderBtn")
        s.wait_for(lambda: s.text("#appStatus"),
                   lambda t: t == "Fehler: Der Sync-Ordner ist nicht vorhanden: " + folder)

    def test_open_folder_answers_for_the_configured_folder_only(self):
        s = self.session
        record = self.install_file_manager()
        s.wait_for(lambda: s.value("#localFolder"), bool)
        present = os.path.join(self.home.path, "da")
        os.makedirs(present)
        missing = os.path.join(self.home.path, "fehlt")
        cases = [
            ("", ["err", "Es ist kein Sync-Ordner eingerichtet."]),
            ("relativ/Ordner", ["err", "Der Sync-Ordner ist kein absoluter Pfad: relativ/Ordner"]),
            (missing, ["err", "Der Sync-Ordner ist nicht vorhanden: " + missing]),
            (present, ["ok", None]),
        ]
        for folder, answer in cases:
            with self.subTest(folder=folder):
                self.assertEqual(s.invoke("save_config", {"cfg": {"local_folder": folder}}), ["ok", None])
                # An argument naming another folder is not looked at.
                self.assertEqual(s.invoke("open_folder", {"folder": self.home.path}), answer)
        self.assertEqual(s.wait_for(lambda: opened_folders(record), bool), [present])

    def test_failures_to_open_are_said_in_german(self):
        s = self.session
        s.wait_for(lambda: s.value("#localFolder"), bool)
        folder = os.path.join(self.home.path, "Cloud")
        os.makedirs(os.path.join(folder, "company"))
        # Bytes of no known kind: no application is registered for them.
        unknown = os.path.join(folder, "company", "daten.unbekannt")
        with open(unknown, "wb") as f:
            f.write(bytes(64))
        self.assertEqual(s.invoke("save_config", {"cfg": {"local_folder": folder}}), ["ok", None])
        # A file manager that cannot be started: it is to be started over D-Bus, and nothing on
        # the session bus can start it.
        self.install_file_manager("org.orbitfolio.TestFileManager", "DBusActivatable=true\n")
        cannot_start = "Das zuständige Programm lässt sich nicht starten."
        cases = [
            ("open_file", {"path": unknown},
             "Kann nicht geöffnet werden: Auf diesem Rechner ist kein Programm dafür eingerichtet."),
            ("open_folder", None, "Der Ordner kann nicht geöffnet werden: " + cannot_start),
            # No file manager answers on the bus: the folder is opened instead, and fails alike.
            ("show_in_folder", {"path": unknown}, "Kann nicht geöffnet werden: " + cannot_start),
        ]
        for command, args, message in cases:
            with self.subTest(command=command):
                self.assertEqual(s.invoke(command, args), ["err", message])

    def test_one_folder_chooser_at_a_time(self):
        s = self.session
        s.wait_for(lambda: s.value("#localFolder"), bool)
        # The first call stays open while its chooser is shown.
        s.script("window.__ORBITFOLIO__.core.invoke('choose_folder', {}); return null;")
        self.assertEqual(s.invoke("choose_folder", {}), ["err", "Die Ordnerauswahl ist schon geöffnet."])


if __name__ == "__main__":
    unittest.main()
