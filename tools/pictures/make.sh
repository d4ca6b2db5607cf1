#!/usr/bin/env bash
# Rebuilds the console's pictures: builds the drawing tool in a temporary folder and writes
# the PNG files into resources/img. Needs qtbase5-dev and fonts-wqy-microhei (tools/deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../resources/img}
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/drawpictures" "$out"
