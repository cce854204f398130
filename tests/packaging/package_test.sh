#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, checks it with lintian, installs it
# into a scratch root and checks that what it installs validates and starts.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/orbitfolio-package-XXXXXX)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(basename "$deb")"

# lintian refuses nothing at error level; warnings are reported, not fatal.
lintian --fail-on error --allow-root "$deb" || fail "lintian reports errors"

control=$(dpkg-deb -f "$deb")
for dep in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsqlite3-0 libayatana-appindicator3-1 librsvg2-common; do
  grep -q "^Depends:.*$dep" <<<"$control" || fail "Depends lacks $dep"
done
# The protocol restrictions on requests and redirects need libcurl 7.85; the symbols alone ask
# for less.
grep -q '^Depends:.*libcurl4 (>= 7\.85' <<<"$control" || fail "Depends lacks libcurl4 (>= 7.85)"
grep -q '^Recommends:.*gnome-keyring' <<<"$control" || fail "no Secret Service recommended"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/orbitfolio-cloud-sync usr/bin/orbitfolio-sync \
         usr/share/applications/com.orbitfolio.CloudSync.desktop \
         etc/xdg/autostart/com.orbitfolio.CloudSync.desktop \
         usr/share/metainfo/com.orbitfolio.CloudSync.metainfo.xml \
         usr/share/man/man1/orbitfolio-sync.1.gz usr/share/man/man1/orbitfolio-cloud-sync.1.gz \
         usr/share/bash-completion/completions/orbitfolio-sync \
         usr/lib/systemd/user/orbitfolio-sync.service \
         usr/share/icons/hicolor/32x32/apps/com.orbitfolio.CloudSync.png \
         usr/share/icons/hicolor/128x128/apps/com.orbitfolio.CloudSync.png \
         usr/share/icons/hicolor/256x256/apps/com.orbitfolio.CloudSync.png \
         usr/share/icons/hicolor/scalable/apps/com.orbitfolio.CloudSync.svg \
         usr/share/icons/hicolor/symbolic/apps/com.orbitfolio.CloudSync-symbolic.svg \
         usr/share/icons/hicolor/scalable/status/com.orbitfolio.CloudSync-syncing.svg \
         usr/share/icons/hicolor/scalable/status/com.orbitfolio.CloudSync-error.svg; do
  [ -e "$root/$f" ] || fail "missing $f"
done
if dpkg-deb -c "$deb" | grep -q -- '-test-'; then fail "a test variant is in the package"; fi
# The web view's module, where the installed program looks for it (relative to /usr/bin).
[ -n "$(find "$root/usr/lib" -path '*/orbitfolio-cloud-sync/orbitfolio-cloud-sync-web.so')" ] \
  || fail "the web view module is missing"
grep -q '^Depends:.*libwebkit2gtk-4.1-0' <<<"$control" || fail "Depends lacks WebKit (needed by the module)"
grep -q '^Exec=orbitfolio-cloud-sync --autostart$' "$root/etc/xdg/autostart/com.orbitfolio.CloudSync.desktop" \
  || fail "the autostart entry does not say --autostart"

desktop-file-validate "$root/usr/share/applications/com.orbitfolio.CloudSync.desktop" \
  "$root/etc/xdg/autostart/com.orbitfolio.CloudSync.desktop" || fail "desktop files do not validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.orbitfolio.CloudSync.metainfo.xml" >/dev/null \
  || fail "AppStream metadata does not validate"
zcat "$root/usr/share/man/man1/orbitfolio-sync.1.gz" | man -l - >/dev/null 2>&1 || true
bash -n "$root/usr/share/bash-completion/completions/orbitfolio-sync" || fail "completion is not valid bash"
# The user service restarts on failure but gives up after a burst, instead of looping.
unit="$root/usr/lib/systemd/user/orbitfolio-sync.service"
grep -q '^Restart=on-failure' "$unit" && grep -q '^StartLimitBurst=' "$unit" || fail "unit restart policy"

# Built with Debian's hardening set, every ELF file the package installs: the programs and
# the web view's module read what a hostile service or folder hands them.
module=$(find "$root/usr/lib" -path '*/orbitfolio-cloud-sync/orbitfolio-cloud-sync-web.so')
for elf in "$root/usr/bin/orbitfolio-cloud-sync" "$root/usr/bin/orbitfolio-sync" "$module"; do
  name=${elf#"$root/"}
  readelf -hW "$elf" | grep -Eq 'Type:[[:space:]]+DYN' || fail "$name is not position independent"
  readelf -dW "$elf" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$name lacks BIND_NOW (full RELRO)"
  readelf -lW "$elf" | grep -q 'GNU_RELRO' || fail "$name lacks RELRO"
  readelf -lW "$elf" | grep 'GNU_STACK' | grep -q 'RWE' && fail "$name has an executable stack"
  symbols=$(nm -D --undefined-only "$elf")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  # FORTIFY turns a call into its _chk form only where the compiler knows the destination's
  # size; the web view module copies only through std::string, where it never does, so it is
  # left out here as Debian's hardening-check would report it ("no protectable functions").
  if [ "$elf" != "$module" ]; then
    grep -Eq '__[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" \
      || fail "$name calls no fortified (_chk) function"
  fi
  # -fcf-protection puts an ENDBR64 landing pad at every function that may be called
  # indirectly; without it only the two of the compiler's start files are there. (The IBT and
  # SHSTK notes themselves cannot be checked: the linker sets them only when every object
  # carries them, and Debian 12's C library start files, crt1.o and crti.o, do not.)
  pads=$(objdump -d --no-show-raw-insn "$elf" | grep -c endbr64 || true)
  [ "$pads" -ge 20 ] || fail "$name has $pads ENDBR64 landing pads: not built with -fcf-protection"
done
# The switch that lets WebKitWebDriver drive the desktop program belongs to test builds only.
if grep -a -F -q -- '--automation' "$root/usr/bin/orbitfolio-cloud-sync"; then
  fail "the packaged desktop program knows --automation"
fi

version=$("$root/usr/bin/orbitfolio-sync" --version)
[ "$version" = "orbitfolio-sync 0.1.0" ] || fail "installed orbitfolio-sync says '$version'"

# The installed desktop program, started signed out, maps its window.
if [ -n "${DISPLAY:-}" ]; then
  home="$scratch/home"
  mkdir -p "$home"
  HOME="$home" "$root/usr/bin/orbitfolio-cloud-sync" >/dev/null 2>"$scratch/app.err" &
  app_pid=$!
  xdotool search --sync --onlyvisible --name '^Orbitfolio Cloud Sync$' >/dev/null &
  search=$!
  for _ in $(seq 1 600); do kill -0 "$search" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$search" 2>/dev/null; then
    kill "$search"
    cat "$scratch/app.err" >&2
    fail "the installed desktop program shows no window"
  fi
  # The shown window loads the page through the installed module: WebKit's processes appear.
  for _ in $(seq 1 600); do pgrep -P "$app_pid" >/dev/null && break; sleep 0.1; done
  pgrep -P "$app_pid" >/dev/null || { cat "$scratch/app.err" >&2; fail "the installed program shows no page"; }
  # A second start with --automation must hand over to the running program and end, as any
  # second start does; a program that took the switch would run apart, open to a driver.
  status=0
  HOME="$home" timeout 60 "$root/usr/bin/orbitfolio-cloud-sync" --automation >/dev/null 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail "the packaged desktop program accepts --automation (it kept running apart)"
else
  echo "no display: the desktop program's window is not checked"
fi
