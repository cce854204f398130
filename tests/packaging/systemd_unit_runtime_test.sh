#!/usr/bin/env bash
# The user unit's sandbox as a running user service manager builds it, not as the offline
# analysis counts it: the daemon started from the unit must run in a user namespace of its
# own (PrivateUsers), see /usr read-only (ProtectSystem), a /tmp of its own (PrivateTmp) and
# a /dev without the host's devices (PrivateDevices). Needs a user service manager
# (`systemctl --user`); skipped (77), saying why, where none runs.
#   systemd_unit_runtime_test.sh PROGRAM
set -euo pipefail

program=$1
source_unit=$(dirname "$0")/../../data/systemd/orbitfolio-sync.service
fail() { echo "FAIL: $*" >&2; exit 1; }

state=$(systemctl --user is-system-running 2>/dev/null || true)
case "$state" in
  running | degraded) ;;
  *)
    echo "skipped: no user service manager answers (systemctl --user: '${state:-no answer}'; PID 1 is" \
         "$(cat /proc/1/comm)): a user manager needs a system manager that gives it a cgroup of its own" >&2
    exit 77
    ;;
esac

unit=orbitfolio-sync-sandbox-$$.service
unit_dir="${XDG_RUNTIME_DIR:?}/systemd/user"
mkdir -p "$unit_dir"
sed "s#^ExecStart=/usr/bin/orbitfolio-sync #ExecStart=$program #" "$source_unit" > "$unit_dir/$unit"
cleanup() {
  systemctl --user stop "$unit" 2>/dev/null || true
  rm -f "$unit_dir/$unit"
  systemctl --user daemon-reload || true
}
trap cleanup EXIT
systemctl --user daemon-reload
systemctl --user start "$unit"

pid=0
for _ in $(seq 1 600); do
  pid=$(systemctl --user show -p MainPID --value "$unit")
  [ "$pid" != 0 ] && [ -r "/proc/$pid/mountinfo" ] && break
  sleep 0.1
done
[ "$pid" != 0 ] || fail "the daemon did not start: $(systemctl --user status "$unit" 2>&1 | tail -5)"

[ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] \
  || fail "the daemon shares the manager's user namespace (PrivateUsers)"
# mountinfo: field 5 is the mount point, field 6 its options, the file system type follows " - ".
awk '$5 == "/usr" { split($6, o, ","); if (o[1] == "ro") found = 1 } END { exit !found }' \
  "/proc/$pid/mountinfo" || fail "/usr is writable for the daemon (ProtectSystem)"
[ "$(stat -Lc %d:%i "/proc/$pid/root/tmp")" != "$(stat -Lc %d:%i /tmp)" ] \
  || fail "the daemon shares the host's /tmp (PrivateTmp)"
awk '$5 == "/dev" { for (i = 7; i <= NF; i++) if ($i == "-") type = $(i + 1); if (type == "tmpfs") found = 1 }
     END { exit !found }' "/proc/$pid/mountinfo" || fail "the daemon sees the host's /dev (PrivateDevices)"
echo "sandbox in effect for PID $pid"
