#!/usr/bin/env bash
# What acknowledging costs the server: pairs and fan-out with sessions that acknowledge and
# sessions that do not, alternating RUNS times (default 3) so that drift in the machine hits
# both alike; prints the median server CPU per delivery of each and their ratio. Server
# pinned to CPU 0, bench to CPU 1. SERVER=path picks another server binary.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
server=${SERVER:-build/relay-server}

source scripts/bench-common.sh
bench() { build/relay-bench "$@" --server-bin "$server" --server-cpu 0 --cpu 1 --json; }

compare() {
    local name=$1; shift
    local plain=() acking=()
    for ((i = 0; i < runs; i++)); do
        plain+=("$(bench "$@")")
        acking+=("$(bench "$@" --acknowledge)")
    done
    local p a
    p=$(printf '%s\n' "${plain[@]}" | field server_cpu_us_per_op | median)
    a=$(printf '%s\n' "${acking[@]}" | field server_cpu_us_per_op | median)
    printf '%-22s plain %s us  acknowledging %s us  ratio %s\n' "$name" "$p" "$a" \
        "$(awk -v a="$a" -v p="$p" 'BEGIN {printf "%.3f", a / p}')"
}

compare "pairs 100, 64 B" pairs --pairs 100 --count 20000
compare "fanout 100, 64 B" fanout --receivers 100 --count 5000
