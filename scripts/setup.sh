#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(build-essential cmake pkg-config libsodium-dev libboost1.81-dev
          libtomlplusplus-dev googletest libgtest-dev
          prometheus clang-14 libclang-rt-14-dev nats-server libnats-dev libsqlite3-dev sqlite3
          libssl-dev openssl)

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
