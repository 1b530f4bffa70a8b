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
