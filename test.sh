#!/usr/bin/env bash
# Installs what is missing, builds the programs and the models, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./tools/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [ -x tools/models/build.sh ]; then
  ./tools/models/build.sh "$BUILD/bin/model"
fi
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 600
