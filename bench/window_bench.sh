#!/usr/bin/env bash
# How fast the installer's window answers clicks while the app-detail service
# is slow or failing:
#
#   bench/window_bench.sh [--clicks N] [--mib M] [--only SCENARIO,...] [BUILD_DIR]
#
# The real program (BUILD_DIR/src/veltris_install) runs as
# VeltrisInstaller.exe with its window (install mode 0) on a fresh machine
# folder against tools/vgateway and tools/vcollector on loopback, as
# scripts/run.sh --window runs it. Scenarios (each on its own machine):
#  - slow: every app-detail request is answered after 5 s, with a reply the
#    installer does not take ({"code":500}), so the window keeps asking all
#    along (its free-space timer every 3 s);
#  - 404: every app-detail request is answered at once with HTTP 404.
# In each, tools/vwin clicks N times (default 50) on the start card
# (authorize_option), N times on the custom card (its three options in
# turn), and, after the install button, N times on the progress card (the
# carousel dots) while the components download at 1 MiB/s (the main
# component padded with M MiB of random bytes, default 48, so the download
# outlasts the clicks). Each click is timed from the moment vwin posted it
# (`vwin click --stamp`: the machine tick taken right before the post) to the
# window journal's "notify" event of that click (the UI thread took it), so
# vwin's own start and the window's lookup are not in it; the time from the
# start of `vwin click` is printed beside it for scale, with vwin's start
# alone (`vwin list` on the same machine). Goal: every click within 100 ms
# of its post.
#
# It prints per scenario and card the clicks' median, 95th percentile,
# maximum and clicks over 100 ms (from the post, and from vwin's start), the
# processor time the installer and the gateway used over the card's clicks,
# and the load average; exit 1 when a goal is missed.
# Run it pinned off the lead's cores: taskset -c 2-7 bench/window_bench.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
clicks=50
mib=48
only="slow,404"
build="$repo/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --clicks) clicks="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
# Absolute: the tools' folder reaches the setups through VELTRIS_TOOLS, and
# they run in other folders.
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
tools="$build/tools"
for need in "$build/src/veltris_install" "$tools/vgateway" "$tools/vcollector" "$tools/vpack" "$tools/vblock" \
  "$tools/vpath" "$tools/vwin" "$tools/vstore" "$tools/vreg"; do
  [ -x "$need" ] || { echo "window_bench: $need is missing (build the project first)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "window_bench: python3 is needed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/window-bench-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the components, the main one padded, packed once ----
components="$work/components"
cp -R "$repo/scripts/components" "$components"
mkdir -p "$components/main/payload/install/Data/main"
head -c "$((mib * 1048576))" /dev/urandom > "$components/main/payload/install/Data/main/data.bin"
packed="$work/packed"
echo "# window_bench: packing the components ($mib MiB of padding; load $(load))"
"$components/pack.sh" "$packed" "$build" >/dev/null

# ---- one scenario: its gateway, its machine, the clicks ----
run_scenario() {  # name
  local name="$1" state="$work/gateway-$1" machine="$work/machine-$1"
  mkdir -p "$state/files" "$state/api/v3" "$state/api/vh_kfy" "$state/api/pc_zqx_client" "$state/api/upload"
  cp "$packed"/*.7z "$state/files/"
  cp "$packed/client_update.json" "$state/api/v3/pczqx_client_update.json"
  for archive in "$state"/files/*.7z; do
    printf '%s' '{"rate_bytes_per_s":1048576}' > "$archive.meta.json"
  done
  printf '%s' '{"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}}' \
    > "$state/api/vh_kfy/pczqx_get_downloader_policy.json"
  printf '%s' '{"code":0}' > "$state/api/upload/callback_log.json"
  local detail="$state/api/pc_zqx_client/pczqx_get_app_detail"
  case "$name" in
    slow)
      printf '%s' '{"code":500,"msg":"busy","data":null}' > "$detail.json"
      printf '%s' '{"delay_ms":5000}' > "$detail.meta.json" ;;
    404)
      printf '%s' '{"msg":"not found"}' > "$detail.json"
      printf '%s' '{"status":404}' > "$detail.meta.json" ;;
  esac
  "$tools/vgateway" --root "$state" --state "$state/state" > "$work/gateway-$name.out" &
  local gateway=$!
  pids+=("$gateway")
  "$tools/vcollector" --key "$repo/tests/report_sdk/keys/report_private.pem" > "$work/events-$name.jsonl" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 400); do
    [ -f "$work/gateway-$name.out" ] && [ "$(wc -l < "$work/gateway-$name.out")" -ge 2 ] &&
      [ -s "$work/events-$name.jsonl" ] && break
    sleep 0.05
  done
  local fragment collector_port
  fragment="$(sed -n 's/^fragment //p' "$work/gateway-$name.out")"
  collector_port="$(head -n 1 "$work/events-$name.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])')"
  rm -rf "$machine"
  mkdir -p "$machine"
  python3 "$repo/bench/machine_json.py" "$machine/machine.json" "$fragment" "$collector_port"
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$tools"
  local program
  program="$("$repo/bench/stage_installer.sh" 0 "$build")"
  echo "# scenario $name: load before $(load)"
  "$program" --engine-type=1 > "$work/installer-$name.out" 2>&1 &
  local installer=$!
  pids+=("$installer")
  local code=0
  python3 "$repo/bench/window_clicks.py" --vwin "$tools/vwin" --machine "$machine" --pid "$installer" \
    --clicks "$clicks" --scenario "$name" --requests "$state/state/requests.jsonl" --gateway-pid "$gateway" || code=$?
  kill "$installer" 2>/dev/null || true
  wait "$installer" 2>/dev/null || true
  echo "# scenario $name: load after $(load)"
  return "$code"
}

status=0
IFS=',' read -r -a scenarios <<< "$only"
for s in "${scenarios[@]}"; do
  run_scenario "$s" || status=1
done
exit "$status"
