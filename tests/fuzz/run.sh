#!/bin/sh
# Fuzzes the frame cutting and record decoding (frame_fuzz) or the image header reader against the
# image library's choice of decoder (header_fuzz) for a bounded time:
#   tests/fuzz/run.sh [seconds] [build folder] [frame_fuzz|header_fuzz]
# Builds the libFuzzer target with clang (address and undefined-behaviour checks) in a build folder
# of its own, starts from the target's committed corpus and keeps what it finds in
# <build>/<target>-corpus; copy a new input into the committed corpus only when it shows a mended
# fault. Needs clang and its runtime libraries, which the set-up does not install (CI does not
# fuzz): apt-get install clang libclang-rt-14-dev.
set -eu
seconds=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build-fuzz}
target=${3:-frame_fuzz}
case $target in
  frame_fuzz) corpus=corpus; work=fuzz-corpus ;;
  header_fuzz) corpus=header-corpus; work=header_fuzz-corpus ;;
  *) echo "run.sh: no fuzz target $target" >&2; exit 2 ;;
esac
command -v clang++ >/dev/null || {
  echo "run.sh: clang++ is needed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
flags="$flags -fsanitize-ignorelist=$src/tests/fuzz/ubsan-ignore.txt"
cmake -S "$src" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target "$target"
mkdir -p "$build/$work"
exec "$build/bin/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$build/$target-" "$build/$work" "$src/tests/fuzz/$corpus"
