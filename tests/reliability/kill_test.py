"""orbitfolio-sync killed with SIGKILL in the middle of a run, at chosen moments (while it waits
for the feed, a download, an upload, the download after a refused upload) and at arbitrary
ones. Whatever the moment: no file is truncated or lost, config.json and the cache index still
open, and the next run converges with the service. Real program, reference service, keyring."""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402

CLI = os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")
PARTIAL_PREFIX = ".orbitfolio-download-"
# The folder marker is written beside itself and renamed; a kill in between leaves this behind.
MARKER_TEMPORARY = ".orbitfolio-folder.tmp-"


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class KilledMidRun(support.ServiceTestCase):
    def setUp(self):
        super().setUp()
        # path -> every content that path may legitimately hold at any moment
        self.allowed = {}
        r = self.cli("login", "--email", support.ACCOUNT["email"], "--folder", self.home.folder,
                     stdin=support.ACCOUNT["app_password"] + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        self.service.clear_faults()

    # -- helpers ------------------------------------------------------------------------------

    def cli(self, *args, stdin="", timeout=120):
        return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True,
                              env=self.home.env, timeout=timeout)

    def local(self, rel):
        return os.path.join(self.home.folder, rel)

    def write_local(self, rel, data):
        os.makedirs(os.path.dirname(self.local(rel)), exist_ok=True)
        with open(self.local(rel), "wb") as f:
            f.write(data)
        self.allow(rel, data)

    def put(self, path, data, feed=True):
        self.service.put(path, data, feed=feed)
        self.allow(path, data)

    def allow(self, rel, data):
        self.allowed.setdefault(rel, set()).add(data)

    def requests(self):
        status, body = self.service.call("GET", "/_control/requests")
        self.assertEqual(status, 200)
        return json.loads(body)

    def start_sync(self):
        return subprocess.Popen([CLI, "sync"], env=self.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def kill_when(self, proc, seen, what, count=1):
        """SIGKILLs the run once `count` service requests satisfy `seen` (requests are recorded
        on arrival, so the program is then waiting for the last one's answer)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if sum(1 for r in self.requests() if seen(r)) >= count:
                break
            if proc.poll() is not None:
                self.fail("the run ended before %s: %r" % (what, proc.communicate()))
            time.sleep(0.01)
        else:
            proc.kill()
            self.fail("never saw " + what)
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGKILL)

    def files_below(self, root):
        out = {}
        for base, dirs, files in os.walk(root):
            for name in files:
                path = os.path.join(base, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = f.read()
        return out

    def expect_nothing_truncated_or_lost(self):
        """Right after the kill: every file holds one whole version it may hold, every local
        edit is still somewhere, and the program's own files still open."""
        here = self.files_below(self.home.folder)
        for rel, data in here.items():
            name = os.path.basename(rel)
            if name.startswith(PARTIAL_PREFIX) or rel in ("README.txt", ".orbitfolio-folder"):
                continue
            if rel.startswith(MARKER_TEMPORARY):
                continue  # killed while writing the marker: the next write removes it
            if ".conflict-" in name:
                stem, ext = name.split(".conflict-", 1)
                original = os.path.join(os.path.dirname(rel), stem + "." + ext.split(".", 1)[1])
                self.assertIn(data, self.allowed.get(original, set()), "conflict copy " + rel)
                continue
            self.assertIn(rel, self.allowed, "a file nobody wrote: " + rel)
            self.assertIn(data, self.allowed[rel], "truncated or mixed: " + rel)
        for rel, data in self.mine.items():
            self.assertIn(data, here.values(), "local edit lost: " + rel)
        with open(os.path.join(self.home.path, ".config/orbitfolio-cloud-sync/config.json")) as f:
            self.assertTrue(json.load(f)["customer_id"])
        db = os.path.join(self.home.path, ".config/orbitfolio-cloud-sync/cache_index.db")
        if os.path.exists(db):
            # Opened for writing, as the next run opens it: a transaction the kill cut short
            # leaves a hot journal that only a writer can roll back.
            con = sqlite3.connect(db)
            try:
                self.assertEqual(con.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                con.execute("SELECT relative_path, etag FROM entries").fetchall()
            finally:
                con.close()

    def expect_converges(self):
        self.service.clear_faults()
        for _ in range(2):  # the second brings back the feed entries of the first one's uploads
            r = self.cli("sync")
            self.assertEqual(r.returncode, 0, r.stderr)
        status, body = self.service.call("GET", "/_control/files")
        remote = {path: meta["etag"] for path, meta in json.loads(body).items()}
        here = {rel: sha1(data) for rel, data in self.files_below(self.home.folder).items()
                if rel.startswith(("company/", "user/"))}
        self.assertEqual(here, remote)
        leftovers = [rel for rel in self.files_below(self.home.folder)
                     if os.path.basename(rel).startswith(PARTIAL_PREFIX) or rel.startswith(MARKER_TEMPORARY)]
        self.assertEqual(leftovers, [])
        for rel, data in self.mine.items():
            self.assertIn(sha1(data), remote.values(), "local edit never reached the service: " + rel)

    def arrange(self):
        """A synced folder, then changes on both sides: new and changed files on the service,
        a new and an edited file here, and one file changed on both sides."""
        self.put("company/stabil.txt", b"stabil")
        self.put("company/wechsel.txt", b"alt")
        self.put("company/beide.txt", b"basis")
        self.put("user/7/privat.txt", b"privat")
        r = self.cli("sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.put("company/wechsel.txt", b"neu " * 5000)
        self.put("company/gross.bin", os.urandom(3 << 20))
        for i in range(6):
            self.put("company/viele/%d.txt" % i, b"datei %d" % i)
        self.put("company/beide.txt", b"von dort")
        self.mine = {"company/beide.txt": b"von hier", "user/7/lokal.txt": b"lokal " * 3000}
        for rel, data in self.mine.items():
            self.write_local(rel, data)
        self.service.call("DELETE", "/_control/requests")

    # -- kills at chosen moments ----------------------------------------------------------------

    def test_kill_while_waiting_for_the_feed(self):
        self.arrange()
        self.service.fault({"path_prefix": "/api/cloud/changes", "delay_ms": 5000})
        proc = self.start_sync()
        self.kill_when(proc, lambda r: r["path"] == "/api/cloud/changes", "the feed request")
        self.expect_nothing_truncated_or_lost()
        self.expect_converges()

    def test_kill_while_waiting_for_a_download(self):
        self.arrange()
        self.service.fault({"method": "GET", "logical_path": "company/gross.bin", "delay_ms": 5000})
        proc = self.start_sync()
        self.kill_when(proc, lambda r: r["method"] == "GET" and "gross.bin" in r["query"], "the download")
        self.expect_nothing_truncated_or_lost()
        self.expect_converges()

    def test_kill_while_waiting_for_an_upload(self):
        self.arrange()
        self.service.fault({"method": "PUT", "delay_ms": 5000, "count": -1})
        proc = self.start_sync()
        self.kill_when(proc, lambda r: r["method"] == "PUT", "an upload")
        self.expect_nothing_truncated_or_lost()
        self.expect_converges()

    def test_kill_while_fetching_theirs_after_ours_was_refused(self):
        self.put("company/doc.txt", b"v1")
        self.assertEqual(self.cli("sync").returncode, 0)
        self.put("company/doc.txt", b"theirs", feed=False)
        self.mine = {"company/doc.txt": b"mine"}
        self.write_local("company/doc.txt", b"mine")
        self.service.call("DELETE", "/_control/requests")
        self.service.fault({"method": "GET", "logical_path": "company/doc.txt", "delay_ms": 5000})
        proc = self.start_sync()
        self.kill_when(proc, lambda r: r["method"] == "GET" and "doc.txt" in r["query"], "the download of theirs")
        self.expect_nothing_truncated_or_lost()
        self.expect_converges()
        with open(self.local("company/doc.txt"), "rb") as f:
            self.assertEqual(f.read(), b"theirs")

    def test_kill_before_the_index_batch_is_written(self):
        """Index rows reach the disk in batches: a kill loses the rows of uploads that the
        service already holds. The next runs must neither upload those files again nor keep
        conflict copies of them, and a newer version that a colleague saved meanwhile over one
        of them must survive on the service."""
        self.assertEqual(self.cli("sync").returncode, 0)
        names = ["company/neu/%02d.txt" % i for i in range(30)]
        self.mine = {}
        for i, rel in enumerate(names):
            self.mine[rel] = b"neu %d " % i * 100
            self.write_local(rel, self.mine[rel])
        self.service.call("DELETE", "/_control/requests")
        self.service.fault({"method": "PUT", "delay_ms": 60, "count": -1})
        proc = self.start_sync()
        self.kill_when(proc, lambda r: r["method"] == "PUT", "the 13th upload", count=13)
        # The upload the kill caught may still be inside the service's delay, to be stored
        # after the listing below: count only once the service has finished every request.
        self.service.wait_until_quiet()
        self.expect_nothing_truncated_or_lost()
        self.service.clear_faults()

        status, body = self.service.call("GET", "/_control/files")
        uploaded = [rel for rel in names if rel in json.loads(body)]
        self.assertGreaterEqual(len(uploaded), 5)
        # The colleague saves over a file that went up before the kill; which files those are
        # depends on the order the walk lists them in, which the file system decides.
        theirs = uploaded[0]
        self.put(theirs, b"von der Kollegin", feed=False)
        del self.mine[theirs]
        revision_before = json.loads(self.service.call("GET", "/_control/revision")[1])["current_revision"]

        self.expect_converges()
        with open(self.local(theirs), "rb") as f:
            self.assertEqual(f.read(), b"von der Kollegin")
        copies = [rel for rel in self.files_below(self.home.folder) if ".conflict-" in rel]
        self.assertEqual(len(copies), 1, copies)
        self.assertTrue(copies[0].startswith(theirs[:-len(".txt")] + ".conflict-"), copies)
        # The files not yet up, and the copy that keeps ours: nothing else went up again.
        revision_after = json.loads(self.service.call("GET", "/_control/revision")[1])["current_revision"]
        want = len(names) - len(uploaded) + 1
        self.assertEqual(revision_after - revision_before, want,
                         "uploads after the kill (the %d files the service did not hold yet, and the "
                         "copy of %s): more means files the service already held went up again, "
                         "fewer that something never went up" % (want - 1, theirs))

    # -- kills at arbitrary moments -------------------------------------------------------------

    @unittest.skipUnless(os.environ.get("ORBITFOLIO_KILL_AFTER_SWAP"), "needs the kill_after_swap library")
    def test_kill_right_after_the_swap_that_displaces_an_edit(self):
        """Killed the instant the service's version has taken the place of a local edit: the
        edit must already have a name of its own. Under the temporary name it would be taken
        for the program's leftover by the next run and removed."""
        self.put("company/beide.txt", b"basis")
        r = self.cli("sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.put("company/beide.txt", b"von dort")
        self.mine = {"company/beide.txt": b"von hier"}
        self.write_local("company/beide.txt", b"von hier")
        env = dict(self.home.env, LD_PRELOAD=os.environ["ORBITFOLIO_KILL_AFTER_SWAP"])
        # Under AddressSanitizer the preloaded library comes before the sanitizer's runtime.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        killed = subprocess.run([CLI, "sync"], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        self.service.wait_until_quiet()
        self.expect_nothing_truncated_or_lost()
        self.expect_converges()

    def test_kill_at_arbitrary_moments_then_recover(self):
        """Many small steps, each slowed a little, and a kill at a different moment each time:
        between a rename and its index row, in the middle of writing a large body, between
        the passes. Each round starts from the state the previous kill left."""
        self.arrange()
        self.service.fault({"path_prefix": "/api/cloud/file", "delay_ms": 40, "count": -1})
        for delay in (0.15, 0.3, 0.45, 0.6, 0.8, 1.0, 1.3):
            with self.subTest(kill_after=delay):
                proc = self.start_sync()
                time.sleep(delay)
                proc.send_signal(signal.SIGKILL)
                proc.communicate(timeout=30)
                self.expect_nothing_truncated_or_lost()
        self.expect_converges()
        with open(self.local("company/beide.txt"), "rb") as f:
            self.assertEqual(f.read(), b"von dort")


if __name__ == "__main__":
    unittest.main()
