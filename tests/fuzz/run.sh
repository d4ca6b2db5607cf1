#!/bin/sh
# Fuzzes the frame cutting and record decoding for a bounded time:
#   tests/fuzz/run.sh [seconds] [build folder]
# Builds the libFuzzer target with clang (address and undefined-behaviour checks) in a build folder
# of its own, starts from the committed corpus and keeps what it finds in <build>/fuzz-corpus;
# copy a new input into tests/fuzz/corpus only when it shows a mended fault.
set -eu
seconds=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build-fuzz}
command -v clang++ >/dev/null || { echo "run.sh: clang++ is needed" >&2; exit 2; }
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
flags="$flags -fsanitize-ignorelist=$src/tests/fuzz/ubsan-ignore.txt"
cmake -S "$src" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target frame_fuzz
mkdir -p "$build/fuzz-corpus"
exec "$build/bin/frame_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$build/" "$build/fuzz-corpus" "$src/tests/fuzz/corpus"
