#!/usr/bin/env bash
# Installs the Debian packages that the benchmark harness needs beyond scripts/setup.sh:
# the peer (rclone against nginx's WebDAV, which needs the dav-ext module for PROPFIND),
# timing and tracing tools. Returns at once when everything is present.
set -euo pipefail

packages=(rclone nginx-light libnginx-mod-http-dav-ext hyperfine strace time sqlite3 curl openssl
  python3 g++ libsqlite3-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "bench/setup: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
# No recommends: nginx's own service must not be started or enabled as a side effect more
# than the package does by itself; the harness runs its own instance on a loopback port.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
