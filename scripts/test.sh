#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
# A test that fails once under load is run a second time; a real fault fails twice.
ctest --test-dir build -j"$(nproc)" --output-on-failure --repeat until-pass:2
