#!/usr/bin/env bash
# Runs one fuzz target for as long as asked (default 600 seconds), for deeper
# runs by hand:  scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# Targets: the files fuzz/*.cpp other than the support files. Builds the fuzz
# build first (clang, AddressSanitizer and UndefinedBehaviorSanitizer). New
# inputs go to build/fuzz/corpus/TARGET, a crashing input to
# build/fuzz/crashes/TARGET-*; the seed corpus fuzz/corpus/TARGET is only read.
# ZELKO_FUZZ_BUILD_DIR=build/test runs the target of a clang test build instead
# (coverage of the parser's own code only, see fuzz/CMakeLists.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 TARGET [SECONDS] [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))

build="${ZELKO_FUZZ_BUILD_DIR:-$here/build/fuzz}"
"$here/scripts/fuzz-build.sh" "$build"
binary="$build/fuzz/fuzz_$target"
if [ ! -x "$binary" ]; then
  echo "no fuzz target '$target' (see fuzz/CMakeLists.txt)" >&2
  exit 2
fi
mkdir -p "$build/corpus/$target" "$build/crashes"
exec "$binary" -max_total_time="$seconds" -artifact_prefix="$build/crashes/$target-" \
  -print_final_stats=1 "$@" "$build/corpus/$target" "$here/fuzz/corpus/$target"
