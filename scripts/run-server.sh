#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in data/ (git-ignored),
# where it keeps configuration.toml, accounts.bin and mailbox.db: messages for people who are
# offline wait for them there ([mailbox], added on the first run). When the web client has been built
# (web/dist), the server also serves it on http://127.0.0.1:8080/ (loopback only: see the
# README on why anything else needs TLS).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
mkdir -p data
cd data
if [[ ! -f configuration.toml ]]; then
    # The server writes its identity on its first start; the optional tables go after it.
    ../build/relay-server >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 50); do [[ -s configuration.toml ]] && break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
fi
if ! grep -q '^\[mailbox\]' configuration.toml; then
    printf '[mailbox]\nenabled = true\n' >>configuration.toml
fi
if [[ -d ../web/dist ]]; then
    if ! grep -q '^\[websocket\]' configuration.toml; then
        printf '[websocket]\nlisten = "127.0.0.1:8080"\nweb_root = "../web/dist"\n' >>configuration.toml
    fi
    # The page is served where [websocket] listens (an earlier table may say elsewhere), and
    # carries the protocol to /relay on that same origin.
    table=$(sed -n '/^\[websocket\]/,/^\[/p' configuration.toml)
    listen=$(sed -n 's/^listen *= *"\(.*\)".*/\1/p' <<<"$table" | head -n 1)
    host=${listen%:*}
    [[ $host == 0.0.0.0 || $host == "[::]" ]] && host=127.0.0.1
    scheme=http
    grep -q '^tls_cert' <<<"$table" && scheme=https
    echo "web client: open $scheme://$host:${listen##*:}/"
fi
exec ../build/relay-server
