#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test in parallel, once:
# a test that fails is a fault to find, not to retry.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
step "packages" scripts/deps.sh
step "default build" scripts/build.sh
seed_test_costs build
step "default suite" ctest --test-dir build -j"$(nproc)" --output-on-failure
