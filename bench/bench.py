#!/usr/bin/env python3
"""Benchmark driver for orbitfolio-sync: workloads against the reference service, each
side by side with its floors (curl, sha1sum, openssl, git status, python's json, SQLite alone)
and, where it has one, the peer (rclone against nginx's WebDAV), in interleaved rounds so that
the noise of a shared machine hits every column alike. Prints medians, ratios and whether each
bound holds. A to F and H to J time the command-line program; G times the desktop program's
start and reads its idle memory (desktop.py). H, I and J work on a big tree (100,000 files by
default): a run with nothing changed, a run with one file changed, and the change feed read on
its own plus first syncs of growing size.

Run it through bench/run.sh, which installs the tools, builds the program and provides the
private session (D-Bus, unlocked keyring) that the program's token lives in.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, replace
from typing import Callable

import desktop

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(REPO, "tools", "reference_service", "server.py")
# The program's service origin is fixed when it is built; run.sh builds it for this port
# (or for the one given with --port, in a build directory of its own).
SERVICE_PORT = 29199
PASSWORD = "bench-app-password"
MIB = 1 << 20


@dataclass
class Sizes:
    small_count: int      # A, B, C: number of small files
    small_size: int
    big_size: int         # D, E
    f_changed: int        # F: files rewritten per round
    f_changed_size: int
    f_unchanged: int      # F: larger files that stay as they are
    f_unchanged_size: int
    big_count: int        # H, I, J: files in the big tree (of small_size each)


FULL = Sizes(10_000, 4096, 1 << 30, 1_000, 100_000, 190, 10_000_000, 100_000)
QUICK = Sizes(40, 4096, 4 * MIB, 10, 100_000, 2, 1_000_000, 300)
# The reference service refuses a raw feed body above this (its control routes' cap).
RAW_FEED_CAP = 16 << 20


@dataclass
class Measured:
    """One process run to its end: wall seconds from start to exit, and what the kernel
    counted for it, read before it was reaped."""
    seconds: float
    stdout: str
    cpu_s: float          # user + system
    maxrss_kib: int
    rchar: int            # bytes passed to read() and friends: files, sockets, the index
    read_bytes: int       # bytes the process caused to be fetched from the disk

    def detail(self) -> dict[str, float]:
        return {"cpu_s": round(self.cpu_s, 4), "maxrss_kib": self.maxrss_kib,
                "rchar": self.rchar, "read_bytes": self.read_bytes}


def proc_io(pid: int) -> dict[str, int]:
    with open(f"/proc/{pid}/io") as f:
        return {k: int(v) for k, v in (line.split(":") for line in f if ":" in line)}


class BenchError(Exception):
    pass


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


def fmt_bytes(n: int) -> str:
    # Binary units only where they are exact; 2,000,000,000 bytes is "2 GB", not KiB.
    for unit, size in (("GiB", 1 << 30), ("MiB", MIB)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    for unit, size in (("GB", 10**9), ("MB", 10**6), ("KB", 10**3)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    if n >= 1024 and n % 1024 == 0:
        return f"{n // 1024} KiB"
    return f"{n:,} B"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


# --- file trees ------------------------------------------------------------------------------

class Filler:
    """Distinct, incompressible file contents without paying for /dev/urandom per byte: a
    random block, each file starting with its own stamp. Nothing on the way compresses or
    deduplicates, so only size and distinctness matter."""

    def __init__(self) -> None:
        self.block = os.urandom(MIB)

    def write(self, path: str, size: int, stamp: str) -> None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        head = (stamp + "\n").encode()
        with open(path, "wb") as out:
            out.write(head[:size])
            left, offset = size - min(len(head), size), 0
            while left > 0:
                piece = self.block[offset:offset + min(left, MIB - offset)]
                out.write(piece)
                left -= len(piece)
                offset = (offset + len(piece)) % MIB


def small_logical(i: int) -> str:
    # A hundred files per directory, as a real folder would have, not 10,000 in one.
    return f"company/d{i // 100:03d}/f{i:05d}.bin"


def count_files(root: str) -> int:
    return sum(len(files) for _, _, files in os.walk(root))


# --- the harness -----------------------------------------------------------------------------

class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.quick = args.quick
        self.sizes = QUICK if args.quick else FULL
        if args.files:
            self.sizes = replace(self.sizes, small_count=args.files)
        if args.big_files:
            self.sizes = replace(self.sizes, big_count=args.big_files)
        self.runs = args.runs if args.runs is not None else (1 if args.quick else 5)
        self.warmup = args.warmup if args.warmup is not None else (0 if args.quick else 1)
        self.peer_runs = min(self.runs, args.peer_runs if args.peer_runs is not None else 3)
        self.bin = os.path.abspath(args.bin)
        self.sqlite_floor = os.path.abspath(args.sqlite_floor)
        self.timeout = 120 if args.quick else 3600
        self.work = tempfile.mkdtemp(prefix="orbitfolio-bench-", dir=args.tmpdir)
        self.procs: dict[str, subprocess.Popen] = {}
        self.conn: http.client.HTTPConnection | None = None
        self.next_customer = 1000
        self.filler = Filler()
        self.series: dict[tuple[str, str], list[float]] = {}
        self.facts: dict[str, object] = {}
        self.checks: list[tuple[str, str, str, bool | None]] = []
        self.labels: dict[tuple[str, str], str] = {}
        self.a_keep: tuple[str, str] | None = None
        self.details: dict[tuple[str, str], list[dict[str, float]]] = {}
        self.big: dict[str, object] | None = None
        self.started = time.monotonic()

    # --- processes ---------------------------------------------------------------------------

    def start_service(self) -> None:
        if port_taken(SERVICE_PORT):
            raise BenchError(f"port {SERVICE_PORT} is in use; the program was built for that "
                             "port only (bench/run.sh --port N builds one for another)")
        port_file = os.path.join(self.work, "service.port")
        data = os.path.join(self.work, "service-data")
        # Its own session: a Ctrl-C in the terminal reaches the harness, which then stops
        # the service itself, after the last request, not in the middle of one.
        self.procs["service"] = subprocess.Popen(
            [sys.executable, "-S", SERVICE, "--port", str(SERVICE_PORT), "--port-file", port_file,
             "--quiet", "--data-dir", data],
            start_new_session=True, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.procs["service"].poll() is not None or time.monotonic() > deadline:
                raise BenchError("the reference service did not start")
            time.sleep(0.05)

    def start_nginx(self) -> None:
        root = os.path.join(self.work, "dav")
        for d in ("dav", "nginx/tmp", "nginx/logs"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.dav_root = root
        self.dav_port = free_port()
        module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
        nginx_dir = os.path.join(self.work, "nginx")
        temp = os.path.join(nginx_dir, "tmp")
        conf = f"""
