#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in data/ (git-ignored),
# where it keeps configuration.toml and accounts.bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
mkdir -p data
cd data
exec ../build/relay-server
