#!/usr/bin/env bash
# What serving the web client costs the relay: pairs on the relay port alone, and beside a
# steady HTTP load on the web port (RATE requests per second in all, default 200, for the
# application script as it is, without compression, over 8 keep-alive connections),
# alternating RUNS times (default 3). Prints the median server CPU per delivery, the median
# p99 latency and the HTTP requests served per second of each. Server pinned to CPU 0, bench
# to CPU 1. SERVER=path picks another server binary; the web client must be built (web/dist).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
server=${SERVER:-build/relay-server}
rate=${RATE:-200}

source scripts/bench-common.sh
[[ -d web/dist ]] || { echo "web/dist is missing: build the web client first" >&2; exit 1; }
app=$(ls web/dist | grep -E '^app(-[A-Z0-9]+)?\.js$' | head -1)
bench() {
    build/relay-bench pairs --pairs 100 --duration 10 --server-bin "$server" --server-cpu 0 \
        --cpu 1 --json "$@"
}

alone=() loaded=()
for ((i = 0; i < runs; i++)); do
    alone+=("$(bench)")
    loaded+=("$(bench --http-load 8 --http-rate "$rate" --http-path "/$app" --web-root web/dist)")
done
summary() {
    local name=$1; shift
    printf '%-26s server %s us per delivery  p99 %s us' "$name" \
        "$(printf '%s\n' "$@" | field server_cpu_us_per_op | median)" \
        "$(printf '%s\n' "$@" | field p99_us | median)"
    if printf '%s\n' "$@" | grep -q http_rate; then
        printf '  http %s requests/s' "$(printf '%s\n' "$@" | field http_rate | median)"
    fi
    printf '\n'
}
summary "pairs 100 alone" "${alone[@]}"
summary "pairs 100 + $rate/s of /$app" "${loaded[@]}"
