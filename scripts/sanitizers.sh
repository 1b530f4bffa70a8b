#!/usr/bin/env bash
# The suite under the sanitizers: every suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, build-asan/, whose build also holds the
# fuzz targets), the IPC, report SDK and downloader suites under
# ThreadSanitizer (build-tsan/). Any report fails the run; scripts/tsan.supp
# holds the few proven false positives, each with its reason.
# `scripts/sanitizers.sh asan` or `tsan` runs one of the two.
#
# The ASan suite runs at most 4 tests at once: its end-to-end tests start
# many instrumented processes, whose page faults and mappings the machine's
# memory management serialises, so more at once only add contention (on 8
# cores, 4 at once took 270 s and 1200 s of CPU, 8 at once 310 s and 2300 s;
# the TSan build beside a 4-wide suite slowed the suite by more than the
# build took alone).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
which="${1:-all}"
jobs="$(nproc)"
asan_jobs=$((jobs < 4 ? jobs : 4))

if [ "$which" = all ] || [ "$which" = asan ]; then
  cmake --preset asan >/dev/null
  step "asan build (with the fuzz targets)" compile cmake --build build-asan -j"$jobs"
  seed_test_costs build-asan
  (sanitizer_env asan && step "asan suite" ctest --test-dir build-asan -j"$asan_jobs" --output-on-failure)
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  cmake --preset tsan >/dev/null
  # Only these three suites are built: the others stand in ctest as
  # "<suite>_NOT_BUILT", which the run leaves out.
  step "tsan build" compile cmake --build build-tsan -j"$jobs" --target ipc_tests report_sdk_tests downloader_tests
  seed_test_costs build-tsan
  # The report store's race starts its racer through the layer's process
  # start, whose clone TSan's runtime does not survive (a CHECK in its fork
  # handling); the race is about files, and runs in the other two builds.
  (sanitizer_env tsan && step "tsan suites" ctest --test-dir build-tsan -j"$jobs" --output-on-failure \
    -E '_NOT_BUILT$|ReportStoreRaceTest')
fi
