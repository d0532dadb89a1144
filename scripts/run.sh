#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/src/cli/vevarari-cli --version "$@"
