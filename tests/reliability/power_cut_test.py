"""The power fails while the sync folder lives on a real ext4 file system: after a run, in the
middle of downloads, in the middle of uploads. "Power loss" is a copy of the disk image taken
without any flush while it is mounted (what the disk holds at that instant; what ext4 still
keeps in memory is lost), put on the same loop device and mounted in the same place (same
device number and inodes, journal replayed). The cache index lives on another disk and keeps
everything it committed, as a home directory on another partition would.

Invariants: the service never receives a version that the user did not write, and the next
runs bring the folder and the service together again. Needs root and loop devices; skipped
elsewhere. Real program, reference service, keyring."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402

CLI = os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")
PATIENCE = 60  # seconds any wait may take before the test fails


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def loop_devices_usable():
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("losetup", "mkfs.ext4", "mount", "umount")):
        return False
    return run("losetup", "-f").returncode == 0


@unittest.skipUnless(loop_devices_usable(), "needs root and loop devices")
class PowerCut(support.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.image = os.path.join(self.home.path, "disk.img")
        with open(self.image, "wb") as f:
            f.truncate(128 * 1024 * 1024)
        self.assertEqual(run("mkfs.ext4", "-q", "-F", self.image).returncode, 0)
        attached = run("losetup", "-f", "--show", self.image)
        self.assertEqual(attached.returncode, 0, attached.stderr)
        self.device = attached.stdout.strip()
        self.addCleanup(self.detach)
        os.makedirs(self.home.folder)
        mounted = run("mount", self.device, self.home.folder)
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        r = self.cli("login", "--email", support.ACCOUNT["email"], "--folder", self.home.folder,
                     stdin=support.ACCOUNT["app_password"] + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        os.sync()  # what login made is on disk; the test's cuts are about the runs
        self.written = {}  # path -> every content the user or a colleague wrote there

    def detach(self):
        run("umount", self.home.folder)
        run("losetup", "-d", self.device)

    # -- helpers ------------------------------------------------------------------------------

    def cli(self, *args, stdin="", timeout=120):
        return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True,
                              env=self.home.env, timeout=timeout)

    def sync(self):
        r = self.cli("sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def put(self, path, data):
        self.service.put(path, data)
        self.written.setdefault(path, set()).add(data)

    def requests(self):
        status, body = self.service.call("GET", "/_control/requests")
        self.assertEqual(status, 200)
        return json.loads(body)

    def cut_power(self):
        """The disk as it is this instant, mounted again in the folder's place."""
        crash = self.image + ".crash"
        self.assertEqual(run("cp", "--sparse=always", self.image, crash).returncode, 0)
        self.assertEqual(run("umount", "-l", self.home.folder).returncode, 0)
        self.assertEqual(run("losetup", "-d", self.device).returncode, 0)
        os.replace(crash, self.image)
        deadline = time.monotonic() + PATIENCE
        while run("losetup", self.device, self.image).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the loop device never came free")
            time.sleep(0.05)
        mounted = run("mount", self.device, self.home.folder)
        self.assertEqual(mounted.returncode, 0, mounted.stderr)

    def wait_for_request(self, proc, method, count):
        deadline = time.monotonic() + PATIENCE
        while sum(1 for r in self.requests() if r["method"] == method and r["path"] == "/api/cloud/file") < count:
            self.assertIsNone(proc.poll(), "the run ended first: %r" % (proc.communicate(),))
            self.assertLess(time.monotonic(), deadline, "never saw %d %s requests" % (count, method))
            time.sleep(0.01)

    def cut_power_during(self, method, count):
        """Starts a run, cuts the power once the service has seen `count` file requests of
        `method` (the last one held by a delay), and kills the run, as the power cut would."""
        proc = subprocess.Popen([CLI, "sync"], env=self.home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for_request(proc, method, count)
        self.cut_power()
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=PATIENCE)
        self.service.clear_faults()

    def local_files(self):
        out = {}
        for base, _, files in os.walk(self.home.folder):
            for name in files:
                path = os.path.join(base, name)
                rel = os.path.relpath(path, self.home.folder)
                if rel.startswith(("company/", "user/")):
                    with open(path, "rb") as f:
                        out[rel] = f.read()
        return out

    def service_content(self):
        return {path: self.service.file(path) for path in json.loads(self.service.call("GET", "/_control/files")[1])}

    def expect_only_written_versions_and_convergence(self):
        for r in self.requests():
            if r["method"] == "PUT":
                self.fail("a run sent a file after the power cut: %r" % (r,))
        for path, content in self.service_content().items():
            self.assertIn(content, self.written.get(path, set()), "%s holds a version nobody wrote" % path)
        self.sync()
        self.sync()
        local = self.local_files()
        for path, content in self.service_content().items():
            self.assertEqual(local.get(path), content, path)

    # -- the cuts -----------------------------------------------------------------------------

    def test_cut_after_a_run_that_downloaded(self):
        for i in range(30):
            self.put("company/neu-%02d.txt" % i, ("neue Datei %d " % i).encode() * 100)
        self.sync()
        for i in range(10):
            self.put("company/neu-%02d.txt" % i, ("geändert %d " % i).encode() * 100)
        self.sync()
        self.cut_power()
        # What the run recorded is on the disk: nothing came back empty.
        for path, content in self.local_files().items():
            if path.startswith("company/neu-"):
                self.assertEqual(content, self.service.file(path), path)
        self.service.call("DELETE", "/_control/requests")
        self.expect_only_written_versions_and_convergence()

    def test_cut_in_the_middle_of_downloads(self):
        for i in range(30):
            self.put("company/neu-%02d.txt" % i, ("neue Datei %d " % i).encode() * 100)
        # The 20th download waits long enough for the cut to fall while the run is at it.
        self.service.fault({"method": "GET", "path_prefix": "/api/cloud/file", "logical_path": "company/neu-19.txt",
                            "delay_ms": 3000})
        self.cut_power_during("GET", 20)
        self.service.call("DELETE", "/_control/requests")
        self.expect_only_written_versions_and_convergence()

    def test_cut_in_the_middle_of_uploads(self):
        for i in range(20):
            path = "company/mein-%02d.txt" % i
            data = ("meine Datei %d " % i).encode() * 100
            with open(os.path.join(self.home.folder, path), "wb") as f:
                f.write(data)
            self.written.setdefault(path, set()).add(data)
        os.sync()  # the user's editor flushed what it saved
        self.service.fault({"method": "PUT", "path_prefix": "/api/cloud/file", "logical_path": "company/mein-12.txt",
                            "delay_ms": 3000})
        self.cut_power_during("PUT", 12)
        self.sync()
        for path, content in self.service_content().items():
            self.assertIn(content, self.written.get(path, set()), "%s holds a version nobody wrote" % path)
        self.sync()
        local = self.local_files()
        for path, content in self.service_content().items():
            self.assertEqual(local.get(path), content, path)
        self.assertEqual(set(self.service_content()), set(self.written))


if __name__ == "__main__":
    unittest.main()
