#!/bin/sh
# Runs the page tests against ui/index.html in Debian's Chromium.
set -eu
cd "$(dirname "$0")"

if [ ! -x /usr/bin/chromium ]; then
  echo "run.sh: /usr/bin/chromium is missing (Debian package 'chromium')" >&2
  exit 1
fi

# Reinstall only when the lock file changed since the last install.
stamp=node_modules/.lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
fi

exec node --test ./*.test.js
