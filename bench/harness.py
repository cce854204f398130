"""The benchmarks' harness: sizes, the reference service and nginx, the control API, timing
and measuring processes in interleaved rounds, the program's own steps (login, sync, what a
run read), the floors, and the report. The workloads live in modules of their own, one per
family, as mixins of the Bench class that bench.py puts together."""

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

class Harness:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.port = args.port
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
        if port_taken(self.port):
            raise BenchError(f"port {self.port} is in use; the program was built for that "
                             "port only (bench/run.sh --port N builds one for another)")
        port_file = os.path.join(self.work, "service.port")
        data = os.path.join(self.work, "service-data")
        # Its own session: a Ctrl-C in the terminal reaches the harness, which then stops
        # the service itself, after the last request, not in the middle of one.
        self.procs["service"] = subprocess.Popen(
            [sys.executable, "-S", SERVICE, "--port", str(self.port), "--port-file", port_file,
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
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600,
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
        return f"http://127.0.0.1:{self.port}/api/cloud/file?customer_id={cid}&path={q}"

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
        "save_to_service": "orbitfolio-sync daemon: file closed → on the service",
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
            "K": f"a 4 KiB save among {s.big_count:,} files, daemon running",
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
