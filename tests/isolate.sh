#!/usr/bin/env bash
# Runs one test command in a home, temp and runtime folder of its own, removed afterwards,
# so tests never touch the real HOME and can run in parallel.
set -u
base=${TMPDIR:-/tmp}
# The worker's socket lies in the runtime folder below, and a socket path has 107 bytes at most:
# a long temporary folder (one inside a deep checkout, say) gives way to /tmp.
[ ${#base} -le 48 ] || base=/tmp
root=$(mktemp -d "$base/kolv-test.XXXXXX") || exit 1
mkdir -p "$root/home" "$root/tmp" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" TMPDIR="$root/tmp" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share"
export XDG_CACHE_HOME="$root/home/.cache"
export QT_QPA_PLATFORM=offscreen
"$@"
rc=$?
[ -n "${KOLV_KEEP_TEST_DIRS:-}" ] || rm -rf "$root"
exit $rc
