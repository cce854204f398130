"""orbitfolio-sync end to end: the real program against the reference service, with the
private keyring of the test session."""

import json
import os
import signal
import subprocess
import time
import unittest

import support

CLI = os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")


class CliTest(support.ServiceTestCase):
    def cli(self, *args, stdin="", timeout=60):
        return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True,
                              env=self.home.env, timeout=timeout)

    def login(self):
        r = self.cli("login", "--email", support.ACCOUNT["email"], "--folder", self.home.folder,
                     stdin=support.ACCOUNT["app_password"] + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_usage_help_and_version(self):
        cases = [
            ((), 2), (("frobnicate",), 2), (("login",), 2), (("sync", "extra"), 2),
            (("status", "--yaml"), 2), (("--help",), 0), (("--version",), 0),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(self.cli(*args).returncode, code)
        self.assertEqual(self.cli("--version").stdout, "orbitfolio-sync 0.1.0\n")

    def test_login_status_sync_logout(self):
        self.service.put("company/Willkommen.txt", "Hallo")
        self.service.put("user/7/Notizen.txt", "privat")
        r = self.login()
        self.assertIn("Anna Beispiel", r.stdout)
        self.assertNotIn(support.ACCOUNT["app_password"], r.stdout + r.stderr)
        self.assertTrue(support.keyring_holds(support.ACCOUNT["email"]))

        status = json.loads(self.cli("status", "--json").stdout)
        self.assertEqual(status, self.home.config())
        self.assertEqual(list(status), ["customer_id", "username", "local_folder", "sync_company",
                                        "sync_user", "last_seen_revision", "display_name", "customer_name"])
        self.assertIn("Angemeldet:    ja", self.cli("status").stdout)

        r = self.cli("sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "OK – 2 Änderungen verarbeitet (1 übersprungen, 0 Fehler)\n")
        self.assertEqual(r.stderr, "Skip (nicht in company/ oder user/): README.txt\n")
        with open(os.path.join(self.home.folder, "company/Willkommen.txt")) as f:
            self.assertEqual(f.read(), "Hallo")
        self.assertGreater(self.home.config()["last_seen_revision"], 0)

        with open(os.path.join(self.home.folder, "user/7/neu.txt"), "w") as f:
            f.write("von hier")
        self.assertEqual(self.cli("sync").returncode, 0)
        self.assertEqual(self.service.file("user/7/neu.txt"), b"von hier")

        r = self.cli("logout")
        self.assertEqual((r.returncode, r.stdout), (0, "Abgemeldet.\n"))
        self.assertFalse(support.keyring_holds(support.ACCOUNT["email"]))
        self.assertEqual(self.home.config()["local_folder"], self.home.folder)
        self.assertTrue(os.path.exists(os.path.join(self.home.folder, "company/Willkommen.txt")))
        self.assertEqual(self.cli("sync").returncode, 1)

    def test_a_relative_folder_means_the_one_below_the_working_directory(self):
        work = os.path.join(self.home.path, "arbeit")
        os.makedirs(work)
        r = subprocess.run([CLI, "login", "--email", support.ACCOUNT["email"], "--folder", "Cloud"],
                           input=support.ACCOUNT["app_password"] + "\n", capture_output=True, text=True,
                           env=self.home.env, cwd=work, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.home.config()["local_folder"], os.path.join(work, "Cloud"))
        self.assertTrue(os.path.isdir(os.path.join(work, "Cloud", "company")))

    def test_a_broken_config_file_is_named_not_taken_for_signed_out(self):
        self.login()
        path = os.path.join(self.home.path, ".config/orbitfolio-cloud-sync/config.json")
        with open(path, "w") as f:
            f.write('{"customer_id": 4711, "customer_id": 1}')
        for command in (("sync",), ("status",)):
            with self.subTest(command=command):
                r = self.cli(*command)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("config.json ist beschädigt (%s): " % path), r.stderr)

    def test_sync_verify_is_an_option_of_sync_only(self):
        self.login()
        self.assertEqual(self.cli("sync", "--verify").returncode, 0)
        self.assertEqual(self.cli("sync", "--verfiy").returncode, 2)
        self.assertEqual(self.cli("status", "--verify").returncode, 2)
        self.assertEqual(self.cli("daemon", "--verify").returncode, 2)

    def test_wrong_password_fails_with_the_service_message(self):
        r = self.cli("login", "--email", support.ACCOUNT["email"], "--folder", self.home.folder, stdin="falsch\n")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Login fehlgeschlagen (401 Unauthorized): "), r.stderr)
        self.assertNotIn("falsch", r.stderr)

    def test_failed_run_exits_1_with_its_message(self):
        self.login()
        self.service.fault({"path_prefix": "/api/cloud/changes", "status": 500})
        r = self.cli("sync")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "changes failed: 500 Internal Server Error\n")

    def test_ctrl_c_cancels_the_run(self):
        self.login()
        for i in range(3):
            self.service.put("company/f%d.txt" % i, "x")
        # The first download waits in the service: the run is under way (its handler for
        # Ctrl+C installed before it started) and stays so until the interrupt has done its part.
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "hold": True})
        self.addCleanup(self.service.clear_faults)
        proc = subprocess.Popen([CLI, "sync"], env=self.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        self.service.wait_for_activity(lambda a: a["held"] == 1 or proc.poll() is not None,
                                       "the first download")
        if proc.poll() is not None:
            self.fail("the run ended before the download: %r" % (proc.communicate(),))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err, "vom Nutzer abgebrochen\n")
        company = os.path.join(self.home.folder, "company")
        self.assertEqual(os.listdir(company) if os.path.isdir(company) else [], [],
                         "the interrupt cut the held download; nothing else came down")

    def test_one_run_at_a_time_across_processes(self):
        self.login()
        self.service.put("company/slow.txt", "x")
        # The first run holds the lock while its download waits in the service.
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "hold": True})
        self.addCleanup(self.service.clear_faults)
        first = subprocess.Popen([CLI, "sync"], env=self.home.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(first.kill)
        self.service.wait_for_activity(lambda a: a["held"] == 1 or first.poll() is not None,
                                       "the first run's download")
        if first.poll() is not None:
            self.fail("the first run ended early: %r" % (first.communicate(),))
        second = self.cli("sync")
        self.assertEqual((second.returncode, second.stderr), (1, "Sync läuft bereits.\n"))
        self.service.release()
        first.communicate(timeout=30)
        self.assertEqual(first.returncode, 0)

    def test_daemon_syncs_and_ends_on_sigterm(self):
        self.login()
        self.service.put("company/a.txt", "a")
        proc = subprocess.Popen([CLI, "daemon"], env=self.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        target = os.path.join(self.home.folder, "company/a.txt")
        deadline = time.monotonic() + 20
        while not os.path.exists(target) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(target))
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, "", "the daemon writes nothing to standard output")

    def test_daemon_sends_a_saved_file_long_before_its_next_cycle(self):
        self.login()
        before = os.path.join(self.home.folder, "company/vorher.txt")
        with open(before, "w") as f:
            f.write("vorher")
        proc = subprocess.Popen([CLI, "daemon"], env=self.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # The first cycle's local pass sent this; its run ends right after.
        self.assertTrue(self.wait_for(lambda: self.service.file("company/vorher.txt") == b"vorher", 20))
        os.makedirs(os.path.join(self.home.folder, "user/7"), exist_ok=True)
        with open(os.path.join(self.home.folder, "user/7/gespeichert.txt"), "w") as f:
            f.write("gespeichert")
        # The next cycle comes 30 s after the first; the watcher's run a couple of seconds after
        # the save.
        self.assertTrue(self.wait_for(lambda: self.service.file("user/7/gespeichert.txt") == b"gespeichert", 20))
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn("Ordnerüberwachung", err, "the folder on a local disk is watched in full")

    @staticmethod
    def wait_for(done, seconds):
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True


if __name__ == "__main__":
    unittest.main()
