# Sourced by the build and test scripts: `step NAME COMMAND...` runs COMMAND,
# prints how long it took, and appends the time to the file VELTRIS_STEP_LOG
# names (when set), so that .ci/run can print every step's time at the end.
step() {
  local name="$1"
  shift
  local start=$SECONDS status=0
  echo "== $name" >&2
  "$@" || status=$?
  local took=$((SECONDS - start))
  local mark="$took s"
  [ "$status" -eq 0 ] || mark="$took s, failed ($status)"
  echo "== $name: $mark" >&2
  if [ -n "${VELTRIS_STEP_LOG:-}" ]; then
    printf '%-40s %s\n' "$name" "$mark" >> "$VELTRIS_STEP_LOG"
  fi
  return "$status"
}

# `seed_test_costs BUILD_DIR`: a fresh build folder has no record of how long
# its tests took, so ctest would start them in the order they were declared
# and the longest could come last. scripts/test_costs.txt (the CTest entries
# that took a second or more under ASan) gives it the longest-first order
# until the folder has its own record. The same list names the test cases
# that run in a process of their own (cmake/test_batches.cmake): when it is
# taken again, keep every "Suite.Case" it names, with its new time.
seed_test_costs() {
  local dir="$1/Testing/Temporary"
  [ -f "$dir/CTestCostData.txt" ] && return 0
  mkdir -p "$dir"
  { cat "$(dirname "${BASH_SOURCE[0]}")/test_costs.txt"; echo "---"; } > "$dir/CTestCostData.txt"
}

# `compile COMMAND...` runs a build with glibc's heap tuned for the compiler:
# clang allocates and frees hundreds of MiB per file, and by default glibc
# maps its large blocks afresh and hands freed memory back at once, so every
# file faults its memory in again, 4 KiB at a time (~200,000 faults for a
# large test file). Huge pages for the heap (where the kernel grants them on
# request), large blocks kept in the heap and freed memory kept for the next
# allocation bring that to a few thousand: a full ASan build on 8 cores took
# 141 s instead of 173 s. Nothing built changes; a glibc without these
# tunables ignores them.
compile() {
  local heap="glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"
  GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}$heap" "$@"
}

# `sanitizer_env default|asan|tsan` exports the options a suite runs with
# under its sanitizer (nothing for the default build): any report fails the
# test; scripts/tsan.supp holds the few proven false positives.
sanitizer_env() {
  case "$1" in
    asan)
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tsan.supp"
      ;;
  esac
}
