#!/usr/bin/env bash
# Builds the fuzz targets in the folder given (default build/fuzz). A clang
# test build (scripts/test.sh) holds them already and only they are brought up
# to date there. Any other folder is configured as the fuzz build: clang 14
# with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# on every library, only the fuzz targets and the libraries they need.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$here/build/fuzz}"
jobs="${ZELKO_JOBS:-$(nproc)}"
if ! grep -qs '^ZELKO_HAS_FUZZ_TARGETS:INTERNAL=ON$' "$build/CMakeCache.txt"; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELKO_SANITIZE=ON -DZELKO_FUZZ=ON -DZELKO_BUILD_TESTS=ON -DZELKO_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets
