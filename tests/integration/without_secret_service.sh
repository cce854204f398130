#!/usr/bin/env bash
# Runs a command on a session bus of its own that offers no Secret Service at all.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile &
pid=$!
for _ in $(seq 1 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" ORBITFOLIO_NO_SECRET_SERVICE=1 "$@"
