"""orbitfolio-sync against what a security review tries: another local user reading its files
or its memory, and a service whose texts carry terminal control sequences. The real program,
the reference service and the private keyring of the test session."""

import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import time
import unittest

import support

CLI = os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def run_on_terminal(args, env, stdin=""):
    """Runs the program with standard output and error on a pseudo-terminal; answers its exit
    status and everything it wrote there."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=slave, stderr=slave)
    os.close(slave)
    proc.stdin.write(stdin.encode())
    proc.stdin.close()
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            proc.kill()
            break
        try:
            piece = os.read(master, 65536)
        except OSError:  # EIO: the program closed its end
            break
        if not piece:
            break
        out += piece
    os.close(master)
    return proc.wait(timeout=30), out


def waits_for_a_lock(pid):
    """Whether process pid is blocked in flock (a "->" line of /proc/locks names it)."""
    with open("/proc/locks") as f:
        return any("->" in line and str(pid) in line.split() for line in f)


def signal_pending(pid, signal_number):
    with open("/proc/%d/status" % pid) as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (signal_number - 1)) for mask in masks)


class SecurityTest(support.ServiceTestCase):
    def cli(self, *args, stdin=""):
        return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True,
                              env=self.home.env, timeout=60)

    def login(self):
        r = self.cli("login", "--email", support.ACCOUNT["email"], "--folder", self.home.folder,
                     stdin=support.ACCOUNT["app_password"] + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)

    def config_dir(self):
        return os.path.join(self.home.path, ".config", "orbitfolio-cloud-sync")

    def test_another_user_reads_nothing_of_the_state(self):
        # A home directory as most systems make it: others may enter it.
        os.chmod(self.home.path, 0o755)
        self.service.put("company/Geheimplan.txt", "x")
        self.login()
        self.assertEqual(self.cli("sync").returncode, 0)
        directory = self.config_dir()
        self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(directory, "config.json")).st_mode & 0o777, 0o600)
        for name in ("config.json", "cache_index.db", "sync.lock"):
            with self.subTest(name):
                path = os.path.join(directory, name)
                self.assertTrue(os.path.exists(path))
                other = subprocess.run(NOBODY + ["cat", path], capture_output=True)
                self.assertNotEqual(other.returncode, 0, "another user read %s" % name)
                self.assertIn(b"Permission denied", other.stderr)

    def test_state_left_open_by_an_older_version_is_closed_at_start(self):
        os.chmod(self.home.path, 0o755)
        self.login()
        directory = self.config_dir()
        config = os.path.join(directory, "config.json")
        os.chmod(directory, 0o755)
        os.chmod(config, 0o644)
        self.assertEqual(subprocess.run(NOBODY + ["cat", config], capture_output=True).returncode, 0)

        r = self.cli("status")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Zugriffsrechte verschärft (0755 → 0700): %s\n" % directory, r.stderr)
        self.assertIn("Zugriffsrechte verschärft (0644 → 0600): %s\n" % config, r.stderr)
        self.assertNotEqual(subprocess.run(NOBODY + ["cat", config], capture_output=True).returncode, 0)

    def test_process_is_not_dumpable(self):
        # Files below /proc/PID of a non-dumpable process belong to root whoever runs it, so
        # another process of the same user can neither read its memory nor make it dump core.
        # The login asks for the app password on its terminal and waits meanwhile.
        master, slave = pty.openpty()
        proc = subprocess.Popen(NOBODY + [CLI, "login", "--email", "a@b", "--folder", "/nonexistent"],
                                env=dict(self.home.env, HOME="/nonexistent"),
                                stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        try:
            prompt = b""
            while b"App-Passwort: " not in prompt:
                ready, _, _ = select.select([master], [], [], 60)
                self.assertTrue(ready, "no prompt")
                prompt += os.read(master, 1024)
            status = "/proc/%d/status" % proc.pid
            with open(status) as f:
                uid = [line.split()[1] for line in f if line.startswith("Uid:")][0]
            self.assertEqual(uid, "65534")
            self.assertEqual(os.stat(status).st_uid, 0)
        finally:
            proc.kill()
            proc.wait()
            os.close(master)

    def test_terminal_escapes_from_the_service_are_shown_escaped(self):
        self.service.fault({"path_prefix": "/api/cloud/auth/login", "status": 401,
                            "body": "\x1b[2J\x1b]0;Titel\x07weg"})
        code, out = run_on_terminal([CLI, "login", "--email", support.ACCOUNT["email"],
                                     "--folder", self.home.folder], self.home.env, stdin="pw\n")
        self.assertEqual(code, 1)
        self.assertNotIn(b"\x1b", out)
        self.assertIn(b"Login fehlgeschlagen (401 Unauthorized): \\x1B[2J\\x1B]0;Titel\\x07weg", out)

        self.login()
        config = os.path.join(self.config_dir(), "config.json")
        with open(config, encoding="utf-8") as f:
            data = json.load(f)
        data["display_name"] = "Anna\x1b[2J\u009b31m"
        with open(config, "w", encoding="utf-8") as f:
            json.dump(data, f)
        code, out = run_on_terminal([CLI, "status"], self.home.env)
        self.assertEqual(code, 0)
        self.assertNotIn(b"\x1b", out)
        self.assertIn("Konto:         anna@example.com (Anna\\x1B[2J\\xC2\\x9B31m)".encode(), out)
        code, out = run_on_terminal([CLI, "status", "--json"], self.home.env)
        self.assertNotIn("\u009b".encode(), out)
        self.assertIn(b'"display_name":"Anna\\u001b[2J\\xC2\\x9B31m"', out)
        # A script reading a pipe gets the bytes as they are.
        self.assertIn("(Anna\x1b[2J\u009b31m)", self.cli("status").stdout)

    def wait_for(self, what, check, proc):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), "the program ended before " + what)
            if check():
                return
            time.sleep(0.02)
        self.fail("never: " + what)

    def test_a_second_signal_ends_a_run_that_cannot_be_cancelled(self):
        # A run that waits for config.lock (another program of the user holds it) does not look
        # at the cancel flag meanwhile; the second Ctrl-C, or the service manager's second
        # SIGTERM, must end the process all the same, at once and not after a grace period.
        self.service.put("company/a.txt", "x")  # a new feed position, recorded under the lock
        self.login()
        lock_path = os.path.join(self.config_dir(), "config.lock")
        for command, signal_number in (("sync", signal.SIGINT), ("daemon", signal.SIGTERM)):
            with self.subTest(command), open(lock_path, "a") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                proc = subprocess.Popen([CLI, command], env=self.home.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.wait_for("it waits for config.lock",
                                  lambda: waits_for_a_lock(proc.pid), proc)
                    proc.send_signal(signal_number)
                    # Two signals of one kind pending at once are one: the second goes out
                    # only after the program has taken the first.
                    self.wait_for("it takes the first signal",
                                  lambda: not signal_pending(proc.pid, signal_number), proc)
                    proc.send_signal(signal_number)
                    self.assertEqual(proc.wait(timeout=60), 128 + signal_number)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()

    def test_logout_removes_every_copy_of_the_token(self):
        self.login()
        subprocess.run(["secret-tool", "store", "--label=copy", "service", "orbitfolio-cloud-sync",
                        "username", support.ACCOUNT["email"], "copy", "2"],
                       input=b"second-token", check=True)
        r = self.cli("logout")
        self.assertEqual((r.returncode, r.stdout), (0, "Abgemeldet.\n"), r.stderr)
        self.assertFalse(support.keyring_holds(support.ACCOUNT["email"]))


if __name__ == "__main__":
    unittest.main()
