"""The desktop program end to end: WebKitWebDriver drives the real program (its automation
variant) under the test session's Xvfb, against the reference service and the private keyring."""

import os
import time
import unittest

import support
from webdriver import Session

PROGRAM = os.path.join(support.BUILD_DIR, "src", "platform", "orbitfolio-cloud-sync-test-automation")
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")


class DesktopFlowTest(support.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test session's display")
        if not os.path.exists(PROGRAM):
            raise unittest.SkipTest("no desktop program in this build")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.session = Session(PROGRAM, self.home.env)
        self.addCleanup(self.session.quit)

    def shot(self, name):
        self.session.screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def login(self, password):
        s = self.session
        s.type("#email", support.ACCOUNT["email"])
        s.type("#appPassword", password)
        s.click("#loginBtn")

    def test_sign_in_sync_cancel_and_sign_out(self):
        s = self.session
        suggested = os.path.join(self.home.path, "Orbitfolio-Cloud")
        s.wait_for(lambda: s.value("#localFolder"), lambda v: v == suggested)
        self.assertTrue(s.visible("#loginView"))
        self.shot("login-view")

        self.login("falsch")
        message = s.wait_for(lambda: s.text("#loginStatus"), lambda t: t.startswith("Fehler: "))
        self.assertTrue(message.startswith("Fehler: Login fehlgeschlagen (401 Unauthorized): "), message)
        self.shot("login-error")

        self.login(support.ACCOUNT["app_password"])
        s.wait_for(lambda: s.visible("#appView"), bool)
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
        self.shot("app-view-running")
        s.click("#cancelBtn")
        s.wait_for(lambda: s.text("#appStatus"), lambda t: t.startswith("Abgebrochen."))
        self.service.clear_faults()

        s.click("#logoutBtn")
        s.accept_alert()
        s.wait_for(lambda: s.visible("#loginView"), bool)
        self.assertEqual(s.text("#loginStatus"), "Abgemeldet.")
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


if __name__ == "__main__":
    unittest.main()