load_module {module};
daemon off;
master_process off;
worker_processes 1;
pid {nginx_dir}/nginx.pid;
error_log {nginx_dir}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.dav_port};
    root {root};
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
    dav_access user:rw group:r all:r;
  }}
}}
"""
        path = os.path.join(nginx_dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.procs["nginx"] = subprocess.Popen(
            ["nginx", "-p", nginx_dir, "-c", path, "-e", os.path.join(nginx_dir, "logs/error.log")],
            start_new_session=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not port_taken(self.dav_port):
            if self.procs["nginx"].poll() is not None or time.monotonic() > deadline:
                raise BenchError("nginx did not start: " + self.tail(
                    os.path.join(nginx_dir, "logs/error.log")))
            time.sleep(0.05)
        self.rclone_conf = os.path.join(self.work, "rclone.conf")
        open(self.rclone_conf, "w").close()

    def stop_all(self) -> None:
        if self.conn is not None:
            self.conn.close()
        for name, proc in self.procs.items():
            if proc.poll() is None:
                proc.terminate()
        for name, proc in self.procs.items():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs.clear()

    @staticmethod
    def tail(path: str, n: int = 2000) -> str:
        try:
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - n))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # --- control API -------------------------------------------------------------------------

    def control(self, method: str, path: str, body=None, length: int | None = None) -> dict:
        headers = {}
        if length is not None:
            headers["Content-Length"] = str(length)
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=600,
                                                       blocksize=MIB)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
                break
            except (ConnectionError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt or hasattr(body, "read"):
                    raise
        if resp.status >= 300:
            raise BenchError(f"{method} {path}: {resp.status} {data[:200]!r}")
        return json.loads(data) if data else {}

    def new_account(self) -> tuple[int, str, str]:
        cid = self.next_customer
        self.next_customer += 1
        email = f"bench-{cid}@orbitfolio.test"
        token = f"bench-token-{cid}"
        self.control("POST", "/_control/account", json.dumps({
            "email": email, "app_password": PASSWORD, "customer_id": cid, "user_id": cid + 100000,
            "display_name": f"Bench {cid}", "token": token}).encode())
        return cid, email, token

    def seed(self, cid: int, files: list[tuple[str, str]]) -> None:
        """Puts each (logical path, local file) into the service, with a feed entry."""
        deadline = time.monotonic() + (60 if self.quick else 1800)
        for logical, src in files:
            if time.monotonic() > deadline:
                raise BenchError("seeding the service took too long")
            q = urllib.parse.quote(logical, safe="/")
            with open(src, "rb") as body:
                self.control("PUT", f"/_control/file?customer_id={cid}&path={q}", body,
                             os.fstat(body.fileno()).st_size)

    def revision(self, cid: int) -> int:
        return int(self.control("GET", f"/_control/revision?customer_id={cid}")["current_revision"])

    def file_url(self, cid: int, logical: str) -> str:
        q = urllib.parse.quote(logical, safe="/")
        return f"http://127.0.0.1:{SERVICE_PORT}/api/cloud/file?customer_id={cid}&path={q}"

    # --- measuring ---------------------------------------------------------------------------

    def record(self, workload: str, name: str, seconds: float) -> None:
        self.series.setdefault((workload, name), []).append(seconds)

    def value(self, workload: str, name: str) -> float:
        return median(self.series.get((workload, name), []))

    def timed(self, cmd: list[str], *, env=None, cwd=None, shell_out: str | None = None,
              stdout=subprocess.DEVNULL) -> tuple[float, subprocess.CompletedProcess]:
        """Wall time of one command, started after dirty pages of earlier steps are written
        out so that no step pays for the one before."""
        os.sync()
        err_path = os.path.join(self.work, "last-stderr.txt")
        with open(err_path, "wb") as err:
            start = time.monotonic()
            try:
                proc = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                      stderr=err, timeout=self.timeout)
            except subprocess.TimeoutExpired:
                raise BenchError(f"timed out after {self.timeout} s: {' '.join(cmd)[:300]}")
            seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise BenchError(f"exit {proc.returncode}: {' '.join(cmd)[:300]}\n{self.tail(err_path)}")
        return seconds, proc

    def measured(self, cmd: list[str], *, env=None, cwd=None,
                 samples: list[tuple[float, int]] | None = None) -> Measured:
        """Like timed(), and also the process's CPU time, peak RSS and I/O counters.

        The command runs under `/usr/bin/time -f %M`, which reports the peak RSS of the command
        alone: a child forked from this Python process would start with Python's own peak, which
        the kernel carries over the exec. The I/O counters in /proc/PID/io vanish when a process
        is reaped, so the wait for `time`'s exit leaves it a zombie (WNOWAIT) and its counters
        are read before it is reaped; they include the command's, which `time` reaped (the
        kernel adds a reaped child's counters to its parent's), and `time`'s own few kilobytes
        of loading. CPU time is user + system of both, from wait4.

        With `samples`, a thread appends (seconds since start, bytes written so far) of the
        command every second, from its /proc/PID/io: how its pace changes during the run."""
        os.sync()
        err_path = os.path.join(self.work, "last-stderr.txt")
        out_path = os.path.join(self.work, "last-stdout.txt")
        rss_path = os.path.join(self.work, "last-rss.txt")
        with open(err_path, "wb") as err, open(out_path, "wb") as out:
            start = time.monotonic()
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path, *cmd], env=env,
                                    cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            expired = threading.Event()

            def expire() -> None:
                # The command first, then `time`: killing `time` alone would leave it running.
                expired.set()
                for pid in self.children(proc.pid) + [proc.pid]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

            timer = threading.Timer(self.timeout, expire)
            timer.start()
            done = threading.Event()
            if samples is not None:
                threading.Thread(target=self.sample_writes, args=(proc.pid, start, done, samples),
                                 daemon=True).start()
            try:
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
                seconds = time.monotonic() - start
                io = proc_io(proc.pid)
                _, status, usage = os.wait4(proc.pid, 0)
            finally:
                done.set()
                timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if expired.is_set():
            raise BenchError(f"timed out after {self.timeout} s: {' '.join(cmd)[:300]}")
        if proc.returncode != 0:
            raise BenchError(f"exit {proc.returncode}: {' '.join(cmd)[:300]}\n{self.tail(err_path)}")
        with open(out_path, "rb") as f:
            stdout = f.read().decode("utf-8", "replace")
        with open(rss_path) as f:
            maxrss = int(f.read().split()[-1])
        return Measured(seconds, stdout, usage.ru_utime + usage.ru_stime, maxrss,
                        io.get("rchar", 0), io.get("read_bytes", 0))

    @staticmethod
    def children(pid: int) -> list[int]:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            return []

    @classmethod
    def sample_writes(cls, parent: int, start: float, done: threading.Event,
                      samples: list[tuple[float, int]]) -> None:
        while not done.wait(1.0):
            try:
                wchar = proc_io(cls.children(parent)[0])["wchar"]
            except (OSError, IndexError, ValueError, KeyError):
                continue
            samples.append((round(time.monotonic() - start, 2), wchar))

    def keep(self, workload: str, name: str, m: Measured, r: int) -> float:
        """Keeps a measured run's counters beside its time (measured rounds only)."""
        if r >= self.warmup:
            self.details.setdefault((workload, name), []).append(m.detail())
        return m.seconds

    def rounds(self, workload: str, variants: dict[str, Callable[[int], float]],
               paced: tuple[str, ...] = ()) -> None:
        """Warm-up rounds first, then the measured ones; each round runs every variant once,
        in an order that rotates so that none is always first after a pause. Variants named
        in `paced` spend their time in fixed sleeps of their own (rclone's WebDAV pacer: at
        least 10 ms between requests), so their spread is small and they take part only in
        the first --peer-runs measured rounds: all of them would not fit the time budget."""
        names = list(variants)
        total = self.warmup + self.runs
        for r in range(total):
            k = r % len(names)
            for name in names[k:] + names[:k]:
                measured = r - self.warmup
                if name in paced and not 0 <= measured < self.peer_runs:
                    continue
                seconds = variants[name](r)
                tag = " (warm-up)" if r < self.warmup else ""
                log(f"  {workload} round {r + 1}/{total}{tag} {name}: {seconds:.3f} s")
                if r >= self.warmup:
                    self.record(workload, name, seconds)

    # --- the program -------------------------------------------------------------------------

    def env_for(self, home: str) -> dict[str, str]:
        env = dict(os.environ)
        env["HOME"] = home
        return env

    def fresh_home(self, name: str) -> str:
        home = os.path.join(self.work, "homes", name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        return home

    def login(self, home: str, email: str, folder: str) -> None:
        proc = subprocess.run([self.bin, "login", "--email", email, "--folder", folder],
                              input=PASSWORD + "\n", text=True, env=self.env_for(home),
                              capture_output=True, timeout=60)
        if proc.returncode != 0:
            raise BenchError(f"login failed: {proc.stderr.strip()}")

    def sync(self, home: str, *, label: str) -> tuple[float, str, int]:
        """One timed `orbitfolio-sync sync`: seconds, its summary line, peak RSS in KiB."""
        rss_file = os.path.join(self.work, "rss.txt")
        seconds, proc = self.timed(["/usr/bin/time", "-f", "%M", "-o", rss_file, self.bin, "sync"],
                                   env=self.env_for(home), stdout=subprocess.PIPE)
        summary = proc.stdout.decode("utf-8", "replace").strip()
        m = re.search(r"(\d+) Fehler", summary)
        if not m or m.group(1) != "0":
            raise BenchError(f"{label}: the run reported errors: {summary}")
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        return seconds, summary, rss

    def sync_measured(self, home: str, *, label: str, verify: bool = False,
                      samples: list[tuple[float, int]] | None = None) -> Measured:
        """One `orbitfolio-sync sync` with its counters; fails on a run that reports errors."""
        m = self.measured([self.bin, "sync", *(["--verify"] if verify else [])],
                          env=self.env_for(home), samples=samples)
        found = re.search(r"(\d+) Fehler", m.stdout)
        if not found or found.group(1) != "0":
            raise BenchError(f"{label}: the run reported errors: {m.stdout.strip()}")
        return m

    def content_read(self, home: str, folder: str) -> dict[str, int]:
        """An untimed run under strace: how many bytes of the synced folder's files the program
        read (read, pread64, readv, preadv on descriptors whose path lies in the folder), and
        from how many files. /proc/PID/io cannot tell those bytes from the index's and the
        socket's. Only the traced calls stop the program (seccomp filter)."""
        trace = os.path.join(self.work, "content.strace")
        proc = subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-s", "0", "-o", trace,
                               "-e", "trace=read,pread64,readv,preadv,preadv2", self.bin, "sync"],
                              env=self.env_for(home), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=self.timeout)
        if proc.returncode != 0:
            raise BenchError(f"run under strace failed: {proc.stdout[-300:]!r}")
        prefix = os.path.realpath(folder) + "/"
        call = re.compile(r"^(\d+)\s+(?:read|pread64|readv|preadv2?)\(\d+<([^>]*)>")
        resumed = re.compile(r"^(\d+)\s+<\.\.\. \w+ resumed>")
        result = re.compile(r"=\s+(\d+)$")
        total, files = 0, set()
        waiting: dict[str, str] = {}  # thread id -> path of its call cut by another thread's
        with open(trace, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                m = call.match(line)
                if m:
                    tid, path = m.groups()
                    if line.endswith("<unfinished ...>"):
                        waiting[tid] = path
                        continue
                else:
                    m = resumed.match(line)
                    if not m or m.group(1) not in waiting:
                        continue
                    path = waiting.pop(m.group(1))
                got = result.search(line)
                if got and path.startswith(prefix) and int(got.group(1)) > 0:
                    total += int(got.group(1))
                    files.add(path)
        os.unlink(trace)
        return {"bytes": total, "files": len(files)}

    # --- floors and the peer -----------------------------------------------------------------

    def curl_args(self, token: str, lines: list[str], name: str) -> list[str]:
        cfg = os.path.join(self.work, f"{name}.curl")
        with open(cfg, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["-sS", "--fail", "--create-dirs", "-H", f"Authorization: Bearer {token}",
                "-H", "Expect:", "-K", cfg]

    def curl(self, token: str, lines: list[str], name: str) -> float:
        seconds, _ = self.timed(["curl", *self.curl_args(token, lines, name)])
        return seconds

    def curl_get_lines(self, cid: int, logicals: list[str], dest: str) -> list[str]:
        lines = []
        for logical in logicals:
            lines.append(f'url = "{self.file_url(cid, logical)}"')
            lines.append(f'output = "{os.path.join(dest, logical)}"')
        return lines

    def curl_get(self, cid: int, token: str, logicals: list[str], dest: str) -> float:
        return self.curl(token, self.curl_get_lines(cid, logicals, dest), "get")

    def curl_put(self, cid: int, token: str, files: list[tuple[str, str]]) -> float:
        lines = []
        for logical, src in files:
            lines.append(f'url = "{self.file_url(cid, logical)}"')
            lines.append(f'upload-file = "{src}"')
            lines.append('output = "/dev/null"')
        return self.curl(token, lines, "put")

    def sqlite_upserts(self, rows: int, *extra: str) -> float:
        db_dir = os.path.join(self.work, "sqlite")
        shutil.rmtree(db_dir, ignore_errors=True)
        os.makedirs(db_dir)
        _, proc = self.timed([self.sqlite_floor, os.path.join(db_dir, "index.db"), str(rows), *extra],
                             stdout=subprocess.PIPE)
        shutil.rmtree(db_dir, ignore_errors=True)
        return float(json.loads(proc.stdout)["seconds"])

    def sha1sum_tree(self, root: str) -> float:
        seconds, _ = self.timed(["bash", "-c", 'find "$1" -type f -print0 | xargs -0 sha1sum >/dev/null',
                                 "hash", root])
        return seconds

    def rclone(self, src: str, dst: str) -> float:
        seconds, _ = self.timed(["rclone", "--config", self.rclone_conf, "--cache-dir",
                                 os.path.join(self.work, "rclone-cache"), "copy", "--transfers", "1",
                                 "--checkers", "1", "-q", src, dst])
        return seconds

    def dav(self, sub: str) -> str:
        return f":webdav,url='http://127.0.0.1:{self.dav_port}/',vendor=other:{sub}"

    # --- profiles ---------------------------------------------------------------------------

    def profile(self, label: str, fresh: Callable[[str], str]) -> None:
        """Untimed runs of the program under strace (syscall counts and wall time spent in
        each) and under perf (where the CPU goes), written to the --profile directory."""
        out = os.path.abspath(self.args.profile)
        os.makedirs(out, exist_ok=True)
        home = fresh("strace")
        subprocess.run(["strace", "-f", "-c", "-w", "-o", os.path.join(out, f"{label}.strace.txt"),
                        self.bin, "sync"], env=self.env_for(home), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=self.timeout, check=True)
        home = fresh("perf")
        data = os.path.join(self.work, f"{label}.perf.data")
        # cpu-clock: this virtual machine offers no hardware counters.
        # DWARF unwinding: the libraries are built without frame pointers.
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "--call-graph",
                        "dwarf,16384", "-o", data,
                        self.bin, "sync"], env=self.env_for(home), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=self.timeout, check=True)
        with open(os.path.join(out, f"{label}.perf.txt"), "w") as report:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                            "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.5"],
                           stdout=report, stderr=subprocess.DEVNULL, timeout=600)
        # Who calls the hottest symbols: the flat list alone names memset, not its caller.
        with open(os.path.join(out, f"{label}.perf-callers.txt"), "w") as report:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                            "--sort", "symbol", "-g", "graph,2,callee,function,percent",
                            "--max-stack", "12", "--percent-limit", "3"],
                           stdout=report, stderr=subprocess.DEVNULL, timeout=600)
        # Inclusive shares: how much of the run lies under each function (the feed's reading
        # against the applying of its entries, the walk against the index's lookups).
        with open(os.path.join(out, f"{label}.perf-inclusive.txt"), "w") as report:
            subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "symbol",
                            "-g", "none", "--percent-limit", "2"],
                           stdout=report, stderr=subprocess.DEVNULL, timeout=600)
        os.unlink(data)
        if label in ("A", "B"):
            db = os.path.join(self.work, "sqlite-profile")
            shutil.rmtree(db, ignore_errors=True)
            os.makedirs(db)
            self.profile_floor(f"{label}-sqlite", lambda o: [
                "strace", "-f", "-c", "-w", "-o", o, self.sqlite_floor, os.path.join(db, "index.db"),
                str(self.sizes.small_count)])
            shutil.rmtree(db)
        log(f"  profiles of {label} written to {out}")

    def profile_floor(self, label: str, cmd: Callable[[str], list[str]]) -> None:
        out = os.path.join(os.path.abspath(self.args.profile), f"{label}.strace.txt")
        subprocess.run(cmd(out), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=self.timeout, check=True)

    # --- checks before measuring -------------------------------------------------------------

    def check_service(self) -> None:
        log("== checking the reference service")
        cid, _, token = self.new_account()
        src = os.path.join(self.work, "probe.bin")
        self.filler.write(src, 4096, "probe")
        self.seed(cid, [("company/probe.bin", src)])
        n = 1000
        cfg = os.path.join(self.work, "probe.curl")
        with open(cfg, "w") as f:
            for _ in range(n):
                f.write(f'url = "{self.file_url(cid, "company/probe.bin")}"\noutput = "/dev/null"\n')
        samples = []
        connects = 0
        for _ in range(3 if not self.quick else 1):
            start = time.monotonic()
            proc = subprocess.run(["curl", "-sS", "--fail", "-H", f"Authorization: Bearer {token}",
                                   "-w", "%{num_connects}\n", "-K", cfg], capture_output=True,
                                  text=True, timeout=120)
            samples.append(time.monotonic() - start)
            if proc.returncode != 0:
                raise BenchError(f"probe GETs failed: {proc.stderr}")
            connects = sum(int(x) for x in proc.stdout.split())
        per_request_ms = median(samples) / n * 1000
        self.facts["service_ms_per_get"] = per_request_ms
        self.facts["service_connects_per_1000"] = connects
        log(f"  1,000 keep-alive GETs of 4 KiB from one curl: {median(samples):.3f} s "
            f"({per_request_ms:.3f} ms each, {connects} connection(s))")
        self.checks.append(("service: one small GET", f"{per_request_ms:.3f} ms", "< 1 ms",
                            per_request_ms < 1.0))
        self.facts["service_tcp_nodelay"] = self.probe_nodelay(cid, token)
        nodelay = self.facts["service_tcp_nodelay"]
        self.checks.append(("service: TCP_NODELAY on accepted sockets", str(nodelay), "True",
                            nodelay if isinstance(nodelay, bool) else None))

    def probe_nodelay(self, cid: int, token: str) -> bool | str:
        """Watches the service set its socket options while one new connection comes in."""
        if not shutil.which("strace"):
            return "unknown (no strace)"
        out = os.path.join(self.work, "nodelay.strace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=setsockopt", "-o", out,
                                   "-p", str(self.procs["service"].pid)],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)  # attaching to every thread takes a moment
            subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", f"Authorization: Bearer {token}",
                            self.file_url(cid, "company/probe.bin")], timeout=30)
            time.sleep(0.3)
        finally:
            tracer.send_signal(signal.SIGINT)
            try:
                tracer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
        text = self.tail(out, 20000)
        if "TCP_NODELAY" in text:
            return bool(re.search(r"TCP_NODELAY, \[1\]", text))
        return "unknown (no setsockopt seen)" if text else "unknown (strace could not attach)"

    def disk_sync_latency(self) -> float:
        """Milliseconds for one 4 KiB write + fdatasync where the temp files live."""
        path = os.path.join(self.work, "dsync.probe")
        n = 50 if self.quick else 200
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            data = b"x" * 4096
            start = time.monotonic()
            for i in range(n):
                os.pwrite(fd, data, i * 4096)
                os.fdatasync(fd)
            return (time.monotonic() - start) / n * 1000
        finally:
            os.close(fd)
            os.unlink(path)

    # --- workloads ---------------------------------------------------------------------------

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

    # --- H, I, J: the big tree ---------------------------------------------------------------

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

    # --- G: the desktop program --------------------------------------------------------------

    def workload_g(self) -> None:
        """Start to mapped window, signed out, in rounds; then the memory of the program idle
        in the tray (signed in, window hidden) after a minute. Nothing to compare it with, so
        it is reported, not bounded."""
        program = os.path.abspath(self.args.desktop_bin)
        log("G: desktop program, start to window")
        for r in range(self.warmup + self.runs):
            home = self.fresh_home(f"g-{r}")
            try:
                seconds = desktop.start_to_window(program, self.env_for(home),
                                                  os.path.join(self.work, "desktop.log"))
            except RuntimeError as err:
                raise BenchError(f"G: {err}\n{self.tail(os.path.join(self.work, 'desktop.log'))}")
            if r >= self.warmup:
                self.record("G", "start_to_window", seconds["mapped"])
                self.record("G", "start_to_page", seconds["drawn"])
            log(f"  round {r}: window {seconds['mapped']:.3f} s, page {seconds['drawn']:.3f} s"
                + (" (warm-up)" if r < self.warmup else ""))

        idle_seconds = 5 if self.quick else 60
        log(f"G: desktop program idle in the tray for {idle_seconds} s")
        _, email, _ = self.new_account()
        home = self.fresh_home("g-idle")
        folder = os.path.join(home, "Orbitfolio")
        self.login(home, email, folder)
        try:
            self.facts["g_idle"] = desktop.idle_memory(program, self.env_for(home),
                                                       os.path.join(self.work, "desktop.log"), idle_seconds,
                                                       5 if self.quick else 70)
        except RuntimeError as err:
            raise BenchError(f"G: {err}\n{self.tail(os.path.join(self.work, 'desktop.log'))}")

    # --- report ------------------------------------------------------------------------------

    def bound(self, name: str, value: float, limit: float, text: str, *, at_most: bool = True) -> None:
        met = value <= limit if at_most else value >= limit
        if value != value:  # NaN: a side did not run
            met = None
        shown = f"{limit:,.0f}" if limit >= 100_000 else f"{limit:g}"
        self.checks.append((name, text, ("≤ " if at_most else "≥ ") + shown, met))

    def per_round(self, workload: str, fn: Callable[..., float], *names: str) -> float:
        """Median over rounds of a ratio taken within each round: columns of one round ran
        minutes apart at most, so this follows the machine's drift better than a ratio of
        medians taken over the whole workload. Shown beside it, never instead of it."""
        columns = [self.series.get((workload, n), []) for n in names]
        rows = list(zip(*columns))
        return median([fn(*row) for row in rows]) if rows else float("nan")

    def evaluate(self) -> None:
        v = self.value
        have = {w for w, _ in self.series}

        def over_floor(w: str, bound: float, floors: tuple[str, ...], label: str) -> None:
            floor = sum(v(w, f) for f in floors)
            ratio = v(w, "product") / floor
            inner = " + ".join(f"{v(w, f):.2f}" for f in floors)
            inner = f"({inner})" if len(floors) > 1 else inner
            rounds = self.per_round(w, lambda p, *fs: p / sum(fs), "product", *floors)
            self.bound(label, ratio, bound,
                       f"{v(w, 'product'):.2f} / {inner} = {ratio:.2f} (per round: {rounds:.2f})")

        def faster_than(w: str, bound: float, label: str) -> None:
            speedup = v(w, "rclone") / v(w, "product")
            rounds = self.per_round(w, lambda p, r: r / p, "product", "rclone")
            self.bound(label, speedup, bound,
                       f"{v(w, 'rclone'):.2f} / {v(w, 'product'):.2f} = {speedup:.2f}× "
                       f"(per round: {rounds:.2f}×)", at_most=False)

        if "A" in have:
            over_floor("A", 1.3, ("curl_get",), "A ≤ 1.3 × curl GET")
            faster_than("A", 7, "A ≥ 7 × faster than rclone")
        if "B" in have:
            over_floor("B", 1.5, ("curl_put",), "B ≤ 1.5 × curl PUT")
            faster_than("B", 30, "B ≥ 30 × faster than rclone")
        if "C" in have:
            over_floor("C", 1.5, ("sha1sum",), "C ≤ 1.5 × find \\| xargs sha1sum")
        if "D" in have:
            over_floor("D", 2, ("rclone",), "D ≤ 2 × rclone download")
            rss = int(self.facts["d_peak_rss_kib"])
            self.bound("D peak RSS ≤ 64 MiB", rss / 1024, 64, f"{rss / 1024:.1f} MiB")
        if "E" in have:
            over_floor("E", 1.5, ("rclone", "openssl_sha1"), "E ≤ 1.5 × (rclone upload + openssl sha1)")
            rss = int(self.facts["e_peak_rss_kib"])
            self.bound("E peak RSS ≤ 64 MiB", rss / 1024, 64, f"{rss / 1024:.1f} MiB")
        if "F" in have:
            over_floor("F", 1.2, ("sha1sum", "curl_put"), "F ≤ 1.2 × (hash tree + move changed bytes)")
        tree = self.facts.get("tree_bytes")
        for w, key in (("H", "h_content_read"), ("I", "i_content_read")):
            if (w, "product") in self.series and (w, "git_status") in self.series:
                over_floor(w, 2, ("git_status",), f"{w} ≤ 2 × git status")
            read = self.facts.get(key)
            if read and tree:
                allowed = 0.01 * int(tree) + (self.sizes.small_size if w == "I" else 0)
                rchar = median([d["rchar"] for d in self.details.get((w, "product"), [])])
                self.bound(f"{w} content read ≤ 1 % of the tree" + (" + the changed file" if w == "I" else ""),
                           read["bytes"], allowed,
                           f"{read['bytes']:,} bytes from {read['files']:,} files (strace), of "
                           f"{int(tree):,}; rchar of the timed runs {rchar:,.0f}")
        if ("J", "feed") in self.series:
            ratio = v("J", "feed") / v("J", "python_json")
            rounds = self.per_round("J", lambda p, f: p / f, "feed", "python_json")
            self.bound("J feed ≤ 2 × python json.load", ratio, 2,
                       f"{v('J', 'feed'):.2f} / {v('J', 'python_json'):.2f} = {ratio:.2f} "
                       f"(per round: {rounds:.2f})")
            n = int(self.facts["j_feed_entries"])
            alone = v("J", "feed") - v("J", "feed_empty")
            self.checks.append(("J feed: the run less the same run with an empty feed",
                                f"{alone:.3f} s, {alone / n * 1e6:.2f} µs per entry; python json.load "
                                f"{v('J', 'python_json') / n * 1e6:.2f} µs per entry", "reported", None))
        sizes = self.facts.get("j_sizes")
        if sizes and all(("J", f"first_sync_{k}") in self.series for k in sizes):
            per_file = {k: v("J", f"first_sync_{k}") / k for k in sizes}
            text = ", ".join(f"{k:,}: {per_file[k] * 1e3:.3f} ms" for k in sizes)
            ratio = per_file[sizes[-1]] / per_file[sizes[0]]
            self.bound("J per-file time, largest / smallest first sync", ratio, 1.3,
                       f"{text}; {ratio:.2f} (max / min {max(per_file.values()) / min(per_file.values()):.2f})")
            for k in sizes:
                rss = max(d["maxrss_kib"] for d in self.details[("J", f"first_sync_{k}")])
                self.bound(f"J peak RSS < 64 MiB, first sync of {k:,}", rss / 1024, 64,
                           f"{rss / 1024:.1f} MiB")
        if "g_idle" in self.facts:
            idle = self.facts["g_idle"]
            self.bound("G idle in the tray: PSS of the process tree ≤ 40 MiB", idle["all_pss_kib"] / 1024, 40,
                       f"{idle['all_pss_kib'] / 1024:.1f} MiB after {idle['idle_seconds']} s ({len(idle['processes'])} "
                       f"process(es); program RSS {idle['program_rss_kib'] / 1024:.1f} MiB, PSS "
                       f"{idle['program_pss_kib'] / 1024:.1f} MiB; tree RSS {idle['all_rss_kib'] / 1024:.1f} MiB)")
            if "first_show_s" in idle:
                self.bound("G first show from the tray to a drawn page ≤ 1 s", idle["first_show_s"], 1,
                           f"{idle['first_show_s']:.3f} s (a start from the menu, handed to the running program)")
            if "after_use" in idle:
                used = idle["after_use"]
                self.bound("G after use: PSS of the process tree ≤ 40 MiB", used["all_pss_kib"] / 1024, 40,
                           f"{used['all_pss_kib'] / 1024:.1f} MiB {idle['after_use_seconds']} s after the window "
                           f"was hidden ({len(used['processes'])} process(es); program PSS "
                           f"{used['program_pss_kib'] / 1024:.1f} MiB)")

    DESCRIPTIONS = {
        "product": "orbitfolio-sync sync",
        "curl_get": "floor: one curl, keep-alive GETs",
        "curl_put": "floor: one curl, keep-alive PUTs",
        "sqlite": "info: SQLite upsert per row, autocommit (the index's writes before batching)",
        "sqlite_wal_normal": "info: same rows, WAL + synchronous=NORMAL",
        "sqlite_tx_per_256": "info: same rows, one transaction per 256 (the index's batches)",
        "rclone": "peer: rclone copy, WebDAV (nginx)",
        "sha1sum": "floor: find \\| xargs sha1sum",
        "openssl_sha1": "floor: openssl sha1",
        "settle_run": "info: next run taking back its own uploads",
        "git_status": "floor: git status --porcelain, same tree",
        "verify": "info: sync --verify (reads every file, as every run did before)",
        "feed": "orbitfolio-sync sync, feed of directories that exist",
        "feed_empty": "info: same run, empty feed",
        "python_json": "floor: python3 json.load of the same body",
        "start_to_window": "desktop program: start to mapped window, signed out",
        "start_to_page": "desktop program: start to drawn page, signed out",
    }

    def describe(self, name: str) -> str:
        if name.startswith("first_sync_"):
            return f"orbitfolio-sync sync, first sync down of {int(name[11:]):,} files"
        return self.DESCRIPTIONS.get(name, name)

    def report(self) -> str:
        s = self.sizes
        out = []
        title = "QUICK smoke run (sizes too small for the bounds to mean anything)" if self.quick else "full run"
        out.append(f"Orbitfolio sync benchmark — {title}; medians of {self.runs} run(s) after "
                   f"{self.warmup} warm-up round(s); rclone in A and B: {self.peer_runs} run(s), "
                   "no warm-up")
        out.append("")
        workloads = {
            "A": f"first sync down, {s.small_count:,} × {fmt_bytes(s.small_size)}",
            "B": f"first sync up, {s.small_count:,} × {fmt_bytes(s.small_size)}",
            "C": f"no-change run over {s.small_count:,} files",
            "D": f"one {fmt_bytes(s.big_size)} file down",
            "E": f"one {fmt_bytes(s.big_size)} file up",
            "F": f"{s.f_changed:,} × {fmt_bytes(s.f_changed_size)} changed among "
                 f"{s.f_unchanged:,} × {fmt_bytes(s.f_unchanged_size)} unchanged",
            "G": "desktop program under Xvfb",
            "H": f"no-change run over {s.big_count:,} × {fmt_bytes(s.small_size)}",
            "I": f"1 file changed among {s.big_count:,}",
            "J": f"feed of {s.big_count:,} entries; first syncs down",
        }
        out.append("| workload | measure | median s | min s | max s |")
        out.append("|---|---|---:|---:|---:|")
        def order(kv):
            (w, name), _ = kv
            if name.startswith("first_sync_"):
                return (w, 100, int(name[11:]))
            return (w, list(self.DESCRIPTIONS).index(name) if name in self.DESCRIPTIONS else 99, 0)
        for (w, name), values in sorted(self.series.items(), key=order):
            out.append(f"| {w}: {workloads.get(w, '')} | {self.describe(name)} | "
                       f"{median(values):.3f} | {min(values):.3f} | {max(values):.3f} |")
        out.append("")
        if self.details:
            out.append("| workload | measure | CPU s (median) | peak RSS MiB (max) | rchar (median) "
                       "| read_bytes (median) |")
            out.append("|---|---|---:|---:|---:|---:|")
            for (w, name), rows in sorted(self.details.items()):
                out.append(f"| {w} | {self.describe(name)} | {median([d['cpu_s'] for d in rows]):.3f} | "
                           f"{max(d['maxrss_kib'] for d in rows) / 1024:.1f} | "
                           f"{median([d['rchar'] for d in rows]):,.0f} | "
                           f"{median([d['read_bytes'] for d in rows]):,.0f} |")
            out.append("")
        out.append("| check | figure | bound | met |")
        out.append("|---|---|---|---|")
        for name, text, limit, met in self.checks:
            verdict = ("n/a" if limit != "reported" else "—") if met is None else ("met" if met else "MISSED")
            out.append(f"| {name} | {text} | {limit} | {verdict} |")
        out.append("")
        facts = dict(self.facts)
        facts.setdefault("elapsed_s", round(time.monotonic() - self.started, 1))
        out.append("facts: " + json.dumps(facts, ensure_ascii=False, default=str))
        return "\n".join(out)

    def machine(self) -> dict[str, object]:
        info: dict[str, object] = {"nproc": os.cpu_count(), "kernel": platform.release()}
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        info["cpu"] = line.split(":", 1)[1].strip()
                        break
            with open("/proc/meminfo") as f:
                info["memory"] = f.readline().split(":", 1)[1].strip()
        except OSError:
            pass
        df = subprocess.run(["df", "-T", "-h", self.work], capture_output=True, text=True)
        info["work_fs"] = " ".join(df.stdout.splitlines()[-1].split()[:3]) if df.stdout else "?"
        info["loadavg_start"] = os.getloadavg()
        return info

    def run(self) -> None:
        self.facts["machine"] = self.machine()
        self.facts["fdatasync_ms"] = round(self.disk_sync_latency(), 3)
        log(f"work dir {self.work}; one 4 KiB write + fdatasync: {self.facts['fdatasync_ms']} ms")
        self.start_service()
        self.start_nginx()
        self.check_service()
        selected = self.args.only.upper() if self.args.only else "ABCDEFGHIJ"
        steps = [("AC", self.workload_a_c), ("B", self.workload_b), ("D", self.workload_d),
                 ("E", self.workload_e), ("F", self.workload_f),
                 ("HI", lambda: self.workload_h_i(selected)), ("J", self.workload_j)]
        if self.args.desktop_bin:
            steps.append(("G", self.workload_g))
        elif "G" in selected and self.args.only:
            raise BenchError("G needs --desktop-bin")
        for letters, step in steps:
            if any(c in selected for c in letters):
                begun = time.monotonic()
                step()
                log(f"  ({time.monotonic() - begun:.0f} s)")
        self.facts["loadavg_end"] = os.getloadavg()
        self.facts["elapsed_s"] = round(time.monotonic() - self.started, 1)
        self.evaluate()


