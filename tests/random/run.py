#!/usr/bin/env python3
"""Seeded random histories against the real orbitfolio-sync and the reference service.

  run.py --seeds 1-20 [--steps 30]          a range of seeds
  run.py --seeds 1-5000 --until 06:30       as many as fit before that time of day
  run.py --ctest                            the fixed sample, the scenarios and every regression case,
                                            then a few fresh seeds (--fresh, printed for replay)
  run.py --ctest-part sample                the fixed sample, the scenarios and the fresh seeds
  run.py --ctest-part regressions           the regression seeds and histories
  run.py --replay history.json              one recorded history, as it is

Needs the Secret Service of a test session; outside one it starts itself again inside
scripts/with-test-session.sh. The programs come from ORBITFOLIO_BUILD_DIR (default build-random)
and were built for ORBITFOLIO_BASE_URL (default http://127.0.0.1:29130).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SKIPPED = 77


def parse_seeds(text: str) -> list[int]:
    seeds: list[int] = []
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-", 1)
            seeds.extend(range(int(lo), int(hi) + 1))
        elif part:
            seeds.append(int(part))
    return seeds


def fresh_seeds(wanted: int | None) -> list[int]:
    """Seeds above every recorded one, different in each run."""
    if wanted is None:
        wanted = int(os.environ.get("ORBITFOLIO_RANDOM_FRESH", "2"))
    draw = random.SystemRandom()
    return [draw.randrange(1_000_000, 2**31) for _ in range(max(wanted, 0))]


def parse_until(text: str) -> float:
    """HH:MM today (or tomorrow, when that time has passed) as a time.time() value."""
    now = datetime.datetime.now()
    hh, mm = map(int, text.split(":"))
    end = now.replace(hour=hh, minute=mm, second=0, microsecond=0)
    if end <= now:
        end += datetime.timedelta(days=1)
    return end.timestamp()


def arguments() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seeds", default="1-10")
    p.add_argument("--steps", type=int, default=30)
    p.add_argument("--moves", choices=["all", "folder", "classic"], default="all",
                   help="folder: the moves before the live folder moves came; classic: those before the "
                        "folder moves came")
    p.add_argument("--until", help="HH:MM; start no new seed after this time of day")
    p.add_argument("--ctest", action="store_true", help="the fixed seeds, the scenarios and all regression cases")
    p.add_argument("--ctest-part", choices=["sample", "regressions"],
                   help="half of --ctest, so that ctest can run the two side by side (each on its own port)")
    p.add_argument("--fresh", type=int, default=None,
                   help="with --ctest: this many seeds never tried before, drawn anew each run "
                        "(default 2, or ORBITFOLIO_RANDOM_FRESH)")
    p.add_argument("--fresh-seconds", type=float, default=45,
                   help="start no further fresh seed once this long went to fresh seeds")
    p.add_argument("--replay", help="a history JSON file written by an earlier failure")
    p.add_argument("--no-shrink", action="store_true")
    p.add_argument("--shrink-seconds", type=float, default=900)
    p.add_argument("--keep-going", action="store_true", help="run the remaining seeds after a failure")
    p.add_argument("--out", default=os.environ.get("TMPDIR", "/tmp"), help="where failing histories go")
    p.add_argument("--verbose", "-v", action="store_true", help="print every step")
    p.add_argument("--build-dir")
    p.add_argument("--base-url")
    p.add_argument("--program", help="the orbitfolio-sync to drive (default: src/orbitfolio-sync of the build); "
                                     "it must have been built for the base URL")
    a = p.parse_args()
    if a.ctest_part:
        a.ctest = True
    return a


args = arguments()
os.environ.setdefault("ORBITFOLIO_BUILD_DIR", os.path.join(SOURCE_DIR, "build-random"))
os.environ.setdefault("ORBITFOLIO_BASE_URL", "http://127.0.0.1:29130")
if args.build_dir:
    os.environ["ORBITFOLIO_BUILD_DIR"] = os.path.abspath(args.build_dir)
if args.base_url:
    os.environ["ORBITFOLIO_BASE_URL"] = args.base_url
if not os.environ.get("ORBITFOLIO_IN_TEST_SESSION"):
    script = os.path.join(SOURCE_DIR, "scripts", "with-test-session.sh")
    os.execv(script, [script, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, HERE)
import support  # noqa: E402
import history  # noqa: E402
import regressions  # noqa: E402
from world import StopRun, World  # noqa: E402

CLI = os.path.abspath(args.program) if args.program else os.path.join(support.BUILD_DIR, "src", "orbitfolio-sync")


class Outcome:
    def __init__(self, world: World, records: list[str], failed_at: int | None):
        self.violations = list(world.violations)
        self.findings = list(world.findings)
        self.stats = dict(world.stats)
        self.records = records
        self.failed_at = failed_at


def run_history(service: support.Service, steps: list[dict], verbose: bool = False,
                stop_on: str | None = None) -> Outcome:
    """One history from a fresh service, HOME and index; stops at the first violation (of the
    given category, when one is given) and otherwise settles at the end."""
    world = World(service, CLI)
    records: list[str] = []
    failed_at = None
    try:
        world.start()
        for i, step in enumerate(steps):
            what = world.apply(i, step)
            world.check_step(i, step)
            world.stats["steps"] += 1
            records.append(what)
            if verbose:
                print("  %3d %-60s -> %s" % (i, history.describe(step)[:60], what), flush=True)
            if relevant(world.violations, stop_on):
                failed_at = i
                break
        else:
            world.settle()
            if relevant(world.violations, stop_on):
                failed_at = len(steps) - 1
    except StopRun as e:
        world.violate("harness", -1, str(e))
    finally:
        world.stop()
        service.clear_faults()
    return Outcome(world, records, failed_at)


def relevant(violations, category: str | None) -> bool:
    return any(category is None or v.invariant == category for v in violations)


def shrink(service: support.Service, steps: list[dict], category: str, deadline: float) -> list[dict]:
    """Delta debugging: drops chunks of steps, then single steps, while a replay from scratch
    still shows a violation of the same category."""
    def fails(candidate: list[dict]) -> bool:
        return relevant(run_history(service, candidate, stop_on=category).violations, category)

    items = list(steps)
    n = 2
    while len(items) >= 2 and time.time() < deadline:
        chunk = -(-len(items) // n)
        reduced = False
        for start in range(0, len(items), chunk):
            if time.time() >= deadline:
                break
            candidate = items[:start] + items[start + chunk:]
            if candidate and fails(candidate):
                items = candidate
                n = max(n - 1, 2)
                reduced = True
                print("    shrunk to %d steps" % len(items), flush=True)
                break
        if not reduced:
            if chunk == 1:
                break
            n = min(len(items), n * 2)
    return items


def print_history(steps: list[dict], records: list[str] | None = None) -> None:
    for i, step in enumerate(steps):
        tail = "  -> %s" % records[i] if records and i < len(records) else ""
        print("    %3d %s%s" % (i, history.describe(step), tail))


def report_failure(service, label: str, steps: list[dict], outcome: Outcome, out_dir: str,
                   do_shrink: bool, shrink_seconds: float) -> None:
    print("FAILED %s" % label)
    for v in outcome.violations:
        print("  %s" % v)
    failing = steps if outcome.failed_at is None else steps[:outcome.failed_at + 1]
    print("  history (%d steps, with what happened):" % len(failing))
    print_history(failing, outcome.records)
    path = os.path.join(out_dir, "orbitfolio-random-%s.json" % label.replace(" ", "-"))
    if do_shrink:
        category = outcome.violations[0].invariant
        print("  shrinking (category %s)…" % category, flush=True)
        if not relevant(run_history(service, failing, stop_on=category).violations, category):
            print("  the failure did not recur on replay (timing of a kill or cancel); not shrunk")
        else:
            failing = shrink(service, failing, category, time.time() + shrink_seconds)
            again = run_history(service, failing, stop_on=category)
            print("  shortest failing history (%d steps):" % len(failing))
            print_history(failing, again.records)
            for v in again.violations:
                print("    %s" % v)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(failing, f, ensure_ascii=False, indent=1)
    print("  written to %s (replay with --replay)" % path, flush=True)


# The live moves' figures, on each history's line when there were any.
LIVE_FIGURES = [("writers", "writers"), ("writer_versions", "versions written"),
                ("writes_on_removed", "on a removed file"), ("still_written", "skipped while written"),
                ("changed_while_sending", "uploads stopped"), ("went_back", "kept back as older"),
                ("editor_files", "editor files"), ("snapshots", "snapshots"), ("restores", "restores"),
                ("refused_restored", "refused put back")]


def start_service(patience: float = 60) -> support.Service:
    """The reference service on the port the program was built for. That port is fixed, so a
    port still held (a service of an earlier test on its way out) is waited for, not replaced."""
    deadline = time.monotonic() + patience
    while True:
        try:
            return support.Service()
        except RuntimeError as e:
            if time.monotonic() > deadline:
                raise
            print("waiting for port %s: %s" % (support.loopback_port(), e), flush=True)
            time.sleep(1)


def main() -> int:
    if support.loopback_port() is None:
        print("skipped: the programs were built for %r, not a loopback service" % support.BASE_URL)
        return 1 if support.loopback_required() else SKIPPED
    if not os.access(CLI, os.X_OK):
        print("no orbitfolio-sync at %s" % CLI)
        return 1
    jobs: list[tuple[str, list[dict]]] = []
    if args.replay:
        with open(args.replay, encoding="utf-8") as f:
            jobs.append(("replay %s" % os.path.basename(args.replay), json.load(f)))
    elif args.ctest:
        sample = args.ctest_part in (None, "sample")
        for seed in regressions.FIXED_SEEDS if sample else []:
            jobs.append(("seed %d" % seed, history.generate(seed, regressions.FIXED_STEPS)))
        for seed, steps, moves, _ in regressions.REGRESSION_SEEDS if args.ctest_part != "sample" else []:
            jobs.append(("regression seed %d/%d%s" % (seed, steps, "" if moves == "all" else " " + moves),
                         history.generate(seed, steps, moves)))
        # The scenarios go with the sample, so that the two halves take about as long.
        kinds = {None: ("scenarios", "regressions"), "sample": ("scenarios",), "regressions": ("regressions",)}
        for kind in kinds[args.ctest_part]:
            folder = os.path.join(HERE, kind)
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                if name.endswith(".json"):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        jobs.append(("%s %s" % (kind[:-1], name), json.load(f)))
        fresh = fresh_seeds(args.fresh) if sample else []
        if fresh:
            # Replaying the same sample every time searches nothing new; these are drawn from
            # the system's randomness, and printed first so that a failure can be run again
            # even when the run is cut short.
            print("fresh seeds this run: %s (replay one: tests/random/run.py --seeds N --steps %d)"
                  % (", ".join(map(str, fresh)), regressions.FIXED_STEPS), flush=True)
        jobs.extend(("fresh seed %d" % seed, None) for seed in fresh)
    else:
        jobs = [("seed %d" % s, None) for s in parse_seeds(args.seeds)]  # generated lazily
    until = parse_until(args.until) if args.until else None
    fresh_started = None

    service = start_service()
    totals = {"histories": 0, "steps": 0, "runs": 0, "cancelled": 0, "killed": 0, "second_refused": 0,
              "faults_consumed": 0, "refused_away": 0, "folder_changes": 0, "other_process": 0, "writers": 0,
              "writer_versions": 0, "writes_on_removed": 0, "still_written": 0, "changed_while_sending": 0,
              "went_back": 0, "editor_files": 0, "snapshots": 0, "restores": 0, "refused_restored": 0}
    failures: list[str] = []
    findings = 0
    finding_kinds: dict[str, int] = {}
    started = time.time()
    try:
        for label, steps in jobs:
            if until is not None and time.time() >= until:
                print("stopping: --until %s reached" % args.until)
                break
            if label.startswith("fresh seed "):
                # Bounded, so that a slow machine keeps the whole test command within its time.
                fresh_started = fresh_started or time.time()
                if time.time() - fresh_started >= args.fresh_seconds:
                    print("no further fresh seeds: %.0f s of them reached" % args.fresh_seconds)
                    break
                steps = history.generate(int(label.split()[2]), regressions.FIXED_STEPS)
            if steps is None:
                steps = history.generate(int(label.split()[1]), args.steps, args.moves)
            t0 = time.time()
            if args.verbose:
                print("%s:" % label, flush=True)
            outcome = run_history(service, steps, verbose=args.verbose)
            totals["histories"] += 1
            for key in totals:
                if key in outcome.stats:
                    totals[key] += outcome.stats[key]
            s = outcome.stats
            live = ", ".join("%d %s" % (s[key], name) for key, name in LIVE_FIGURES if s.get(key))
            print("%s: %d steps, %d runs (%d cancelled, %d killed, %d second runs refused, %d faults used)%s"
                  " %s in %.1fs" % (label, s["steps"], s["runs"], s["cancelled"], s["killed"],
                                    s["second_refused"], s["faults_consumed"], " [%s]" % live if live else "",
                                    "FAILED" if outcome.violations else "ok", time.time() - t0), flush=True)
            for finding in outcome.findings:
                findings += 1
                kind = finding.rpartition("(")[2].rstrip(")")
                finding_kinds[kind] = finding_kinds.get(kind, 0) + 1
                print("  finding (data loss the engine's documented behaviour allows): %s" % finding)
            if outcome.violations:
                failures.append(label)
                # Under ctest every case runs, and only the first failure is shrunk, so that
                # the test stays within its time limit.
                shrink_this = not args.no_shrink and not (args.ctest and len(failures) > 1)
                report_failure(service, label, steps, outcome, args.out, shrink_this,
                               min(args.shrink_seconds, 180) if args.ctest else args.shrink_seconds)
                if not args.keep_going and not args.ctest:
                    break
    finally:
        service.stop()
    print("%d histories, %d steps, %d sync runs (%d cancelled, %d killed), %d faults used, %d findings, "
          "%d failures, %.0fs" % (totals["histories"], totals["steps"], totals["runs"], totals["cancelled"],
                                  totals["killed"], totals["faults_consumed"], findings, len(failures),
                                  time.time() - started))
    print("runs refused with the folder away: %d; folder changes at login: %d; logouts and logins of "
          "another process during a run: %d" % (totals["refused_away"], totals["folder_changes"],
                                                 totals["other_process"]))
    print("writers during runs: %d with %d versions (%d landed on a file the run had removed); files "
          "skipped while written: %d; uploads stopped as the file changed: %d; older versions kept back: %d"
          % (totals["writers"], totals["writer_versions"], totals["writes_on_removed"], totals["still_written"],
             totals["changed_while_sending"], totals["went_back"]))
    print("editors' leftover files: %d; snapshots: %d; restores: %d; runs refused in a folder put back: %d"
          % (totals["editor_files"], totals["snapshots"], totals["restores"], totals["refused_restored"]))
    for kind, count in sorted(finding_kinds.items(), key=lambda kv: -kv[1]):
        print("findings: %d × %s" % (count, kind))
    if failures:
        print("failed: %s" % ", ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
