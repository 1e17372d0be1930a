#!/usr/bin/env bash
# The bounded fuzz step of the test command: builds the fuzz targets in
# ZELKO_FUZZ_BUILD_DIR (default build/fuzz; see scripts/fuzz-build.sh) and runs
# every target for at most RUNS inputs (default 20000), as many at a time as
# there are processors. The runs share a time budget (BUDGET, default 60
# seconds of wall time): each target gets the budget divided by the number of
# rounds it takes to run them all, at least one second; SECONDS sets a
# target's time instead. The full replay of every target's seed corpus is a
# test of the test build (fuzz_<target>_replay); long runs of one target are
# scripts/fuzz.sh. A crash fails the step; the input that caused it stays in
# the crashes folder of that build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELKO_FUZZ_BUILD_DIR:-$here/build/fuzz}"
runs="${ZELKO_FUZZ_RUNS:-20000}"
budget="${ZELKO_FUZZ_BUDGET:-60}"
parallel="${ZELKO_FUZZ_PARALLEL:-$(nproc)}"
"$here/scripts/fuzz-build.sh" "$build"
mkdir -p "$build/crashes" "$build/logs"
targets=()
for binary in "$build"/fuzz/fuzz_*; do
  # A test build holds the replay test of each target beside it.
  case "$binary" in *_replay) continue ;; esac
  [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi
rounds=$(( (${#targets[@]} + parallel - 1) / parallel ))
seconds="${ZELKO_FUZZ_SECONDS:-$(( budget / rounds > 0 ? budget / rounds : 1 ))}"
echo "fuzz: ${#targets[@]} targets, $parallel at a time, $seconds s or $runs runs each"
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
