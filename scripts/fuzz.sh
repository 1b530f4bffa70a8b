#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs each over its
# seed corpus and then for SECONDS more (default 25), in parallel:
# scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_all
fuzz/run.sh "$@"
