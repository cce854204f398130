#!/usr/bin/env bash
# Where the time of workloads A, B and C goes: one round of each at a smaller size (2,000
# files by default), then one more run of the program under `strace -f -c -w` (time spent
# in each system call) and one under `perf record -e cpu-clock -g` (where the CPU goes), and
# the floors (curl, sqlite_floor) under strace too. Reports land in DIR.
#
#   bench/profile.sh [DIR] [FILES] [more bench/run.sh options, e.g. --port 29196]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-/tmp/orbitfolio-bench-profile}")
files=${2:-2000}
mkdir -p "$out"
command -v perf >/dev/null || { echo "profile: perf is missing (apt-get install linux-perf)" >&2; exit 1; }
shift $(( $# < 2 ? $# : 2 ))
exec bench/run.sh --only ABC --files "$files" --runs 1 --warmup 0 --peer-runs 0 --profile "$out" "$@"
