"""Workloads K, L and W: the daemon with its folder watcher on the big tree. K times a save (a
4 KiB file written and closed) until the service holds it; L watches the daemon idle: CPU
seconds, directory listings and bytes of the folder's files read after the start-up walk, and
the inotify watches it holds. W lets the daemon make the first sync itself, with its watcher,
and counts the bytes of the folder's files that the runs after it read: its next cycle, and a
full walk as its next start-up would make."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time

from harness import BenchError, count_files, log

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The kernel's cost of one inotify watch on 64-bit (struct inotify_inode_mark and its fsnotify
# bookkeeping), as fs/notify/inotify counts it against the user's limit.
WATCH_BYTES = 1080


def cpu_seconds(pid: int) -> float:
    """User + system time of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def inotify_watches(pid: int) -> int:
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                count += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return count


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


class WatchWorkloads:
    def watched_daemon(self) -> dict[str, object]:
        """A home signed in on the big tree, synced once, with `orbitfolio-sync daemon`
        running on it and its start-up run over; made once for K and L, never timed."""
        if getattr(self, "daemon", None):
            return self.daemon
        big = self.big_tree()
        home = self.fresh_home("k")
        folder = os.path.join(self.work, "k-folder")
        self.login(home, str(big["email"]), folder)
        first = self.sync_measured(home, label="K first sync")
        got = count_files(os.path.join(folder, "company"))
        if got != self.sizes.big_count:
            raise BenchError(f"K: {got} files arrived, not {self.sizes.big_count}")
        log(f"  first sync down (not measured): {first.seconds:.1f} s")
        out = open(os.path.join(self.work, "daemon.log"), "wb")
        proc = subprocess.Popen([self.bin, "daemon"], env=self.env_for(home), stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL)
        self.procs["daemon"] = proc
        begun = time.monotonic()
        self.wait_idle(proc.pid)
        log(f"  daemon started, start-up walk over after {time.monotonic() - begun:.1f} s; "
            f"{inotify_watches(proc.pid):,} watches")
        self.daemon = {"pid": proc.pid, "home": home, "folder": folder, "cid": int(big["cid"])}
        return self.daemon

    @staticmethod
    def wait_idle(pid: int, deadline_s: float = 900) -> None:
        """Until the process has used less than 20 ms of CPU in two seconds."""
        end = time.monotonic() + deadline_s
        before = cpu_seconds(pid)
        while time.monotonic() < end:
            time.sleep(2)
            now = cpu_seconds(pid)
            if now - before < 0.02:
                return
            before = now
        raise BenchError("the daemon never went idle")

    def workload_k(self) -> None:
        saves = 5 if self.quick else 50
        log(f"== K: {saves} saves of 4 KiB into {self.sizes.big_count:,} files, daemon running")
        d = self.watched_daemon()
        cid = int(d["cid"])  # type: ignore[arg-type]
        latencies = []
        for i in range(saves):
            before = self.revision(cid)
            path = os.path.join(str(d["folder"]), "company", "k", f"save-{i:03d}.bin")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            begun = time.monotonic()
            self.filler.write(path, 4096, f"K {i} {time.time()}")
            while self.revision(cid) == before:
                if time.monotonic() - begun > 120:
                    raise BenchError(f"K: save {i} not on the service after 120 s")
                time.sleep(0.02)
            latencies.append(time.monotonic() - begun)
            # The next save comes to a daemon at rest, not into the run of this one.
            self.wait_idle(int(d["pid"]))  # type: ignore[arg-type]
        self.series[("K", "save_to_service")] = latencies
        self.facts["k"] = {"median_s": round(percentile(latencies, 50), 3),
                           "p95_s": round(percentile(latencies, 95), 3),
                           "max_s": round(max(latencies), 3), "saves": saves}
        self.bound("K save → service, median", percentile(latencies, 50), 2.5,
                   f"{percentile(latencies, 50):.2f} s over {saves} saves")
        self.bound("K save → service, 95th percentile", percentile(latencies, 95), 5,
                   f"{percentile(latencies, 95):.2f} s (max {max(latencies):.2f} s)")
        log(f"  save → service: median {percentile(latencies, 50):.2f} s, "
            f"95th percentile {percentile(latencies, 95):.2f} s")

    def workload_l(self) -> None:
        window = self.args.idle_seconds or (20 if self.quick else 3600)
        log(f"== L: the daemon idle for {window} s on {self.sizes.big_count:,} files")
        d = self.watched_daemon()
        pid = int(d["pid"])  # type: ignore[arg-type]
        self.wait_idle(pid)
        trace = os.path.join(self.work, "idle.strace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "0", "-o", trace, "-p", str(pid),
                                   "-e", "trace=getdents64,read,pread64,readv,preadv,preadv2"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread
        cpu_before, begun = cpu_seconds(pid), time.monotonic()
        time.sleep(window)
        cpu = cpu_seconds(pid) - cpu_before
        seconds = time.monotonic() - begun
        tracer.send_signal(signal.SIGINT)
        tracer.wait(60)
        listings, read_bytes = self.count_folder_io(trace, str(d["folder"]))
        watches = inotify_watches(pid)
        hour = 3600 / seconds
        self.facts["l"] = {"window_s": round(seconds, 1), "cpu_s": round(cpu, 3),
                           "cpu_s_per_hour": round(cpu * hour, 2), "listings": listings,
                           "folder_bytes_read": read_bytes, "watches": watches,
                           "watch_kib": round(watches * WATCH_BYTES / 1024), "rss_kib": rss_kib(pid)}
        self.bound("L CPU seconds an hour idle", cpu * hour, 5,
                   f"{cpu:.2f} s in {seconds:.0f} s, × {hour:.2f}")
        self.bound("L directory listings after the start-up walk", listings, 0, f"{listings} in {seconds:.0f} s")
        self.bound("L bytes of the folder's files read", read_bytes, 0, f"{read_bytes:,} in {seconds:.0f} s")
        log(f"  {seconds:.0f} s idle: CPU {cpu:.2f} s ({cpu * hour:.2f} s an hour), {listings} directory "
            f"listings, {read_bytes:,} bytes of the folder's files read; {watches:,} watches "
            f"(≈ {watches * WATCH_BYTES / 1024 / 1024:.1f} MiB of kernel memory), RSS {rss_kib(pid) / 1024:.1f} MiB")

    def workload_w(self) -> None:
        n = self.sizes.big_count
        log(f"== W: the daemon's first sync of {n:,} files with its watcher, and the runs after it")
        big = self.big_tree()
        home = self.fresh_home("w")
        folder = os.path.join(self.work, "w-folder")
        self.login(home, str(big["email"]), folder)  # makes the folder: the watch starts with the run
        out = open(os.path.join(self.work, "w-daemon.log"), "wb")
        proc = subprocess.Popen([self.bin, "daemon"], env=self.env_for(home), stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL)
        self.procs["w-daemon"] = proc
        begun = time.monotonic()
        while count_files(os.path.join(folder, "company")) < n:
            if proc.poll() is not None or time.monotonic() - begun > 3600:
                raise BenchError("W: the daemon's first sync did not bring every file")
            time.sleep(2)
        self.wait_idle(proc.pid)
        first_s = time.monotonic() - begun
        # The next cycle comes within the 30 s interval; the window takes one whole.
        trace = os.path.join(self.work, "w.strace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "0", "-o", trace, "-p", str(proc.pid),
                                   "-e", "trace=getdents64,read,pread64,readv,preadv,preadv2"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(40)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(60)
        listings, cycle_bytes = self.count_folder_io(trace, folder)
        proc.send_signal(signal.SIGTERM)
        proc.wait(120)
        del self.procs["w-daemon"]
        walk = self.content_read(home, folder)
        self.facts["w"] = {"files": n, "first_sync_s": round(first_s, 1), "next_cycle_bytes": cycle_bytes,
                           "next_cycle_listings": listings, "walk_after": walk}
        self.bound("W bytes of the folder's files read by the daemon's next cycle", cycle_bytes, 0,
                   f"{cycle_bytes:,} in 40 s")
        self.bound("W bytes of the folder's files read by a full walk after it", walk["bytes"], 0,
                   f"{walk['bytes']:,} from {walk['files']:,} files")
        log(f"  first sync by the daemon: {first_s:.0f} s; its next cycle read {cycle_bytes:,} bytes of the "
            f"folder's files ({listings} listings); a full walk after it read {walk['bytes']:,} bytes "
            f"from {walk['files']:,} files")

    @staticmethod
    def count_folder_io(trace: str, folder: str) -> tuple[int, int]:
        """getdents64 calls on directories of the folder, and bytes read from its files."""
        prefix = os.path.realpath(folder)
        call = re.compile(r"^\d+\s+(getdents64|read|pread64|readv|preadv2?)\(\d+<([^>]*)>.*= (\d+)$")
        listings = read_bytes = 0
        with open(trace, errors="replace") as f:
            for line in f:
                m = call.match(line.strip())
                if not m or not (m.group(2) == prefix or m.group(2).startswith(prefix + "/")):
                    continue
                if m.group(1) == "getdents64":
                    listings += m.group(3) == "0"  # a listing ends with an empty answer
                else:
                    read_bytes += int(m.group(3))
        return listings, read_bytes
