#!/usr/bin/env bash
# Runs a command inside a private test session: its own HOME and XDG_RUNTIME_DIR, its own
# D-Bus session bus with an unlocked gnome-keyring (so the "default" collection exists), and
# its own Xvfb display. Nothing touches the user's own keyring, caches or display. Every
# daemon is stopped by its process id when the command ends.
set -euo pipefail

if [ -z "${ORBITFOLIO_IN_TEST_SESSION:-}" ]; then
  session_root=$(mktemp -d /tmp/orbitfolio-session-XXXXXX)
  mkdir -p "$session_root/home" "$session_root/runtime"
  chmod 700 "$session_root/runtime"
  trap 'rm -rf "$session_root"' EXIT
  status=0
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$session_root/home" XDG_RUNTIME_DIR="$session_root/runtime" \
    ORBITFOLIO_IN_TEST_SESSION=1 ORBITFOLIO_SESSION_ROOT="$session_root" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The keyring daemon forks; its output names the control socket, and its pid we take from it.
keyring_env=$(printf 'test-session-password' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null || true)
keyring_pid=$(printf '%s\n' "$keyring_env" | sed -n 's/^GNOME_KEYRING_PID=//p')
if [ -n "$keyring_pid" ]; then pids+=("$keyring_pid"); fi

# A display of our own: the first number without a lock file whose server really comes up.
# Another session may take the same number at the same moment; its server then wins the lock,
# ours ends, and we try the next number instead of talking to someone else's display.
display_number=90
while :; do
  while [ -e "/tmp/.X${display_number}-lock" ] || [ -e "/tmp/.X11-unix/X${display_number}" ]; do
    display_number=$((display_number + 1))
  done
  # -noreset: otherwise the server resets whenever its last client leaves and refuses
  # connections meanwhile; parallel tests come and go at any moment.
  Xvfb ":${display_number}" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  while kill -0 "$xvfb_pid" 2>/dev/null && ! xdpyinfo -display ":${display_number}" >/dev/null 2>&1; do
    sleep 0.05
  done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ "$(cat "/tmp/.X${display_number}-lock" 2>/dev/null | tr -d ' ')" = "$xvfb_pid" ]; then
    break
  fi
  wait "$xvfb_pid" 2>/dev/null || true
  display_number=$((display_number + 1))
done
pids+=("$xvfb_pid")
export DISPLAY=":${display_number}"

"$@"
