#!/usr/bin/env bash
# Runs the reliability scenarios for a while on a Release build: rows of the
# whole scenario table (the test run leaves out the "Full/" rows) in random order, each
# with a fresh seed or the one given. The root folder, log and seed of every
# failing row are kept in stress-failures/<row>-<seed>/ and the seed is added
# to stress-failures/seeds.txt; the run fails when any row failed. It ends
# with the figures of all rows run ("scenarios N, faults injected F, bytes
# verified B, data lost L").
#
#   scripts/stress.sh [minutes (60)] [seed]
#   ZELKO_STRESS_BUILD   the Release build folder (build/stress)
#   ZELKO_STRESS_JOBS    build jobs (3)
#   ZELKO_STRESS_FILTER  only rows whose name has this text
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes="${1:-60}"
fixed_seed="${2:-}"
build="${ZELKO_STRESS_BUILD:-$here/build/stress}"
jobs="${ZELKO_STRESS_JOBS:-3}"
failures="$here/stress-failures"
work="$failures/.work"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKO_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target scenario_tests
binary="$build/tests/scenarios/scenario_tests"
report="$build/scenario-report.jsonl"
rm -f "$report"
mkdir -p "$work"

# Every row of the whole table, as Suite.Name.
mapfile -t rows < <("$binary" --gtest_list_tests | awk '
  /^[^ ]/ { suite = $1; next }
  /^  /   { print suite $1 }')
if [ -n "${ZELKO_STRESS_FILTER:-}" ]; then
  mapfile -t rows < <(printf '%s\n' "${rows[@]}" | grep -F -- "$ZELKO_STRESS_FILTER" || true)
fi
if [ "${#rows[@]}" -eq 0 ]; then
  echo "stress: no scenario rows to run" >&2
  exit 2
fi
echo "stress: ${#rows[@]} rows, ${minutes} minutes${fixed_seed:+, seed $fixed_seed}"

end=$((SECONDS + minutes * 60))
runs=0
failed=0
while [ "$SECONDS" -lt "$end" ]; do
  row="${rows[RANDOM % ${#rows[@]}]}"
  seed="${fixed_seed:-$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')}"
  name="$(printf '%s' "$row" | tr '/.' '__')-$seed"
  log="$work/run.log"
  runs=$((runs + 1))
  if ZELKO_SCENARIO_SEED="$seed" TMPDIR="$work" \
     ZELKO_SCENARIO_KEEP_ROOT="$failures/$name/root" \
     "$binary" --gtest_filter="$row" >"$log" 2>&1; then
    echo "stress: passed $row seed $seed"
  else
    failed=$((failed + 1))
    mkdir -p "$failures/$name"
    mv "$log" "$failures/$name/log.txt"
    echo "$row $seed" >>"$failures/seeds.txt"
    echo "stress: FAILED $row seed $seed (kept in $failures/$name)"
  fi
done
rm -rf "$work"

echo "stress: $runs rows run, $failed failed"
cmake -DREPORT="$report" -P "$here/tests/scenarios/scenario_summary.cmake" || true
[ "$failed" -eq 0 ]
