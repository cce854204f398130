"""A whole session of orbitfolio-sync (a failed login, a login, syncs down and up, a failed run,
status, logout) and then a scan of everything it wrote for the secrets involved: the bearer
tokens the service issued, the app password and the wrong password tried first. None may
appear in standard output or error, config.json, the cache index or any file in HOME."""

import base64
import json
import os
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402

CLI = os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")
WRONG_PASSWORD = "falsches-Passwort-7f3a"


def forms(secret):
    """The ways a secret could end up written: as it is, percent-encoded, in base64."""
    raw = secret.encode("utf-8")
    return {raw, urllib.parse.quote(secret, safe="").encode(), base64.b64encode(raw),
            secret.encode("utf-16-le")}


class SecretScan(support.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.outputs = []

    def cli(self, *args, stdin=""):
        r = subprocess.run([CLI, *args], input=stdin.encode(), capture_output=True, env=self.home.env,
                           timeout=120)
        self.outputs.append(("%s stdout" % " ".join(args), r.stdout))
        self.outputs.append(("%s stderr" % " ".join(args), r.stderr))
        return r

    def issued_tokens(self):
        status, body = self.service.call("GET", "/_control/requests")
        self.assertEqual(status, 200)
        tokens = set()
        for request in json.loads(body):
            value = request["headers"].get("Authorization", "")
            if value.startswith("Bearer ") and len(value) > len("Bearer "):
                tokens.add(value[len("Bearer "):])
        return tokens

    def test_no_secret_in_anything_the_program_wrote(self):
        email = support.ACCOUNT["email"]
        password = support.ACCOUNT["app_password"]
        self.service.put("company/Willkommen.txt", "Hallo")
        self.service.put("user/7/Notizen.txt", "privat")

        r = self.cli("login", "--email", email, "--folder", self.home.folder, stdin=WRONG_PASSWORD + "\n")
        self.assertEqual(r.returncode, 1)
        r = self.cli("login", "--email", email, "--folder", self.home.folder, stdin=password + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.cli("sync").returncode, 0)
        with open(os.path.join(self.home.folder, "company", "hoch.txt"), "w") as f:
            f.write("geht hoch")
        self.assertEqual(self.cli("sync").returncode, 0)
        self.assertEqual(self.service.file("company/hoch.txt"), b"geht hoch")
        # Failures print messages built from requests that carried the token.
        self.service.fault({"path_prefix": "/api/cloud/changes", "status": 401})
        self.assertEqual(self.cli("sync").returncode, 1)
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "status": 500, "count": -1})
        self.service.put("company/neu.txt", "neu")
        self.cli("sync")
        self.service.clear_faults()
        self.cli("status")
        self.cli("status", "--json")
        # A second login issues a second token; both must stay out of every file.
        self.assertEqual(self.cli("login", "--email", email, stdin=password + "\n").returncode, 0)
        self.assertEqual(self.cli("sync").returncode, 0)
        self.assertEqual(self.cli("logout").returncode, 0)
        self.assertFalse(support.keyring_holds(email), "logout leaves no token in the keyring")

        tokens = self.issued_tokens()
        self.assertGreaterEqual(len(tokens), 2, "both logins' tokens were used")
        secrets = {"app password": password, "wrong password": WRONG_PASSWORD}
        secrets.update({"token %d" % i: t for i, t in enumerate(sorted(tokens))})

        written = list(self.outputs)
        for base, _, names in os.walk(self.home.path):
            for name in names:
                path = os.path.join(base, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        written.append((os.path.relpath(path, self.home.path), f.read()))
        scanned = {where for where, _ in written}
        for must in (".config/orbitfolio-cloud-sync/config.json",
                     ".config/orbitfolio-cloud-sync/cache_index.db", "Cloud/company/Willkommen.txt"):
            self.assertIn(must, scanned)

        for label, secret in secrets.items():
            for form in forms(secret):
                for where, data in written:
                    self.assertFalse(form in data, "%s found in %s" % (label, where))


if __name__ == "__main__":
    unittest.main()
