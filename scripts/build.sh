#!/usr/bin/env bash
# Configures and builds into build/<config>, with warnings as errors:
#   release      RelWithDebInfo (the tests' build)
#   debug        Debug
#   asan         Debug with AddressSanitizer and UndefinedBehaviorSanitizer
#   clang        RelWithDebInfo with clang
#   gcc-release  a plain Release (-O3), as distributions build it
# Further arguments go to cmake's configure step. JOBS sets the build's parallelism
# (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
    release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    debug) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DVEVARARI_SANITIZE=ON) ;;
    clang) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++) ;;
    gcc-release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++) ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
shift || true
cmake -S . -B "build/$config" -G Ninja -DVEVARARI_WERROR=ON "${args[@]}" "$@" >/dev/null
cmake --build "build/$config" --parallel "${JOBS:-$(nproc)}"
