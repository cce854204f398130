#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Returns at once when all of them are present; fetches nothing but Debian packages
# (and, for the page tests, the npm packages pinned in tests/page/package-lock.json).
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config clang-format clang libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libcurl4-openssl-dev libsqlite3-dev libbrotli-dev brotli nlohmann-json3-dev libssl-dev
  googletest libgtest-dev
  # test tooling: private session bus, keyring, X server, browser engine
  python3 gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth xdotool x11-utils
  webkit2gtk-driver chromium openssl ca-certificates procps
  # GdkPixbuf's SVG loader: the tray, window and notification icons are SVG, and a minimal
  # system has no loader for them
  librsvg2-common
  # the accessibility bus and Debian's Python bindings to read it; a minimal tray host for
  # screenshots (the indicator's menu drawn as panels draw it)
  at-spi2-core gir1.2-atspi-2.0 python3-gi gir1.2-gtk-3.0 gir1.2-dbusmenu-gtk3-0.4
  # packaging: the .deb and its checks
  dpkg-dev lintian desktop-file-utils appstream man-db
  # systemd-analyze checks the user unit; setpriv (util-linux) runs a second user in tests
  systemd util-linux
  # the power-cut tests put the sync folder on an ext4 image in a loop device
  e2fsprogs mount
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# This machine may carry a Node.js from elsewhere; Debian's npm conflicts with it, so
# Debian's nodejs and npm are only installed where no node/npm exists at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
