#!/usr/bin/env bash
# The user unit as systemd reads it: it must parse and name an existing program, and its
# sandbox must keep systemd-analyze's exposure level below 5 ("OK"). Runs without a running
# systemd (offline analysis); skipped (77) where systemd-analyze is missing.
set -euo pipefail

program=$1
source_unit=$(dirname "$0")/../../data/systemd/orbitfolio-sync.service
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze missing" >&2; exit 77; }

scratch=$(mktemp -d /tmp/orbitfolio-unit-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime"
# The built program in place of the installed one, so that verify can check it exists.
sed "s#^ExecStart=/usr/bin/orbitfolio-sync #ExecStart=$program #" "$source_unit" > "$scratch/orbitfolio-sync.service"
grep -q "^ExecStart=$program daemon$" "$scratch/orbitfolio-sync.service"

systemd-analyze --user verify --man=no "$scratch/orbitfolio-sync.service"
# The threshold counts in tenths: 49 is an exposure of 4.9.
systemd-analyze --user security --offline=true --threshold=49 "$scratch/orbitfolio-sync.service"
