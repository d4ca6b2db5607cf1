#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the console.
# The window needs a display; without one kolv says so and exits non-zero,
# while its one-shot runs (-s N, -o FILE, -v) work anywhere.
set -euo pipefail
cd "$(dirname "$0")"
./tools/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [ -x tools/models/build.sh ]; then
  ./tools/models/build.sh "$BUILD/bin/model"
fi
exec "$BUILD/bin/kolv" "$@"
