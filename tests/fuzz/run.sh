#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 30), starting from the committed
# corpus (tests/fuzz/corpus/<target>: the hand-written seeds and what earlier long runs found,
# minimised). Fails when any target crashes, leaks, times out or breaks a property; the input
# that did it is left in build-fuzz/findings/<target>/ (or $FUZZ_BUILD_DIR/findings/) for a
# regression test.
#   tests/fuzz/run.sh [seconds] [target...]
# With FUZZ_GROW_CORPUS=1, a run that passed merges into the committed corpus the inputs that
# reach code it did not reach yet (libFuzzer's -merge=1): how the corpus grows after a long run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${1:-30}
shift || true
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs=${FUZZ_BUILD_JOBS:-2}

# FUZZ_DEBUG_INFO=-g1 keeps line tables only: reports keep their lines, the build is faster.
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 ${FUZZ_DEBUG_INFO:--g} -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_config_text fuzz_login_response fuzz_changes_response fuzz_commands fuzz_http_text fuzz_paths)
fi

# Runs one target for $seconds and leaves its result line in $build/$1.result.
fuzz_one() {
  local t=$1
  # The committed seeds stay small: new inputs go to a working copy outside the tree.
  local work="$build/corpus/$t" findings="$build/findings/$t" log="$build/$t.log"
  mkdir -p "$work" "$findings"
  local status=0 result
  # One input may take at most 10 s; memory at most 2 GB. The run ends after $seconds.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict="$root/tests/fuzz/json.dict" -artifact_prefix="$findings/" \
      "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then result=ok; else result="FAILED ($status)"; fi
  if [ "$status" -eq 0 ] && [ "${FUZZ_GROW_CORPUS:-0}" = 1 ]; then
    local before
    before=$(ls "$root/tests/fuzz/corpus/$t" | wc -l)
    # Edges only (no hit counts): a corpus that reaches the same code in a tenth of the files.
    "$build/$t" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 "$root/tests/fuzz/corpus/$t" "$work" \
      >"$build/$t.merge.log" 2>&1
    result="$result, corpus $before -> $(ls "$root/tests/fuzz/corpus/$t" | wc -l)"
  fi
  printf '%-24s %12s %10s %8s\n' "$t" "${runs:-?}" "${rate:-?}" "$result" >"$build/$t.result"
  if [ "$status" -ne 0 ]; then
    {
      grep -E 'ERROR|property broken|detail:|SUMMARY|^    #[0-9]' "$log" | head -30 || true
      echo "  log: $log; reproducer in $findings/"
    } >"$build/$t.failure"
  fi
}

# Each target fuzzes on one core; as many run at once as there are build jobs, each for the
# full $seconds.
rm -f "$build"/*.result "$build"/*.failure
running=()
for t in "${targets[@]}"; do
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait "${running[0]}" || true
    running=("${running[@]:1}")
  fi
  fuzz_one "$t" &
  running+=("$!")
done
for pid in "${running[@]}"; do wait "$pid" || true; done

failed=()
printf '%-24s %12s %10s %8s\n' target executions exec/s result
for t in "${targets[@]}"; do
  cat "$build/$t.result" 2>/dev/null || echo "$t: no result"
  if [ -f "$build/$t.failure" ] || [ ! -f "$build/$t.result" ]; then
    failed+=("$t")
    cat "$build/$t.failure" >&2 2>/dev/null || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
