#!/usr/bin/env bash
# Runs the whole test suite under load: many test cases at once pinned to a few
# cores, so that every thread of a case gets a small, uneven share of a CPU.
# A case that waits on real time instead of a signal or the virtual clock, or
# that misses a wake-up, shows here as a failure or a hang.
#
# Defaults: 16 cases at a time on cores 0 and 1, every case once. It uses the
# test build (scripts/test.sh builds it, build/test or $ZELKO_TEST_BUILD_DIR).
# While it runs, the time limit of a case is raised (ZELKO_TEST_TIMEOUT, put
# back afterwards): a case that needs 10 s of CPU takes minutes with a
# sixteenth of two cores, and only a case still running at the raised limit
# counts as hung. The real-time guards inside the cases (ZELKO_TEST_GUARD_SCALE)
# are raised by the same factor, so that a guard that fires there still means
# a case that stands still.
#
#   scripts/load-check.sh [ctest options...]      e.g. -R Kernel
#   ZELKO_LOAD_COPIES   cases at a time (16)
#   ZELKO_LOAD_CPUS     the cores, as taskset takes them (0,1)
#   ZELKO_LOAD_REPEAT   runs of every case (1); each must pass
#   ZELKO_LOAD_TIMEOUT  time limit of a case in seconds during the check (1800)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELKO_TEST_BUILD_DIR:-$here/build/test}"
copies="${ZELKO_LOAD_COPIES:-16}"
cpus="${ZELKO_LOAD_CPUS:-0,1}"
repeat="${ZELKO_LOAD_REPEAT:-1}"
timeout="${ZELKO_LOAD_TIMEOUT:-1800}"

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no test build in $build: run scripts/test.sh first" >&2
  exit 2
fi

old_timeout=$(sed -n 's/^ZELKO_TEST_TIMEOUT:STRING=//p' "$build/CMakeCache.txt")
old_timeout=${old_timeout:-120}
restore() { cmake -S "$here" -B "$build" -DZELKO_TEST_TIMEOUT="$old_timeout" >/dev/null; }
trap restore EXIT
cmake -S "$here" -B "$build" -DZELKO_TEST_TIMEOUT="$timeout" >/dev/null
scale=$(( timeout / old_timeout ))
# At the normal limit the guards keep their own times: no scale is set, as in
# the test command (a case of the guard's own tests checks that it runs
# without one).
if [ "$scale" -gt 1 ]; then
  export ZELKO_TEST_GUARD_SCALE=$scale
else
  unset ZELKO_TEST_GUARD_SCALE
fi
# Configuring again may add new test binaries: build before running.
cmake --build "$build" -j "${ZELKO_JOBS:-$(nproc)}" >/dev/null

log="$build/load-check.log"
echo "load check: $copies cases at a time on cores $cpus, $repeat run(s) each, limit ${timeout} s," \
     "guards ×${ZELKO_TEST_GUARD_SCALE:-1};" \
     "log in $log"
status=0
(cd "$build" && taskset -c "$cpus" ctest -j "$copies" --repeat until-fail:"$repeat" \
   --output-on-failure "$@") >"$log" 2>&1 || status=$?
grep -E "tests passed|Total Test time" "$log" || true
if grep -q -- "\*\*\*Timeout" "$log"; then
  echo "HUNG (still running at the ${timeout} s limit):"
  grep -- "\*\*\*Timeout" "$log" | sed 's/ \.\.\.*/ /'
fi
if grep -qE -- "\*\*\*(Failed|Exception)" "$log"; then
  echo "FAILED:"
  grep -E -- "\*\*\*(Failed|Exception)" "$log" | sed 's/ \.\.\.*/ /'
fi
exit "$status"
