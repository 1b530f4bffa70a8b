#!/usr/bin/env bash
# Runs one suite many times in a row on one build and reports every failure
# with its log: the hunt for tests that fail now and then.
#
#   scripts/repeat.sh [default|asan|tsan] [RUNS] [CTEST ARGS...]
#
# default (build/, the README's suite), asan (build-asan/, every suite under
# ASan+UBSan) or tsan (build-tsan/, the IPC, report SDK and downloader
# suites), with the options and the parallelism CI gives them; RUNS defaults
# to 10. The build must exist (scripts/build.sh, scripts/sanitizers.sh).
# Pin it as CI's smallest machine would be: `taskset -c 0,1 scripts/repeat.sh`
# (ctest then runs as many tests at once as the cores it may use). Further
# arguments go to ctest (`-R platform_tests` to repeat one suite).
#
# Each run's whole output is kept in REPEAT_LOGS (default
# repeat-logs/<suite>-<time>/run-<n>.log); at the end one line per failed
# test says how often it failed and in which runs' logs, and the exit status
# is 1 if any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
suite="${1:-default}"
runs="${2:-10}"
shift $(($# < 2 ? $# : 2))

cores="$(nproc)"  # the cores this process may use, under taskset too
case "$suite" in
  default) dir=build; jobs="$cores"; filter=() ;;
  asan) dir=build-asan; jobs=$((cores < 4 ? cores : 4)); filter=() ;;
  tsan) dir=build-tsan; jobs="$cores"; filter=(-E '_NOT_BUILT$') ;;
  *) echo "usage: scripts/repeat.sh [default|asan|tsan] [RUNS] [CTEST ARGS...]" >&2; exit 2 ;;
esac
[ -d "$dir" ] || { echo "no $dir/: build it first" >&2; exit 2; }
sanitizer_env "$suite"

logs="${REPEAT_LOGS:-repeat-logs/$suite-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$logs"
seed_test_costs "$dir"
echo "== $runs runs of the $suite suite ($dir/, $cores cores, $jobs at once); logs in $logs" >&2
failed_runs=0
start=$SECONDS
for n in $(seq 1 "$runs"); do
  log="$logs/run-$n.log"
  t=$SECONDS
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "${filter[@]}" "$@" > "$log" 2>&1
  status=$?
  took=$((SECONDS - t))
  if [ "$status" -eq 0 ]; then
    echo "run $n: passed in $took s (load before: $load)" >&2
  else
    failed_runs=$((failed_runs + 1))
    echo "run $n: FAILED in $took s (load before: $load):" >&2
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' >&2
  fi
done

echo "== $runs runs in $((SECONDS - start)) s, $failed_runs failed" >&2
if [ "$failed_runs" -gt 0 ]; then
  # test name -> the runs it failed in
  for f in "$logs"/run-*.log; do
    n="${f##*/run-}"
    n="${n%.log}"
    sed -n '/The following tests FAILED:/,$p' "$f" | grep -E '^\s+[0-9]+ - ' |
      sed -E 's/^\s+[0-9]+ - ([^ ]+).*/\1/' | sed "s/\$/ $n/"
  done | sort -k1,1 -k2,2n | awk '
    { runs[$1] = runs[$1] (runs[$1] ? "," : "") $2; count[$1]++ }
    END { for (t in count) printf "%-60s failed %d times, runs %s\n", t, count[t], runs[t] }' >&2
  echo "each run's output: $logs/run-<n>.log" >&2
  exit 1
fi
exit 0
