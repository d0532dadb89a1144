#!/usr/bin/env bash
# Configures and builds into build/<config> (config: release, debug or asan).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
    release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    debug) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVEVARARI_SANITIZE=ON) ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
shift || true
cmake -S . -B "build/$config" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "build/$config" --parallel "$(nproc)"
