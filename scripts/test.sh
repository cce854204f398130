#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the core under AddressSanitizer and
# UndefinedBehaviorSanitizer first, then everything (core, programs, reference service, page)
# in a normal build with warnings as errors. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests spend their time waiting for a service, a subprocess or the disk, not computing:
# twice as many at once as there are cores. Tests that need something of the test session for
# themselves (the keyring, the fixed service port, the session bus, loop devices) share a
# resource lock and run one after another, beside the rest.
test_jobs=$((jobs * 2))
# CI's loopback port for the reference service (the randomized tester's two halves take the next
# two); a developer running the suite beside others picks another one.
port=${ORBITFOLIO_TEST_PORT:-29110}
# Line tables only (-g1) instead of full debug information: sanitizer reports and backtraces
# keep their files and lines, the machine code is the same, and an optimised compile of our
# template-heavy files takes about a quarter less. Nobody attaches a debugger to these builds.
debug_info=-g1
started=$SECONDS
stage() { echo "== [$((SECONDS - started)) s] $*"; }
trap 'echo "== [$((SECONDS - started)) s] test command ended"' EXIT

"$root/scripts/setup.sh"

# A test that finds the programs built for a service other than the loopback one fails
# instead of skipping: a whole class skipped would otherwise pass its stage with nothing run.
export ORBITFOLIO_REQUIRE_LOOPBACK=1

stage "sanitizer build (core, orbitfolio-sync and their tests)"
# The same loopback service port as the full build below (the stages run one after the other),
# so that the kill and secret-scan tests run orbitfolio-sync under the sanitizers too.
cmake -S "$root" -B "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DORBITFOLIO_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" \
  -DORBITFOLIO_SANITIZE=ON -DORBITFOLIO_DESKTOP=OFF -DORBITFOLIO_BASE_URL=http://127.0.0.1:$port >/dev/null
cmake --build "$root/build/asan" -j "$jobs"
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$root/scripts/with-test-session.sh" ctest --test-dir "$root/build/asan" -L 'unit|integration|reliability' \
  --output-on-failure -j "$test_jobs"

stage "fuzz targets (clang, libFuzzer + ASan + UBSan), briefly; tests/fuzz/run.sh 120 for a longer run"
FUZZ_BUILD_DIR="$root/build/fuzz" FUZZ_BUILD_JOBS="$jobs" FUZZ_DEBUG_INFO="$debug_info" "$root/tests/fuzz/run.sh" 10

stage "full build and test suite"
# The programs under test talk to the reference service on a fixed loopback port (below the
# range the kernel hands out as source ports, so no client connection can be holding it); the
# desktop program's automation variant is built with the tests.
# No precompiled headers here: with them, g++ 12 at -O2 inlines std::string's operator+ so that
# -Warray-bounds reports overflows of a temporary's inline buffer that cannot happen, and warnings
# are errors. The sanitizer build above (-O0) keeps them.
cmake -S "$root" -B "$root/build/ci" -DORBITFOLIO_WERROR=ON -DORBITFOLIO_PRECOMPILED_HEADERS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug_info -DNDEBUG" \
  -DORBITFOLIO_BASE_URL=http://127.0.0.1:$port >/dev/null
cmake --build "$root/build/ci" -j "$jobs"
stage "full test suite"
"$root/scripts/with-test-session.sh" ctest --test-dir "$root/build/ci" --output-on-failure -j "$test_jobs"
