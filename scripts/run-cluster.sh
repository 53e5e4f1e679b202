#!/usr/bin/env bash
# Installs what is missing, builds, and runs a local cluster: a nats-server with JetStream
# (store in data/nats) and two relay nodes that share port 8081 through reuse_port, each in
# its own directory (data/node1, data/node2) with the same [keys] and cluster key. Ctrl-C
# ends all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
nats_port=${NATS_PORT:-4222}
mkdir -p data/nats data/node1 data/node2

nats=$(command -v nats-server || echo /usr/sbin/nats-server)
"$nats" -js -sd data/nats -a 127.0.0.1 -p "$nats_port" >data/nats/nats-server.log 2>&1 &
pids=($!)
trap 'kill "${pids[@]}" 2>/dev/null; wait' EXIT INT TERM

# The first node's first start writes the keys; both nodes use them, and one cluster key.
if [ ! -f data/node1/configuration.toml ]; then
    (cd data/node1 && timeout 2 ../../build/relay-server >/dev/null 2>&1 || true)
    key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    cat >>data/node1/configuration.toml <<TOML

[cluster]
servers = ["nats://127.0.0.1:$nats_port"]
cluster_key = "$key"
reuse_port = true
TOML
fi
[ -f data/node2/configuration.toml ] || cp data/node1/configuration.toml data/node2/

for node in node1 node2; do
    (cd "data/$node" && exec ../../build/relay-server >"relay.log" 2>&1) &
    pids+=($!)
done
echo "nats-server on 127.0.0.1:$nats_port; two relay nodes on port 8081 (logs in data/node*/relay.log)"
grep -m1 "server pubkey" <(tail -F data/node1/relay.log 2>/dev/null) || true
wait
