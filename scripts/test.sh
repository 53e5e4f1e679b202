#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice (an optimised build
# and an ASan + UBSan build), then runs every fuzz target for a short while.
#
# The suite mostly waits (on sockets, timers and the one port the server listens on), so
# the next build runs beside it at the lowest priority: the ASan build while the optimised
# build's tests run, the fuzz targets while the ASan tests run. The tests have the CPU
# whenever they want it; what they leave goes to the compiler.
#
# The tests that start the server take port 8081 one at a time. Where a network namespace
# can be made (as root, as the README's commands run), each build's tests run as two halves
# side by side, each half in a namespace of its own with its own loopback and port 8081 and
# still one such test at a time; elsewhere, as one run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

logs=$(mktemp -d /tmp/relay-test-logs.XXXXXX)
background=()
finish() {
    local pid
    # Each background step leads a process group of its own: its compilers go with it.
    for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    rm -rf "$logs"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Runs one build's tests (see above); on failure shows what failed and stops.
runTests() {
    local dir=$1 jobs=$(( 2 * $(nproc) ))
    if ! unshare -n ip link set lo up 2>/dev/null; then
        ctest --test-dir "$dir" --output-on-failure -j "$jobs"
        return
    fi
    local half pids=() failed=0
    for half in 1 2; do
        setsid unshare -n bash -c 'ip link set lo up && exec "$@"' _ \
            ctest --test-dir "$dir" --output-on-failure -j "$jobs" -I "$half,100000,2" \
            >"$logs/tests-$half.log" 2>&1 &
        pids+=($!)
        background+=($!)
    done
    for half in 1 2; do
        wait "${pids[$((half - 1))]}" || failed=1
        echo "-- half $half of the tests"
        cat "$logs/tests-$half.log"
    done
    if ((failed)); then
        echo "== tests in $dir failed" >&2
        exit 1
    fi
}

# Waits for a background step; on failure shows its output and stops.
await() {
    local pid=$1 name=$2 log=$3
    if ! wait "$pid"; then
        cat "$log"
        echo "== $name failed" >&2
        exit 1
    fi
    cat "$log"
}

scripts/build.sh release

setsid nice -n 19 scripts/build.sh asan >"$logs/asan-build.log" 2>&1 &
asanBuild=$!
background+=("$asanBuild")
echo "== tests: release build (the ASan build compiles meanwhile)"
runTests build
echo "== the ASan build"
await "$asanBuild" "the ASan build" "$logs/asan-build.log"

setsid nice -n 19 scripts/fuzz.sh 20 >"$logs/fuzz.log" 2>&1 &
fuzzing=$!
background+=("$fuzzing")
echo "== tests: asan build (the fuzz targets run meanwhile)"
runTests build-asan
echo "== fuzzing: every target for 20 s under ASan and UBSan"
await "$fuzzing" "fuzzing" "$logs/fuzz.log"
