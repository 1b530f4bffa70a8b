#!/usr/bin/env bash
# Configures and builds the default preset (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
cmake --preset default >/dev/null
compile cmake --build build -j"$(nproc)"
