#!/usr/bin/env bash
# Sets up, builds and runs the program against a local demo service.
#
# The demo build talks to the reference service on a loopback port; its configuration, cache
# index and sync folder live under build/demo/home, never in the user's own HOME. With a
# display it opens the desktop program (sign in with the demo account printed below); without
# one it signs in and syncs with orbitfolio-sync and prints the synced tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${ORBITFOLIO_DEMO_PORT:-29120}
build="$root/build/demo"
demo_email=demo@orbitfolio.test
demo_password=demo-app-password

if [ -z "${ORBITFOLIO_DEMO_SETUP_DONE:-}" ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBITFOLIO_TESTS=OFF \
    -DORBITFOLIO_BASE_URL="http://127.0.0.1:$port" >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
fi

# The token needs a Secret Service. Without a session bus (a bare console or SSH login) the
# demo brings its own bus with an unlocked keyring.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${ORBITFOLIO_DEMO_BUS:-}" ]; then
  exec env ORBITFOLIO_DEMO_SETUP_DONE=1 ORBITFOLIO_DEMO_BUS=1 dbus-run-session -- "$0" "$@"
fi
if [ -n "${ORBITFOLIO_DEMO_BUS:-}" ]; then
  printf 'demo' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
fi

home="$build/home"
mkdir -p "$home"
service_dir=$(mktemp -d)
python3 -S "$root/tools/reference_service/server.py" --port "$port" --port-file "$service_dir/port" \
  --demo --quiet &
service_pid=$!
cleanup() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  rm -rf "$service_dir"
}
trap cleanup EXIT
for _ in $(seq 1 600); do
  [ -f "$service_dir/port" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "Der Demo-Dienst startet nicht (Port $port belegt?)." >&2; exit 1; }
  sleep 0.05
done

export HOME="$home"
folder="$home/Orbitfolio-Cloud"
echo "Demo-Dienst: http://127.0.0.1:$port"
echo "Demo-Konto:  E-Mail $demo_email, App-Passwort $demo_password"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$build/src/platform/orbitfolio-cloud-sync" ]; then
  echo "Das Fenster öffnet sich; beenden über das Tray-Menü (\"Beenden\") oder mit Strg+C hier."
  "$build/src/platform/orbitfolio-cloud-sync" || true
else
  cli="$build/src/orbitfolio-sync"
  printf '%s\n' "$demo_password" | "$cli" login --email "$demo_email" --folder "$folder"
  "$cli" sync
  echo
  echo "Sync-Ordner $folder:"
  (cd "$folder" && find . -mindepth 1 | sort | sed 's|^\./|  |')
fi
