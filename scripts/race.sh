#!/bin/sh
# Runs the race tests of the default build (build/, built beforehand; this
# builds nothing) with VELTRIS_RACE_TRIALS set and prints, per test, the
# trials, the runs that ended normally and those that ended with their code,
# and the counts that must stay zero.
#
#   scripts/race.sh          the issue's counts: 50 trials per case for the
#                            engine library, 30 for the stores and for an
#                            administrator's link to a folder users can write,
#                            20 for the others
#   scripts/race.sh TRIALS   TRIALS for every test
set -u
cd "$(dirname "$0")/.." || exit 2
build=build/tests
for program in install_tests app_tests common_tests report_sdk_tests; do
  if [ ! -x "$build/$program" ]; then
    echo "race.sh: $build/$program is missing; build first (cmake --preset default && ninja -C build)" >&2
    exit 2
  fi
done

status=0
summaries=""
run() {  # program filter trials
  log=$(mktemp)
  start=$(date +%s)
  VELTRIS_RACE_TRIALS=$3 "$build/$1" --gtest_filter="$2" >"$log" 2>&1
  code=$?
  end=$(date +%s)
  # A parameterized test prints one summary per case.
  lines=$(grep '^race-summary ' "$log")
  if [ "$code" -ne 0 ] || [ -z "$lines" ]; then
    status=1
    grep -E 'Failure|outside:|FAILED' "$log" | head -n 20 >&2
    # The cases that ended print their counts; the run is marked failed.
    lines="${lines:+$lines
}race-summary $2 FAILED (exit $code)"
  fi
  summaries="$summaries$(printf '%s\n' "$lines" | sed "s/\$/ seconds=$((end - start))/")
"
  rm -f "$log"
}

engine=${1:-50}
stores=${1:-30}
others=${1:-20}
admins_link=${1:-30}
planted=${1:-10}
held=${1:-10}
swapped=${1:-5}
renamed=${1:-30}
echo "race.sh: load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run install_tests 'EngineLibraryRaceTest.ARacerNeverGetsItsLibraryLoaded' "$engine"
run install_tests 'InstallPathRaceTest.ARacerNeverGetsTheInstallToWriteOrRunWhereItsLinksLead' "$others"
run install_tests 'InstallPathRaceTest.AnAdministratorsLinkToAUsersFolderLetsNoRacerIn' "$admins_link"
run app_tests 'TempTreeRaceTest.*' "$others"
run app_tests 'ReplacedProgramFilesTest.*' "$others"
run common_tests 'StoreRaceTest.*' "$stores"
run report_sdk_tests 'ReportStoreRaceTest.*' "$stores"
run app_tests 'Roads/PlantedBeforeTheFirstInstallTest.*' "$planted"
run app_tests 'WriteHandleTest.*' "$held"
run app_tests 'Victims/SwappedLinkTargetTest.*' "$swapped"
run app_tests 'RenamedTreeRaceTest.*' "$renamed"
echo "race.sh: load after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-44s %7s %9s %9s %13s %15s %15s %16s %8s\n' test trials installs refusals foreign_code written_outside deleted_outside foreign_programs seconds
printf '%s' "$summaries" | while read -r tag name rest; do
  case "$rest" in
    FAILED*) printf '%-44s %s\n' "$name" "$rest"; continue ;;
  esac
  val() { printf '%s\n' "$rest" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  printf '%-44s %7s %9s %9s %13s %15s %15s %16s %8s\n' "$name" "$(val trials)" "$(val installs)" "$(val refusals)" \
    "$(val foreign_code_loaded)" "$(val bytes_written_outside)" "$(val files_deleted_outside)" \
    "$(val foreign_programs_started)" "$(val seconds)"
done
exit $status
