#!/usr/bin/env bash
# check-package.sh BUILD_DIR: builds the .deb from BUILD_DIR and checks what it holds, what it
# depends on, that its unit passes systemd-analyze (where that exists) and that the packaged
# server runs.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null)
deb=$(ls "$work"/relay-server_*.deb)
fail() { echo "check-package: $*" >&2; exit 1; }

prefix=$(grep -o 'CPACK_PACKAGING_INSTALL_PREFIX "[^"]*"' "$build/CPackConfig.cmake" | cut -d'"' -f2)
contents=$(dpkg-deb -c "$deb")
for f in bin/relay-server bin/relay-client bin/relay-bench lib/systemd/system/relay-server.service \
         share/doc/relay/README.md; do
    grep -q " \.$prefix/$f\$" <<<"$contents" || fail "the package lacks $prefix/$f"
done

# The web client, when this build made it: where the packaged server's default web_root
# (compiled in) looks, so that a [websocket] table needs no web_root.
web=""
if [[ -f $build/web-dist.stamp ]]; then
    web=", the web client"
    # Scripts and the stylesheet are named by their content's hash; text comes compressed too.
    for f in 'index\.html' 'index\.html\.gz' 'app-[A-Z0-9]{8,}\.js' 'app-[A-Z0-9]{8,}\.js\.br' \
             'proof-worker-[A-Z0-9]{8,}\.js' 'style-[A-Z0-9]{8,}\.css'; do
        grep -Eq " \.$prefix/share/relay/web/$f\$" <<<"$contents" || fail "the package lacks $prefix/share/relay/web/$f"
    done
fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsodium23 libstdc++6; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root$prefix/lib/systemd/system/relay-server.service"
grep -qx "ExecStart=$prefix/bin/relay-server" "$unit" || fail "the unit does not start $prefix/bin/relay-server"
grep -qx "ExecStartPre=$prefix/bin/relay-server --check" "$unit" || fail "the unit does not check before it starts"
for setting in DynamicUser=yes StateDirectory=relay NoNewPrivileges=yes ProtectSystem=strict \
               ProtectHome=yes PrivateTmp=yes Restart=on-failure \
               "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
if command -v systemd-analyze >/dev/null; then
    # Verified as installed, but pointing at the extracted server: verify checks it exists.
    mkdir -p "$work/unit"
    sed "s|^\(ExecStart\(Pre\)\?=\)[^ ]*|\1$root$prefix/bin/relay-server|" "$unit" >"$work/unit/relay-server.service"
    systemd-analyze verify "$work/unit/relay-server.service" || fail "systemd-analyze verify failed"
fi

grep -qaF "$prefix/share/relay/web" "$root$prefix/bin/relay-server" ||
    fail "the packaged server's default web_root is not $prefix/share/relay/web"

version=$("$root$prefix/bin/relay-server" --version)
[[ $version == "relay-server $(dpkg-deb -f "$deb" Version)" ]] || fail "packaged server says '$version'"
# What ExecStartPre runs: a first start passes and nothing is created; a typo fails.
mkdir "$work/state"
(cd "$work/state" && "$root$prefix/bin/relay-server" --check >/dev/null) || fail "--check refuses a first start"
[[ -z $(ls -A "$work/state") ]] || fail "--check created files: $(ls -A "$work/state")"
printf '[keys\n' >"$work/state/configuration.toml"
status=0
(cd "$work/state" && "$root$prefix/bin/relay-server" --check 2>/dev/null) || status=$?
[[ $status == 255 ]] || fail "--check passes a file that does not parse (status $status)"
echo "check-package: $(basename "$deb") holds the programs, the unit$web and the README; Depends: $depends"
