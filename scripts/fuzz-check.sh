#!/usr/bin/env bash
# The bounded fuzz step of the test command: builds the fuzz build and runs
# every target for at most RUNS inputs or SECONDS seconds (defaults 20000 and
# 15), as many at a time as there are processors. A crash fails the step; the
# input that caused it stays in build/fuzz/crashes/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELKO_FUZZ_BUILD_DIR:-$here/build/fuzz}"
runs="${ZELKO_FUZZ_RUNS:-20000}"
seconds="${ZELKO_FUZZ_SECONDS:-15}"
parallel="${ZELKO_FUZZ_PARALLEL:-$(nproc)}"
"$here/scripts/fuzz-build.sh" "$build"
mkdir -p "$build/crashes" "$build/logs"
targets=()
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
done
run_one() {
  local target=$1
  mkdir -p "$build/corpus/$target"
  if "$build/fuzz/fuzz_$target" -runs="$runs" -max_total_time="$seconds" \
      -artifact_prefix="$build/crashes/$target-" \
      "$build/corpus/$target" "$here/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$build/logs/$target.log" | tail -1)"
  else
    echo "fuzz $target: FAILED, see $build/logs/$target.log and $build/crashes/"
    return 1
  fi
}
export -f run_one
export build runs seconds here
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
