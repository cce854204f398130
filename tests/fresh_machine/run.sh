#!/usr/bin/env bash
# Runs the README's two commands as a new user would: on a minimal Debian 12 root made with
# debootstrap, in a clean clone of one commit, as root. Nothing of this machine's installed
# packages leaks in; only what a machine needs to reach the package registries is copied (the CA
# certificates, apt's sources and settings, npm's configuration, DNS).
#
#   tests/fresh_machine/run.sh [COMMIT] [DIR]
#
# COMMIT defaults to HEAD of this repository; DIR (default /var/tmp/orbitfolio-fresh-root, about
# 3 GB after a run) holds a pristine base root that later runs reuse (DIR/base), the root of the
# current run (DIR/run, made anew from the base each time) and the logs (DIR/logs). Must run as
# root on Debian; installs debootstrap on this machine if it is missing.
#
# The root is entered with a mount namespace and pivot_root, not chroot: the kernel refuses new
# user namespaces to a chrooted process, and WebKit's sandbox needs them. It gets its own proc,
# /tmp, /dev/shm and devpts; /dev is this machine's, so that the power-cut tests find loop devices.
# The root shares this machine's network: ORBITFOLIO_TEST_PORT, if set, is handed on to the test
# command so that its service port does not meet another suite's on this machine.
# FRESH_RUN_TIMEOUT (seconds, default 3600) bounds each of the two commands. FRESH_STEPS
# (default "run test") names the commands to run; FRESH_REUSE_ROOT=1 keeps DIR/run as an
# earlier run left it (its packages installed) and only puts a new clean clone into it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$repo" rev-parse "${1:-HEAD}")
dir=${2:-/var/tmp/orbitfolio-fresh-root}
limit=${FRESH_RUN_TIMEOUT:-3600}
base="$dir/base"
run="$dir/run"
logs="$dir/logs"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_machine: must run as root (debootstrap, mounts, pivot_root)" >&2
  exit 1
fi
mkdir -p "$dir" "$logs"
started=$SECONDS
say() { echo "fresh_machine [$((SECONDS - started)) s]: $*"; }

# The Debian mirror this machine's apt uses: the first "URIs:" (deb822) or "deb" line.
mirror() {
  local uri
  uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1 || true)
  if [ -z "$uri" ]; then
    uri=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1 || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

if [ ! -f "$base/.orbitfolio-base-complete" ]; then
  command -v debootstrap >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
  rm -rf "$base"
  say "debootstrap --variant=minbase bookworm from $(mirror)"
  debootstrap --variant=minbase bookworm "$base" "$(mirror)" >"$logs/debootstrap.log" 2>&1 ||
    { tail -20 "$logs/debootstrap.log" >&2; exit 1; }
  touch "$base/.orbitfolio-base-complete"
fi

if [ "${FRESH_REUSE_ROOT:-0}" = 1 ] && [ -d "$run/usr" ]; then
  say "the root of the last run, its packages installed"
  rm -rf "$run/root/orbitfolio"
else
  say "a new root from the base"
  rm -rf "$run"
  cp -a "$base" "$run"
  rm -f "$run/.orbitfolio-base-complete"
fi

# How this machine reaches Debian's and npm's registries.
cp -a /etc/resolv.conf /etc/hosts "$run/etc/" 2>/dev/null || true
rm -rf "$run/etc/ssl" && cp -a /etc/ssl "$run/etc/ssl"
if [ -d /usr/local/share/ca-certificates ]; then
  # Kept by update-ca-certificates when the ca-certificates package is installed in the root.
  mkdir -p "$run/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$run/usr/local/share/ca-certificates/"
fi
rm -f "$run/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
         /etc/apt/apt.conf.d/* /etc/apt/auth.conf.d/* /etc/apt/preferences.d/*; do
  [ -f "$f" ] || continue
  mkdir -p "$run$(dirname "$f")"
  cp -a "$f" "$run$f"
done
for f in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
  [ -f "$f" ] || continue
  mkdir -p "$run$(dirname "$f")"
  cp -a "$f" "$run$f"
done

say "a clean clone of $commit"
git clone -q --no-local "$repo" "$run/root/orbitfolio"
git -C "$run/root/orbitfolio" checkout -q --detach "$commit"
rm -rf "$run/root/orbitfolio/.git/hooks"

# Inside: PID 1 of a new PID namespace, in a private mount namespace; the old root is detached
# after pivot_root so that nothing of this machine's file system stays reachable.
inner=$(cat <<'INNER'
set -eu
root=$1
mount --make-rprivate /
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mkdir -p "$root/.old-root"
cd "$root"
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
shift
exec "$@"
INNER
)

# One of the README's commands in the root, as root, with a minimal environment like CI's.
in_root() {
  local name=$1
  shift
  local status=0 t0=$SECONDS
  say "$name: $*"
  unshare --mount --pid --fork --kill-child -- sh -c "$inner" sh "$run" \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 TERM=dumb CI=true ${ORBITFOLIO_TEST_PORT:+ORBITFOLIO_TEST_PORT=$ORBITFOLIO_TEST_PORT} \
    timeout --kill-after=30 "$limit" sh -c 'cd /root/orbitfolio && exec "$@" </dev/null' sh "$@" \
    >"$logs/$name.log" 2>&1 || status=$?
  say "$name: exit $status after $((SECONDS - t0)) s (log $logs/$name.log)"
  return "$status"
}

status=0
for step in ${FRESH_STEPS:-run test}; do
  step_status=0
  in_root "$step" "./scripts/$step.sh" || step_status=$?
  case "$step" in
    run) tail -15 "$logs/run.log" ;;
    test) grep -E '^== |tests passed|tests failed|\*\*\*Failed|Timeout|Not Run' "$logs/test.log" | tail -40 || true ;;
  esac
  say "$step.sh exit $step_status"
  [ "$step_status" -eq 0 ] || status=$step_status
done
exit "$status"
