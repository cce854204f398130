#!/bin/sh
# Runs a test program as root without the capabilities that let root read, write and search
# whatever the permissions say (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): the way an ordinary
# user meets a file it may not read. Everything else root may do stays, so tests that need
# root (mounting a small file system) still run in the same suite.
# Not root: nothing to drop, and the normal run already is that user's case; skipped (77).
#   without_file_privileges.sh PROGRAM [ARG...]
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the normal run covers the unprivileged case"
  exit 77
fi
# Dropped from the bounding set (so that the program cannot gain them back at exec) and from
# the inheritable set; what root gets at exec is then the rest.
exec setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search -- "$@"
