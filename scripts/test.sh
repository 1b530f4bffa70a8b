#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
ctest --test-dir build -j"$(nproc)" --output-on-failure
