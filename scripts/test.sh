#!/usr/bin/env bash
# Installs what is missing, builds the test build (Debug, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with CTest, then the fuzz
# step: every fuzz target of the clang fuzz build for a bounded run
# (scripts/fuzz-check.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

build="${ZELKO_TEST_BUILD_DIR:-$here/build/test}"
jobs="${ZELKO_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKO_SANITIZE=ON \
  -DZELKO_BUILD_TESTS=ON -DZELKO_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"

"$here/scripts/fuzz-check.sh"
