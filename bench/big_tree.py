"""Workloads H, I and J on the big tree (100,000 files by default): a run with nothing changed and a run with one file changed, each beside `git status`, and the change feed read alone plus first syncs of growing size."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from typing import Callable

from harness import BenchError, MIB, RAW_FEED_CAP, count_files, fmt_bytes, log, small_logical

# The engine's settle time (2 s) and a margin: a file older than that goes up without a wait.
SETTLED_AFTER = 2.2


class BigTreeWorkloads:
    def big_tree(self) -> dict[str, object]:
        """The big tree's files on disk and an account on the service holding them, each with
        its feed entry; made once, shared by H, I and J, never timed."""
        if self.big is not None:
            return self.big
        s = self.sizes
        n = s.big_count
        src = os.path.join(self.work, "big-src")
        logicals = [small_logical(i) for i in range(n)]
        begun = time.monotonic()
        for i, logical in enumerate(logicals):
            self.filler.write(os.path.join(src, logical), s.small_size, f"big {i}")
        log(f"  wrote {n:,} files of {fmt_bytes(s.small_size)} in {time.monotonic() - begun:.0f} s")
        cid, email, token = self.new_account()
        begun = time.monotonic()
        self.seed(cid, [(lg, os.path.join(src, lg)) for lg in logicals])
        log(f"  the service took them in {time.monotonic() - begun:.0f} s")
        self.big = {"src": src, "logicals": logicals, "cid": cid, "email": email, "token": token}
        return self.big

    def git(self, git_dir: str, folder: str, *args: str) -> list[str]:
        return ["git", f"--git-dir={git_dir}", f"--work-tree={folder}", *args]

    def git_env(self) -> dict[str, str]:
        env = dict(os.environ)
        # Git's defaults, untouched by whatever configuration the machine has.
        env.update({"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
                    "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@orbitfolio.test",
                    "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@orbitfolio.test"})
        return env

    def workload_h_i(self, selected: str) -> None:
        s = self.sizes
        n = s.big_count
        tree_bytes = n * s.small_size
        log(f"== H/I: the big tree, {n:,} files of {fmt_bytes(s.small_size)}")
        big = self.big_tree()
        home = self.fresh_home("h")
        folder = os.path.join(self.work, "h-folder")
        self.login(home, str(big["email"]), folder)
        pace: list[tuple[float, int]] = []
        first = self.sync_measured(home, label="H first sync", samples=pace)
        got = count_files(os.path.join(folder, "company"))
        if got != n:
            raise BenchError(f"H: {got} files arrived, not {n}")
        self.facts["h_first_sync"] = {"seconds": round(first.seconds, 3), **first.detail()}
        # Bytes written per second in each tenth of the run: a pace that falls as the tree and
        # the index grow shows a cost per file that grows with them.
        tenths = []
        for k in range(1, 11):
            part = [p for p in pace if (k - 1) * first.seconds / 10 <= p[0] < k * first.seconds / 10]
            if len(part) >= 2:
                tenths.append(round((part[-1][1] - part[0][1]) / (part[-1][0] - part[0][0]) / MIB, 2))
        self.facts["h_first_sync"]["write_mib_s_by_tenth"] = tenths
        log(f"  first sync down (not measured): {first.seconds:.3f} s, peak RSS "
            f"{first.maxrss_kib / 1024:.1f} MiB; MiB written per second in each tenth: {tenths}")
        # The first run after a first sync reads once more the files it wrote within the last
        # second before their stamps were taken (racy stamps); the second shows what every later
        # run does. The pause lets the last files written age past that second, as the loop's
        # 30 seconds between runs would (a tiny tree is written in less than a second).
        time.sleep(1.2)
        for k in range(2):
            m = self.sync_measured(home, label="H settle")
            log(f"  settle run {k + 1} (not measured): {m.seconds:.3f} s, rchar {m.rchar:,}")
        git_dir = os.path.join(self.work, "h.git")
        genv = self.git_env()
        begun = time.monotonic()
        for args in (("init", "-q"), ("add", "-A"), ("commit", "-q", "-m", "the tree")):
            subprocess.run(self.git(git_dir, folder, *args), cwd=folder, env=genv, check=True,
                           stdout=subprocess.DEVNULL, timeout=self.timeout)
        status = self.git(git_dir, folder, "status", "--porcelain")
        for _ in range(2):  # git's index refreshed and written back, as after any status
            left = subprocess.run(status, cwd=folder, env=genv, check=True, capture_output=True,
                                  text=True, timeout=self.timeout).stdout
        if left.strip():
            raise BenchError(f"H: git status of the synced tree is not clean: {left[:300]}")
        log(f"  git repository of the same tree made in {time.monotonic() - begun:.0f} s")

        def git_status(w: str, r: int) -> float:
            return self.keep(w, "git_status", self.measured(status, cwd=folder, env=genv), r)

        if "H" in selected:
            log(f"== H: no-change run over {n:,} files")

            def no_change(r: int) -> float:
                m = self.sync_measured(home, label="H")
                if not m.stdout.startswith("OK – 0 "):
                    raise BenchError(f"H: the run changed something: {m.stdout.strip()}")
                return self.keep("H", "product", m, r)

            def verify(r: int) -> float:
                m = self.sync_measured(home, label="H --verify", verify=True)
                if not m.stdout.startswith("OK – 0 "):
                    raise BenchError(f"H --verify: the run changed something: {m.stdout.strip()}")
                return self.keep("H", "verify", m, r)

            self.rounds("H", {"product": no_change, "git_status": lambda r: git_status("H", r),
                              "verify": verify})
            if self.args.profile:
                self.profile("H", lambda tag: home)
            read = self.content_read(home, folder)
            self.facts["h_content_read"] = read
            self.facts["tree_bytes"] = tree_bytes
            log(f"  content read by a no-change run (strace): {read['bytes']:,} bytes from "
                f"{read['files']:,} files")

        if "I" in selected:
            log(f"== I: one file changed among {n:,}")
            logicals: list[str] = big["logicals"]  # type: ignore[assignment]
            cid = int(big["cid"])  # type: ignore[arg-type]
            settle: list[float] = []

            def change_one(r: int) -> str:
                logical = logicals[(r * 7919 + 17) % n]
                self.filler.write(os.path.join(folder, logical), s.small_size, f"I {r} {time.time()}")
                return logical

            def one_changed(r: int) -> float:
                # The previous round's upload comes back through the feed (one conditional GET,
                # answered 304) and its racy stamp makes the next run read it once more: both
                # belong to an untimed run of their own, so this round's figure is the change.
                # The pause lets that file age past the racy second first, as the loop's 30
                # seconds would.
                time.sleep(1.2)
                m = self.sync_measured(home, label="I settle")
                if r >= self.warmup:
                    settle.append(m.seconds)
                change_one(r)
                # A run leaves a file written within the last 2 s (the engine's settle time) for
                # later and waits for it; the watcher and the cycle start a run only after that
                # time anyway. Timed from a change that has settled, I measures the walk and the
                # upload, not that wait.
                time.sleep(SETTLED_AFTER)
                before = self.revision(cid)
                m = self.sync_measured(home, label="I")
                if self.revision(cid) - before != 1:
                    raise BenchError(f"I: {self.revision(cid) - before} uploads, not 1")
                return self.keep("I", "product", m, r)

            self.rounds("I", {"product": one_changed, "git_status": lambda r: git_status("I", r)})
            if settle:
                self.series[("I", "settle_run")] = settle
            time.sleep(1.2)
            self.sync_measured(home, label="I settle")
            logical = change_one(self.warmup + self.runs)
            read = self.content_read(home, folder)
            self.facts["i_content_read"] = read
            self.facts["tree_bytes"] = tree_bytes
            log(f"  content read by a run uploading one changed file (strace): {read['bytes']:,} "
                f"bytes from {read['files']:,} files")
            stored = self.control("GET", f"/_control/files?customer_id={cid}").get(logical, {})
            if stored.get("size") != s.small_size:
                raise BenchError(f"I under strace: the service holds {stored} for {logical}")
        shutil.rmtree(folder)
        shutil.rmtree(home)
        shutil.rmtree(git_dir)

    def workload_j(self) -> None:
        s = self.sizes
        n = s.big_count
        big = self.big_tree()
        self.feed_alone(n)
        sizes = sorted({max(1, n // 100), max(1, n // 10), n})
        log(f"== J: first syncs down of {', '.join(f'{k:,}' for k in sizes)} files")
        logicals: list[str] = big["logicals"]  # type: ignore[assignment]
        src = str(big["src"])
        accounts = {n: str(big["email"])}
        for k in sizes:
            if k != n:
                cid, email, _ = self.new_account()
                self.seed(cid, [(lg, os.path.join(src, lg)) for lg in logicals[:k]])
                accounts[k] = email

        def first_sync(k: int) -> Callable[[int], float]:
            def run(r: int) -> float:
                home = self.fresh_home(f"j-{k}")
                folder = os.path.join(self.work, f"j-folder-{k}")
                shutil.rmtree(folder, ignore_errors=True)
                self.login(home, accounts[k], folder)
                m = self.sync_measured(home, label=f"J {k}")
                got = count_files(os.path.join(folder, "company"))
                shutil.rmtree(folder)
                shutil.rmtree(home)
                if got != k:
                    raise BenchError(f"J: {got} files arrived, not {k}")
                return self.keep("J", f"first_sync_{k}", m, r)
            return run

        self.rounds("J", {f"first_sync_{k}": first_sync(k) for k in sizes})
        self.facts["j_sizes"] = sizes

    def feed_alone(self, n: int) -> None:
        """A feed of n directory entries, all naming directories the folder already has, so
        the run reads the feed and applies each entry without a single request or write: what
        is left is reading the feed (twice: checked, then applied) and the run's fixed costs,
        which the same run with an empty feed shows on its own."""
        dirs = min(1000, n)
        entries = [{"scope": "company", "user_id": None, "relative_path": f"j/d{i % dirs:03d}",
                    "is_dir": True, "etag": None, "size": None, "revision": i + 1, "deleted_at": None}
                   for i in range(n)]
        body = json.dumps({"changes": entries, "current_revision": n}, separators=(",", ":")).encode()
        empty = json.dumps({"changes": [], "current_revision": n}).encode()
        if len(body) > RAW_FEED_CAP:
            log(f"  J: a feed of {n:,} entries is {len(body):,} bytes, more than the service's "
                f"raw feed takes ({RAW_FEED_CAP:,}); the feed is not measured")
            self.facts["j_feed_skipped"] = f"{len(body):,} bytes > {RAW_FEED_CAP:,}"
            return
        log(f"== J: reading a feed of {n:,} entries ({len(body):,} bytes)")
        path = os.path.join(self.work, "j-feed.json")
        with open(path, "wb") as f:
            f.write(body)
        cid, email, _ = self.new_account()
        home = self.fresh_home("j-feed")
        folder = os.path.join(self.work, "j-feed-folder")
        self.login(home, email, folder)
        feed_route = f"/_control/feed_raw?customer_id={cid}"
        self.control("POST", feed_route, body)
        self.sync_measured(home, label="J feed setup")  # makes the directories
        if len(os.listdir(os.path.join(folder, "company", "j"))) != dirs:
            raise BenchError("J: the feed's directories were not made")

        def full(r: int) -> float:
            self.control("POST", feed_route, body)
            m = self.sync_measured(home, label="J feed")
            if not m.stdout.startswith(f"OK – {n} "):
                raise BenchError(f"J: the run did not take the whole feed: {m.stdout.strip()}")
            return self.keep("J", "feed", m, r)

        def none(r: int) -> float:
            self.control("POST", feed_route, empty)
            return self.keep("J", "feed_empty", self.sync_measured(home, label="J empty feed"), r)

        def python_json(r: int) -> float:
            cmd = ["python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", path]
            return self.keep("J", "python_json", self.measured(cmd), r)

        self.rounds("J", {"feed": full, "feed_empty": none, "python_json": python_json})
        if self.args.profile:
            self.control("POST", feed_route, body)
            self.profile("J-feed", lambda tag: home)
        self.facts["j_feed_entries"] = n
        self.facts["j_feed_bytes"] = len(body)
        shutil.rmtree(folder)
        shutil.rmtree(home)
        os.unlink(path)
