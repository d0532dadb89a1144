#!/usr/bin/env bash
# Installs what is missing, builds the tests in the normal and the ASan+UBSan configuration
# and runs every test of both. JOBS sets the parallelism of builds and tests (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
configs=${VEVARARI_TEST_CONFIGS:-"release asan"}
for config in $configs; do
    echo "== $config"
    scripts/build.sh "$config"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "build/$config" --output-on-failure -j "${JOBS:-$(nproc)}"
done
