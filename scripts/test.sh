#!/usr/bin/env bash
# Installs what is missing, builds the test build (Debug, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with CTest, then the fuzz
# step: every fuzz target for a bounded run (scripts/fuzz-check.sh).
#
# A new test build is compiled with clang (CC and CXX choose otherwise): it
# costs less CPU than GCC and builds the fuzz targets too, so the fuzz step
# needs no second build. A test build compiled with GCC uses the clang fuzz
# build (build/fuzz) instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

build="${ZELKO_TEST_BUILD_DIR:-$here/build/test}"
jobs="${ZELKO_JOBS:-$(nproc)}"
CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}" cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKO_SANITIZE=ON \
  -DZELKO_BUILD_TESTS=ON -DZELKO_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")

if grep -qs '^ZELKO_HAS_FUZZ_TARGETS:INTERNAL=ON$' "$build/CMakeCache.txt"; then
  ZELKO_FUZZ_BUILD_DIR="$build" "$here/scripts/fuzz-check.sh"
else
  "$here/scripts/fuzz-check.sh"
fi
