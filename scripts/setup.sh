#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(build-essential cmake pkg-config libsodium-dev libboost1.81-dev
          libtomlplusplus-dev googletest libgtest-dev
          prometheus clang-14 libclang-rt-14-dev nats-server libnats-dev libsqlite3-dev sqlite3
          libssl-dev openssl chromium iproute2)
# iproute2: the test command brings up the loopback of the network namespaces it runs tests
# in. The web client's build and tests: Node.js with npm (Debian's, unless a newer one is there).
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web client's packages, pinned by web/package-lock.json.
web="$(dirname "$0")/../web"
if [[ ! -d $web/node_modules ]]; then
    echo "installing the web client's packages (npm ci)"
    (cd "$web" && npm ci --no-audit --no-fund)
fi
