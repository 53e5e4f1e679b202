#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan and UBSan and runs each for SECONDS
# (default 60). Seeds come from fuzz/corpus/; what the fuzzers learn is kept in
# build-fuzz/corpus/, outside the tree. A crash stops the run with its input saved there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(frameReader packet handshakeRequest openFrame accountFile configuration tomlParser
    webSocketFrames)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRELAY_FUZZ=ON -DRELAY_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

for target in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$target" "build-fuzz/crashes/$target"
    echo "fuzzing $target for ${seconds}s"
    "build-fuzz/fuzz_$target" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/crashes/$target/" 2>&1 |
        grep -E "^(stat::number_of_executed_units|stat::new_units_added|==|SUMMARY|INFO: -max_total_time)|Done [0-9]+ runs" || true
    if [ -n "$(ls -A "build-fuzz/crashes/$target")" ]; then
        echo "fuzz_$target found a failing input: build-fuzz/crashes/$target/" >&2
        exit 1
    fi
done
