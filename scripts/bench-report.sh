#!/usr/bin/env bash
# Runs the benchmark report's workloads RUNS times (default 3) against a server that
# relay-bench starts itself, the server pinned to CPU 0 and the bench to CPU 1, and prints
# the median of each figure. SERVER=path picks another server binary.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
server=${SERVER:-build/relay-server}

source scripts/bench-common.sh

run() {
    local name=$1; shift
    local out=()
    for ((i = 0; i < runs; i++)); do
        out+=("$(build/relay-bench "$@" --server-bin "$server" --server-cpu 0 --cpu 1 --json)")
    done
    printf '%-28s' "$name"
    for f in rate server_cpu_us_per_op floor_us_per_op ratio p50_us p99_us p999_us server_bytes_per_session; do
        printf ' %s=%s' "$f" "$(printf '%s\n' "${out[@]}" | field "$f" | median)"
    done
    echo
}

run "pairs 100, 64 B"        pairs --pairs 100 --count 20000
run "fanout 100, 64 B"       fanout --receivers 100 --count 5000
run "handshakes, 50 clients" handshakes --count 5000 --clients 50
run "idle 10000"             idle --sessions 10000
run "pairs 10, 1995 B"       pairs --pairs 10 --size 1995 --count 5000
