#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each over its seed corpus and then for
# SECONDS more (default 25), in parallel: scripts/fuzz.sh [SECONDS] [TARGET...]
# The targets come from the asan preset's build (build-asan/, the one CI
# builds anyway); FUZZ_BUILD=build-fuzz takes the optimised fuzz preset, for
# long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
export FUZZ_BUILD="${FUZZ_BUILD:-build-asan}"
preset=asan
[ "$FUZZ_BUILD" = build-fuzz ] && preset=fuzz
cmake --preset "$preset" >/dev/null
step "fuzz targets build" compile cmake --build "$FUZZ_BUILD" -j"$(nproc)" --target fuzz_all
step "fuzz run" fuzz/run.sh "$@"
