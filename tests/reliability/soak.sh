#!/usr/bin/env bash
# The reliability suite COUNT times in a row (default 20) while two busy loops keep both cores
# of a two-core machine busy: a test that holds only when it gets the processor in time fails
# here. Each round runs in its own private test session; the loops are stopped by their process
# ids at the end.
#   tests/reliability/soak.sh BUILD_DIR [COUNT]
# BUILD_DIR is a configured and built tree whose service URL is a loopback port (scripts/test.sh
# makes build/ci). Every round's log stays in BUILD_DIR/soak/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: soak.sh BUILD_DIR [COUNT]}" && pwd)
count=${2:-20}
logs="$build/soak"
mkdir -p "$logs"
export ORBITFOLIO_REQUIRE_LOOPBACK=1

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  loops+=("$!")
done

passed=0
failed=0
started=$SECONDS
for round in $(seq 1 "$count"); do
  log="$logs/round-$round.log"
  t0=$SECONDS
  if "$root/scripts/with-test-session.sh" ctest --test-dir "$build" -L reliability \
      --output-on-failure -j 2 >"$log" 2>&1; then
    passed=$((passed + 1))
    result=passed
  else
    failed=$((failed + 1))
    result="FAILED: $(grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^ *//' | tr '\n' ' ')"
  fi
  echo "round $round/$count: $(sed -n 's/.*tests passed, \(.*\)/\1/p' "$log" | tail -1) $result ($((SECONDS - t0)) s)"
done
echo "soak: $count rounds in $((SECONDS - started)) s beside two busy loops"
echo "soak: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
