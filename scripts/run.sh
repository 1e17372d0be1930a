#!/usr/bin/env bash
# Installs what is missing, builds zelko_server (Release, without tests) and
# runs it in console mode (`zelko_server debug`) on the simulated machine
# below $ZELKO_ROOT (default ./zelko-root; ZELKO_MACHINE names a machine
# description file, else the built-in machine runs). The service's stdout log
# is shown live. Ctrl-C stops the service; the script ends with its exit code.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup-deps.sh"

build="${ZELKO_RUN_BUILD_DIR:-$here/build/release}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKO_SANITIZE=OFF \
  -DZELKO_BUILD_TESTS=OFF -DZELKO_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target zelko_server ${ZELKO_JOBS:+-j "$ZELKO_JOBS"}

export ZELKO_ROOT="${ZELKO_ROOT:-$here/zelko-root}"
mkdir -p "$ZELKO_ROOT"
ZELKO_ROOT=$(cd "$ZELKO_ROOT" && pwd)
log="$ZELKO_ROOT/c/Program Files/OrvexRAID/logs/zelko_server.stdout.log"
mkdir -p "$(dirname "$log")"
touch "$log"
# A background job of a script ignores Ctrl-C, so the log keeps showing the
# shutdown until the service has ended.
tail -n 0 -F "$log" 2>/dev/null &
tail_pid=$!
trap 'kill "$tail_pid" 2>/dev/null || true' EXIT

set +e
"$build/boot/zelko_server" debug "$@"
code=$?
set -e
sleep 0.5
exit "$code"
