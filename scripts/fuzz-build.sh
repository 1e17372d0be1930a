#!/usr/bin/env bash
# Configures and builds the fuzz build in the folder given (default
# build/fuzz): clang 14 with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage, only the fuzz targets and the libraries they need.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$here/build/fuzz}"
jobs="${ZELKO_JOBS:-$(nproc)}"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZELKO_SANITIZE=ON -DZELKO_FUZZ=ON -DZELKO_BUILD_TESTS=ON -DZELKO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets
