#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice (an optimised build
# and an ASan + UBSan build), then runs every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for kind in release asan; do
    scripts/build.sh "$kind"
    dir=build; [[ $kind == asan ]] && dir=build-asan
    echo "== tests: $kind build"
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
done

echo "== fuzzing: every target for 20 s under ASan and UBSan"
scripts/fuzz.sh 20
