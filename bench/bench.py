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
import json
import os
import re
import shutil
import signal
import sys
import time

from big_tree import BigTreeWorkloads
from desktop_start import DesktopWorkloads
from harness import SERVICE_PORT, BenchError, Harness, log
from transfers import TransferWorkloads
from watching import WatchWorkloads


class Bench(Harness, TransferWorkloads, BigTreeWorkloads, DesktopWorkloads, WatchWorkloads):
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
        # K and L keep a daemon running on the big tree, L for an hour: only when asked for.
        if self.args.only:
            steps += [("K", self.workload_k), ("L", self.workload_l), ("W", self.workload_w)]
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
    p.add_argument("--only", help="letters of the workloads to run, e.g. AC, DE, G, HIJ or KL (C "
                   "needs A; I runs on the state H leaves, and makes it itself when H is not "
                   "given; K and L run only when named)")
    p.add_argument("--idle-seconds", type=int, help="how long L watches the idle daemon (default "
                   "3600; a shorter window is scaled to an hour)")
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
