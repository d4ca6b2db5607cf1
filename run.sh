#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the main program.
set -euo pipefail
cd "$(dirname "$0")"
./tools/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [ -x tools/models/build.sh ]; then
  ./tools/models/build.sh "$BUILD/bin/model"
fi
if [ -x "$BUILD/bin/kolv" ]; then
  exec "$BUILD/bin/kolv" "$@"
fi
exec "$BUILD/bin/grell" "$@"
