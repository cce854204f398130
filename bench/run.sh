#!/usr/bin/env bash
# The one command for the benchmarks: installs what they need, builds orbitfolio-sync for the
# loopback service port, builds the SQLite floor program, and runs every workload inside a
# private session (its own D-Bus and unlocked keyring, where the program keeps its token).
#
#   bench/run.sh [--quick] [--runs N] [--warmup N] [--only LETTERS] [--json FILE]
#                [--files N] [--big-files N] [--bin PATH] [--port N] [--no-setup] [--no-desktop]
#
# --quick: tiny sizes, one round, no warm-up; a smoke run of a few seconds (after the build).
# --bin:   an orbitfolio-sync already built with ORBITFOLIO_BASE_URL=http://127.0.0.1:PORT;
#          skips the build of the program.
# --port:  the service port (default 29199); another one gets a build directory of its own.
# --no-desktop: build and measure only orbitfolio-sync, not the desktop program (workload G).
# Everything else goes to bench/bench.py (see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
setup=1
desktop=1
bin=""
port=29199
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-setup) setup=0 ;;
    --no-desktop) desktop=0 ;;
    --bin) bin=$(realpath "$2"); shift ;;
    --bin=*) bin=$(realpath "${1#--bin=}") ;;
    --port) port=$2; shift ;;
    --port=*) port=${1#--port=} ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pass+=("$1") ;;
  esac
  shift
done

case "$port" in ''|*[!0-9]*) echo "run.sh: --port takes a number" >&2; exit 2 ;; esac
build="$root/build-bench"
[ "$port" = 29199 ] || build="$root/build-bench-$port"

if [ "$setup" = 1 ]; then
  "$root/bench/setup.sh"
fi

desktop_args=()
if [ -z "$bin" ]; then
  targets=(orbitfolio-sync)
  [ "$desktop" = 1 ] && targets+=(orbitfolio-cloud-sync)
  echo "== building ${targets[*]} in $build" >&2
  mkdir -p "$build"
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBITFOLIO_DESKTOP=$([ "$desktop" = 1 ] && echo ON || echo OFF) \
      -DORBITFOLIO_TESTS=OFF -DORBITFOLIO_BASE_URL=http://127.0.0.1:$port >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    exit 1
  fi
  # Two jobs at most: the machine has two cores and others build on it too.
  make -C "$build" -j2 "${targets[@]}" >"$build/make.log" 2>&1 || { tail -50 "$build/make.log" >&2; exit 1; }
  bin="$build/src/orbitfolio-sync"
  [ "$desktop" = 1 ] && desktop_args=(--desktop-bin "$build/src/platform/orbitfolio-cloud-sync")
fi

floor_dir="$build/bench"
mkdir -p "$floor_dir"
if [ ! -x "$floor_dir/sqlite_floor" ] || [ "$root/bench/sqlite_floor.cpp" -nt "$floor_dir/sqlite_floor" ]; then
  g++ -std=c++20 -O2 -o "$floor_dir/sqlite_floor" "$root/bench/sqlite_floor.cpp" -lsqlite3
fi
if [ ! -f "$floor_dir/flush_counter.so" ] || [ "$root/bench/flush_counter.c" -nt "$floor_dir/flush_counter.so" ]; then
  gcc -O2 -shared -fPIC -o "$floor_dir/flush_counter.so" "$root/bench/flush_counter.c" -ldl
fi

exec "$root/scripts/with-test-session.sh" python3 -S "$root/bench/bench.py" \
  --bin "$bin" --port "$port" --sqlite-floor "$floor_dir/sqlite_floor" "${desktop_args[@]}" "${pass[@]}"