def reprint(args: argparse.Namespace) -> int:
    with open(args.from_json) as f:
        saved = json.load(f)
    args.quick = saved.get("quick", False)
    args.runs, args.warmup = saved.get("runs"), saved.get("warmup")
    args.peer_runs = saved.get("peer_runs", 3)
    bench = Bench(args)
    try:
        for key, values in saved["series"].items():
            w, name = key.split("/", 1)
            bench.series[(w, name)] = values
        for key, rows in saved.get("details", {}).items():
            w, name = key.split("/", 1)
            bench.details[(w, name)] = rows
        bench.facts = saved["facts"]
        # Checks that evaluate() makes again from the figures (named "X ..." for a workload X).
        bench.checks = [tuple(c) for c in saved["checks"] if not re.match(r"[A-J] ", c[0])]
        bench.facts.setdefault("elapsed_s", "not saved")
        bench.evaluate()
        print(bench.report())
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)
    return 0


def main() -> int:
    global SERVICE_PORT
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="tiny sizes, one run, no warm-up")
    p.add_argument("--bin", required=True, help="orbitfolio-sync built for http://127.0.0.1:PORT")
    p.add_argument("--port", type=int, default=SERVICE_PORT, help="the service port the program "
                   "was built for (default 29199)")
    p.add_argument("--sqlite-floor", required=True, help="the sqlite_floor program")
    p.add_argument("--desktop-bin", help="the desktop program built for the same port (workload G)")
    p.add_argument("--runs", type=int, help="measured rounds (default 5; quick 1)")
    p.add_argument("--warmup", type=int, help="warm-up rounds (default 1; quick 0)")
    p.add_argument("--peer-runs", type=int,
                   help="measured rounds of rclone on the 10,000-file trees A and B, without "
                        "warm-up (default 3: it paces itself at 10 ms a request, so five with a "
                        "warm-up take about 40 minutes on their own)")
    p.add_argument("--only", help="letters of the workloads to run, e.g. AC, DE, G or HIJ (C needs "
                   "A; I runs on the state H leaves, and makes it itself when H is not given)")
    p.add_argument("--tmpdir", help="where the work directory goes (default: the system's)")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--files", type=int, help="number of small files in A, B and C (default 10,000)")
    p.add_argument("--big-files", type=int, help="files in the big tree of H, I and J (default "
                   "100,000; J's first syncs take a hundredth, a tenth and all of them)")
    p.add_argument("--profile", help="also write strace and perf profiles of the workloads "
                   "A to E, H and J's feed run here")
    p.add_argument("--from-json", help="measure nothing: print the report of a run saved with --json")
    if "--from-json" in sys.argv:
        # Nothing is run, so nothing to build or point at.
        args = p.parse_args(sys.argv[1:] + ["--bin", "-", "--sqlite-floor", "-"])
        return reprint(args)
    args = p.parse_args()
    SERVICE_PORT = args.port
    if args.only and "C" in args.only.upper() and "A" not in args.only.upper():
        p.error("C runs on the state that A leaves; give A too")

    # SIGTERM and SIGHUP end the run the way Ctrl-C does, through the cleanup below.
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    bench = Bench(args)
    status = 0
    try:
        bench.run()
        text = bench.report()
        print(text, flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"series": {f"{w}/{n}": v for (w, n), v in bench.series.items()},
                           "details": {f"{w}/{n}": v for (w, n), v in bench.details.items()},
                           "checks": bench.checks, "facts": bench.facts,
                           "runs": bench.runs, "warmup": bench.warmup, "quick": bench.quick,
                           "peer_runs": bench.peer_runs}, f,
                          indent=1, ensure_ascii=False, default=str)
    except BenchError as err:
        log(f"bench: {err}")
        status = 1
    except KeyboardInterrupt:
        log("bench: interrupted; cleaning up")
        status = 130
    finally:
        bench.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
