#!/usr/bin/env bash
# Sets up, builds and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" >/dev/null
cmake --build "$root/build/release" -j "$(nproc 2>/dev/null || echo 2)"
echo "Built the core library in build/release; the programs come with the next changes."
