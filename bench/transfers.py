"""Workloads A to F: many small files down and up, a run with nothing changed (C), one big file down and up (D, E), and a few changed files among unchanged large ones (F)."""

from __future__ import annotations

import os
import shutil
import subprocess

from harness import BenchError, count_files, fmt_bytes, log, small_logical


class TransferWorkloads:
    def workload_a_c(self) -> None:
        s = self.sizes
        log(f"== A: first sync down of {s.small_count:,} files of {fmt_bytes(s.small_size)}")
        cid, email, token = self.new_account()
        src = os.path.join(self.work, "a-src")
        logicals = [small_logical(i) for i in range(s.small_count)]
        for i, logical in enumerate(logicals):
            self.filler.write(os.path.join(src, logical), s.small_size, f"A {i}")
        self.seed(cid, [(lg, os.path.join(src, lg)) for lg in logicals])
        # The peer reads the very same bytes from its WebDAV root.
        for logical in logicals:
            target = os.path.join(self.dav_root, "a", logical)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.link(os.path.join(src, logical), target)
        total = self.warmup + self.runs

        def product(r: int) -> float:
            home = self.fresh_home(f"a-{r}")
            folder = os.path.join(self.work, f"a-folder-{r}")
            self.login(home, email, folder)
            seconds, _, _ = self.sync(home, label="A")
            got = count_files(os.path.join(folder, "company"))
            if got != s.small_count:
                raise BenchError(f"A: {got} files arrived, not {s.small_count}")
            if r == total - 1:
                self.a_keep = (home, folder)  # C goes on from here
            else:
                shutil.rmtree(folder)
                shutil.rmtree(home)
            return seconds

        def curl_get(r: int) -> float:
            dest = os.path.join(self.work, "a-curl")
            shutil.rmtree(dest, ignore_errors=True)
            seconds = self.curl_get(cid, token, logicals, dest)
            got = count_files(dest)
            shutil.rmtree(dest)
            if got != s.small_count:
                raise BenchError(f"A floor: curl fetched {got} files, not {s.small_count}")
            return seconds

        def rclone(r: int) -> float:
            dest = os.path.join(self.work, "a-rclone")
            shutil.rmtree(dest, ignore_errors=True)
            seconds = self.rclone(self.dav("a"), dest)
            got = count_files(dest)
            shutil.rmtree(dest)
            if got != s.small_count:
                raise BenchError(f"A peer: rclone fetched {got} files, not {s.small_count}")
            return seconds

        self.rounds("A", {
            "product": product,
            "curl_get": curl_get,
            "rclone": rclone,
            # Not floors: what the same rows cost under the index's former scheme (a
            # transaction per statement), its present one (batches) and WAL, same disk.
            "sqlite": lambda r: self.sqlite_upserts(s.small_count),
            "sqlite_wal_normal": lambda r: self.sqlite_upserts(s.small_count, "--journal", "wal",
                                                               "--synchronous", "normal"),
            "sqlite_tx_per_256": lambda r: self.sqlite_upserts(s.small_count, "--batch", "256"),
        }, paced=("rclone",))
        shutil.rmtree(os.path.join(self.dav_root, "a"))
        if self.args.profile:
            def fresh_a(tag: str) -> str:
                home = self.fresh_home(f"a-profile-{tag}")
                folder = os.path.join(self.work, f"a-profile-{tag}")
                self.login(home, email, folder)
                return home
            self.profile("A", fresh_a)
            dest = os.path.join(self.work, "a-curl-profile")
            self.profile_floor("A-curl_get", lambda out: [
                "strace", "-f", "-c", "-w", "-o", out, "curl",
                *self.curl_args(token, self.curl_get_lines(cid, logicals, dest), "get")])
            shutil.rmtree(dest)

        log(f"== C: no-change run over the {s.small_count:,} files")
        assert self.a_keep is not None
        home, folder = self.a_keep

        def no_change(r: int) -> float:
            seconds, summary, _ = self.sync(home, label="C")
            if not summary.startswith("OK – 0 "):
                raise BenchError(f"C: the run changed something: {summary}")
            return seconds

        self.rounds("C", {
            "product": no_change,
            "sha1sum": lambda r: self.sha1sum_tree(folder),
        })
        if self.args.profile:
            self.profile("C", lambda tag: home)
        # Tracing costs time, so it is a run of its own and never one of the timed ones.
        trace = os.path.join(self.work, "c.strace")
        proc = subprocess.run(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", trace,
                               self.bin, "sync"], env=self.env_for(home), capture_output=True,
                              timeout=self.timeout)
        if proc.returncode != 0:
            raise BenchError(f"C under strace: {proc.stderr[-500:]!r}")
        calls = 0
        for line in self.tail(trace, 100000).splitlines():
            parts = line.split()
            if parts and parts[-1] in ("fsync", "fdatasync") and len(parts) >= 5:
                calls += int(parts[3])
        self.facts["c_fsync_calls"] = calls
        self.checks.append(("C: fsync/fdatasync calls in a no-change run", str(calls), "0", calls == 0))
        shutil.rmtree(folder)
        shutil.rmtree(home)
        shutil.rmtree(src)

    def workload_b(self) -> None:
        s = self.sizes
        log(f"== B: first sync up of {s.small_count:,} files of {fmt_bytes(s.small_size)}")
        folder = os.path.join(self.work, "b-folder")
        logicals = [small_logical(i) for i in range(s.small_count)]
        for i, logical in enumerate(logicals):
            self.filler.write(os.path.join(folder, logical), s.small_size, f"B {i}")
        files = [(lg, os.path.join(folder, lg)) for lg in logicals]

        def product(r: int) -> float:
            cid, email, _ = self.new_account()
            home = self.fresh_home(f"b-{r}")
            self.login(home, email, folder)
            seconds, _, _ = self.sync(home, label="B")
            if self.revision(cid) != s.small_count:
                raise BenchError(f"B: the service holds {self.revision(cid)} changes, "
                                 f"not {s.small_count}")
            shutil.rmtree(home)
            return seconds

        def curl_put(r: int) -> float:
            cid, _, token = self.new_account()
            seconds = self.curl_put(cid, token, files)
            if self.revision(cid) != s.small_count:
                raise BenchError(f"B floor: curl stored {self.revision(cid)} files")
            return seconds

        def rclone(r: int) -> float:
            seconds = self.rclone(os.path.join(folder, "company"), self.dav(f"b-{r}/company"))
            got = count_files(os.path.join(self.dav_root, f"b-{r}"))
            shutil.rmtree(os.path.join(self.dav_root, f"b-{r}"))
            if got != s.small_count:
                raise BenchError(f"B peer: rclone stored {got} files")
            return seconds

        self.rounds("B", {
            "product": product,
            "curl_put": curl_put,
            "rclone": rclone,
        }, paced=("rclone",))
        if self.args.profile:
            def fresh_b(tag: str) -> str:
                _, email, _ = self.new_account()
                home = self.fresh_home(f"b-profile-{tag}")
                self.login(home, email, folder)
                return home
            self.profile("B", fresh_b)
            cid, _, token = self.new_account()
            lines = []
            for logical, src in files:
                lines += [f'url = "{self.file_url(cid, logical)}"', f'upload-file = "{src}"',
                          'output = "/dev/null"']
            self.profile_floor("B-curl_put", lambda out: [
                "strace", "-f", "-c", "-w", "-o", out, "curl", *self.curl_args(token, lines, "put")])
        shutil.rmtree(folder)

    def make_big(self) -> str:
        big = os.path.join(self.work, "big.bin")
        if not os.path.exists(big):
            self.filler.write(big, self.sizes.big_size, "big")
        return big

    def workload_d(self) -> None:
        s = self.sizes
        log(f"== D: one file of {fmt_bytes(s.big_size)} down")
        big = self.make_big()
        cid, email, token = self.new_account()
        self.seed(cid, [("company/big.bin", big)])
        os.makedirs(os.path.join(self.dav_root, "d"))
        os.link(big, os.path.join(self.dav_root, "d", "big.bin"))
        rss: list[int] = []

        def product(r: int) -> float:
            home = self.fresh_home(f"d-{r}")
            folder = os.path.join(self.work, "d-folder")
            self.login(home, email, folder)
            seconds, _, peak = self.sync(home, label="D")
            rss.append(peak)
            size = os.path.getsize(os.path.join(folder, "company", "big.bin"))
            shutil.rmtree(folder)
            shutil.rmtree(home)
            if size != s.big_size:
                raise BenchError(f"D: {size} bytes arrived")
            return seconds

        def rclone(r: int) -> float:
            dest = os.path.join(self.work, "d-rclone")
            seconds = self.rclone(self.dav("d"), dest)
            size = os.path.getsize(os.path.join(dest, "big.bin"))
            shutil.rmtree(dest)
            if size != s.big_size:
                raise BenchError(f"D peer: {size} bytes arrived")
            return seconds

        def curl_get(r: int) -> float:
            dest = os.path.join(self.work, "d-curl")
            seconds = self.curl_get(cid, token, ["company/big.bin"], dest)
            shutil.rmtree(dest)
            return seconds

        self.rounds("D", {"product": product, "rclone": rclone, "curl_get": curl_get})
        self.facts["d_peak_rss_kib"] = max(rss)
        if self.args.profile:
            def fresh_d(tag: str) -> str:
                home = self.fresh_home(f"d-profile-{tag}")
                self.login(home, email, os.path.join(self.work, f"d-profile-{tag}"))
                return home
            self.profile("D", fresh_d)
        shutil.rmtree(os.path.join(self.dav_root, "d"))
        self.control("DELETE", f"/_control/file?customer_id={cid}&path=company/big.bin&feed=0")

    def workload_e(self) -> None:
        s = self.sizes
        log(f"== E: one file of {fmt_bytes(s.big_size)} up")
        big = self.make_big()
        folder = os.path.join(self.work, "e-folder")
        os.makedirs(os.path.join(folder, "company"))
        os.link(big, os.path.join(folder, "company", "big.bin"))
        rss: list[int] = []

        def product(r: int) -> float:
            cid, email, _ = self.new_account()
            home = self.fresh_home(f"e-{r}")
            self.login(home, email, folder)
            seconds, _, peak = self.sync(home, label="E")
            rss.append(peak)
            stored = self.control("GET", f"/_control/files?customer_id={cid}")
            self.control("DELETE", f"/_control/file?customer_id={cid}&path=company/big.bin&feed=0")
            shutil.rmtree(home)
            if stored.get("company/big.bin", {}).get("size") != s.big_size:
                raise BenchError(f"E: the service holds {stored}")
            return seconds

        def rclone(r: int) -> float:
            seconds = self.rclone(os.path.join(folder, "company"), self.dav(f"e-{r}"))
            size = os.path.getsize(os.path.join(self.dav_root, f"e-{r}", "big.bin"))
            shutil.rmtree(os.path.join(self.dav_root, f"e-{r}"))
            if size != s.big_size:
                raise BenchError(f"E peer: {size} bytes stored")
            return seconds

        def openssl(r: int) -> float:
            seconds, _ = self.timed(["openssl", "sha1", big])
            return seconds

        self.rounds("E", {"product": product, "rclone": rclone, "openssl_sha1": openssl})
        self.facts["e_peak_rss_kib"] = max(rss)
        if self.args.profile:
            def fresh_e(tag: str) -> str:
                _, email, _ = self.new_account()
                home = self.fresh_home(f"e-profile-{tag}")
                self.login(home, email, folder)
                return home
            self.profile("E", fresh_e)
        shutil.rmtree(folder)
        os.unlink(big)

    def workload_f(self) -> None:
        s = self.sizes
        total = s.f_changed * s.f_changed_size + s.f_unchanged * s.f_unchanged_size
        log(f"== F: {fmt_bytes(s.f_changed * s.f_changed_size)} changed out of {fmt_bytes(total)}")
        folder = os.path.join(self.work, "f-folder")
        changed = [f"company/small/d{i // 100:02d}/f{i:05d}.bin" for i in range(s.f_changed)]
        for i in range(s.f_unchanged):
            self.filler.write(os.path.join(folder, f"company/large/g{i:04d}.bin"), s.f_unchanged_size,
                              f"F large {i}")
        for i, logical in enumerate(changed):
            self.filler.write(os.path.join(folder, logical), s.f_changed_size, f"F small {i} 0")
        cid, email, _ = self.new_account()
        home = self.fresh_home("f")
        self.login(home, email, folder)
        log("  first sync up of the whole tree (not measured)")
        self.sync(home, label="F setup")
        floor_cid, floor_token = self.new_account()[::2]
        echo: list[float] = []

        def product(r: int) -> float:
            # The previous round's uploads come back through the feed; taking them in a run
            # of their own keeps this round's figure to the change itself.
            seconds, _, _ = self.sync(home, label="F settle")
            if r >= self.warmup:
                echo.append(seconds)
            for i, logical in enumerate(changed):
                self.filler.write(os.path.join(folder, logical), s.f_changed_size, f"F small {i} {r + 1}")
            before = self.revision(cid)
            seconds, _, _ = self.sync(home, label="F")
            if self.revision(cid) - before != s.f_changed:
                raise BenchError(f"F: {self.revision(cid) - before} uploads, not {s.f_changed}")
            return seconds

        self.rounds("F", {
            "product": product,
            "sha1sum": lambda r: self.sha1sum_tree(folder),
            "curl_put": lambda r: self.curl_put(floor_cid, floor_token,
                                                [(lg, os.path.join(folder, lg)) for lg in changed]),
        })
        if echo:
            self.series[("F", "settle_run")] = echo
        shutil.rmtree(folder)
        shutil.rmtree(home)
