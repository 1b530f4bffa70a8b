#!/usr/bin/env bash
# Runs every fuzz target of the build FUZZ_BUILD names (default build-asan/,
# or build-fuzz/ of the optimised fuzz preset) over its seed corpus and then
# for a while longer, all in parallel: fuzz/run.sh [SECONDS] [TARGET...]
# (default 25 seconds each, every target). New inputs go to a scratch
# corpus (<build>/corpus/NAME), so the seeds in the tree stay as they are;
# a finding is written to <build>/findings/NAME/ and fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${FUZZ_BUILD:-build-asan}"
seconds="${1:-25}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
jobs=0
pids=()
for name in "${targets[@]}"; do
  bin="${build}/fuzz/fuzz_${name}"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $bin" >&2
    exit 1
  fi
  mkdir -p "${build}/corpus/$name" "${build}/findings/$name"
  # Each target keeps to one core and a bounded memory; a slow input is a
  # finding too (-timeout), as is one that takes more than -rss_limit_mb.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="${build}/findings/$name/" \
    "${build}/corpus/$name" "fuzz/corpus/$name" > "${build}/findings/$name.log" 2>&1 &
  pids+=("$!:$name")
  jobs=$((jobs + 1))
done
failed=0
for entry in "${pids[@]}"; do
  pid="${entry%%:*}"
  name="${entry#*:}"
  if wait "$pid"; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "${build}/findings/$name.log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz $name: FINDING (${build}/findings/$name.log)"
    tail -n 40 "${build}/findings/$name.log"
    failed=1
  fi
done
exit $failed
