#!/usr/bin/env bash
# The installer's main job, from a fresh clone: installs the packages, builds,
# and runs a silent installation on a fresh machine folder against local
# stand-ins of the maker's services, then shows what happened.
#
#   scripts/run.sh [INSTALLER OPTIONS]      e.g. scripts/run.sh --engine-type=0
#   scripts/run.sh --window [OPTIONS]       the same through the installer's
#                                           window, driven with tools/vwin
#
# The machine folder is VELTRIS_MACHINE (default
# ${XDG_DATA_HOME:-~/.local/share}/veltris/machine). It is made afresh on
# every run; what its machine.json stages (user name, drives, Windows
# version...) is kept, and the JSON file VELTRIS_STAGE names, when set, is
# merged over it. The run:
#  - packs the sample components (scripts/components) with tools/vpack; the
#    main component carries the store stand-in as VeltrisStore.exe;
#  - starts tools/vgateway serving the self-update policy (no newer
#    installer), the component list, the archives, the app detail and the
#    diagnosis upload, tools/vcollector
#    receiving the analytics events, and an IPC peer of the SDK process
#    (kind 20001) whose app-state messages drive the progress line;
#  - places VeltrisInstaller.exe in the user's Downloads folder with the
#    configuration block of scripts/sample_block.json (or of the JSON file
#    VELTRIS_BLOCK names) and runs it with --engine-type=1 (every sample
#    component) and the options given;
#  - prints the exit code and its name, the log's last run, the registry
#    values written, the shortcuts, what the store was started with, and the
#    events the collector received, in order.
set -euo pipefail
cd "$(dirname "$0")/.."
window=0
if [ "${1:-}" = "--window" ]; then
  window=1
  shift
fi
repo="$PWD"
scripts/deps.sh
scripts/build.sh >/dev/null
build="$repo/build"
tools="$build/tools"

# ---- a fresh machine folder, keeping its staging ----
machine="${VELTRIS_MACHINE:-${XDG_DATA_HOME:-$HOME/.local/share}/veltris/machine}"
mkdir -p "$machine"
machine="$(cd "$machine" && pwd)"
export VELTRIS_MACHINE="$machine"
staging="$(mktemp)"
work="$(mktemp -d)"
python3 - "$machine/machine.json" "${VELTRIS_STAGE:-}" "$staging" <<'PY'
import json, os, sys
current, extra, out = sys.argv[1], sys.argv[2], sys.argv[3]
config = {}
if os.path.isfile(current):
    try:
        with open(current) as f:
            config = json.load(f)
    except ValueError:
        config = {}
for key in ("hosts", "ca_bundle"):  # this run's services come anew
    config.pop(key, None)
def merge(a, b):
    for k, v in b.items():
        a[k] = merge(a.get(k, {}), v) if isinstance(v, dict) and isinstance(a.get(k), dict) else v
    return a
if extra:
    with open(extra) as f:
        merge(config, json.load(f))
config["loopback_only"] = True  # nothing leaves this host
with open(out, "w") as f:
    json.dump(config, f, indent=2)
PY
if [ -n "$(ls -A "$machine")" ] && [ ! -f "$machine/machine.json" ] && [ ! -d "$machine/drive_c" ]; then
  echo "run.sh: $machine is not empty and holds no machine; choose another VELTRIS_MACHINE" >&2
  exit 2
fi
find "$machine" -mindepth 1 -delete
mv "$staging" "$machine/machine.json"

pids=()
cleanup() {
  local code=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The store the installer started runs until it is told to stop.
  if [ -f "$machine/store_journal.jsonl" ]; then
    for pid in $(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e=json.loads(l)
    if e.get("event")=="start": print(e.get("process_id",0))' "$machine/store_journal.jsonl" 2>/dev/null); do
      [ "$pid" -gt 0 ] 2>/dev/null && kill "$pid" 2>/dev/null || true
    done
  fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT

# ---- the maker's services on loopback ----
state="$machine/gateway"
mkdir -p "$state/files" "$state/api/v3" "$state/api/vh_kfy" "$state/api/pc_zqx_client" "$state/api/upload"
"$repo/scripts/components/pack.sh" "$state/files" "$build" >/dev/null
mv "$state/files/client_update.json" "$state/api/v3/pczqx_client_update.json"
printf '%s' '{"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}}' \
  > "$state/api/vh_kfy/pczqx_get_downloader_policy.json"
# The app-detail service's reply (no space requirement of its own: the
# default holds), and the upload service taking a diagnosis archive.
printf '%s' '{"code":0,"msg":"SUCCESS","data":{}}' > "$state/api/pc_zqx_client/pczqx_get_app_detail.json"
printf '%s' '{"code":0,"msg":"SUCCESS"}' > "$state/api/upload/callback_log.json"
"$tools/vgateway" --root "$state" --state "$state/state" > "$work/gateway.out" &
pids+=($!)
"$tools/vcollector" --key "$repo/tests/report_sdk/keys/report_private.pem" > "$work/events.jsonl" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 200); do
  [ -f "$work/gateway.out" ] && [ "$(wc -l < "$work/gateway.out")" -ge 2 ] && [ -s "$work/events.jsonl" ] && break
  sleep 0.05
done
fragment="$(sed -n 's/^fragment //p' "$work/gateway.out")"
collector_port="$(head -n 1 "$work/events.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])')"
python3 - "$machine/machine.json" "$fragment" "$collector_port" <<'PY'
import json, sys
machine_json, fragment, port = sys.argv[1], sys.argv[2], sys.argv[3]
with open(machine_json) as f:
    config = json.load(f)
with open(fragment) as f:
    part = json.load(f)
config.setdefault("hosts", {}).update(part["hosts"])
config["hosts"]["report.lumvar.morvane.com"] = "127.0.0.1:" + port
config["ca_bundle"] = part["ca_bundle"]
with open(machine_json, "w") as f:
    json.dump(config, f, indent=2)
PY
echo "machine:   $machine"
echo "gateway:   $(sed -n 's/^port /port /p' "$work/gateway.out"), requests in $state/state/requests.jsonl"
echo "collector: port $collector_port"

# The SDK process's side of the app states: one updating progress line.
mkfifo "$work/states"
"$tools/vipc" listen --kind 20001 > "$work/states" 2>/dev/null &
pids+=($!)
python3 -u -c '
import json, sys
shown = ""
def show(text, final=False):
    global shown
    if text == shown:
        return
    shown = text
    sys.stderr.write("\r\033[K" + text + ("\n" if final else ""))
    sys.stderr.flush()
def mb(text):
    try:
        return "%.1f MB" % (int(text) / 1e6)
    except ValueError:
        return "?"
for line in sys.stdin:
    if line.startswith("#"):
        continue
    try:
        packet = json.loads(line)
    except ValueError:
        continue
    if packet.get("msg_id") != 80001:
        continue
    s = packet.get("data", {})
    status, done, total = s.get("status", ""), s.get("completedLength", ""), s.get("totalLength", "")
    if status == "INIT":
        show("install: asking for the component list")
    elif status == "active":
        try:
            pct = 100.0 * int(done) / int(total)
        except (ValueError, ZeroDivisionError):
            pct = 0.0
        show("install: downloading %5.1f%%  %s of %s" % (pct, mb(done), mb(total)))
    elif status == "paused":
        show("install: download paused")
    elif status == "complete":
        show("install: downloaded")
    elif status == "BeginInstall":
        show("install: installing")
    elif status == "Installing":
        try:
            show("install: installing component %d of %s" % (int(done) + 1, total))
        except ValueError:
            show("install: installing")
    elif status in ("Installed", "error", "InstallError", "removed"):
        show("install: " + {"Installed": "installed", "error": "failed", "InstallError": "install failed",
                            "removed": "cancelled"}[status], final=True)
if shown and not shown.endswith(("installed", "failed", "cancelled")):
    sys.stderr.write("\n")
' < "$work/states" &
progress_pid=$!

# ---- the installer, configured and silent ----
export VELTRIS_TOOLS="$tools"  # the sample setup programs record versions with vreg
# Where the machine keeps the staged user's folders: the layer answers.
program="$("$tools/vpath" host '%USERPROFILE%\Downloads\VeltrisInstaller.exe')"
mkdir -p "$(dirname "$program")"
cp "$build/src/veltris_install" "$program"
block="$work/block.json"
python3 - "${VELTRIS_BLOCK:-scripts/sample_block.json}" "$block" "$window" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    block = json.load(f)
block["install_mode"] = 0 if sys.argv[3] == "1" else 2  # window or silent
with open(sys.argv[2], "w") as f:
    json.dump(block, f)
PY
"$tools/vblock" append "$program" "$block" >/dev/null
echo "installer: $program $*"
set +e
# The installer and the programs it starts write only diagnostics there (a
# send to an SDK instance that is not there, the store's readiness note).
if [ "$window" = 1 ]; then
  # As a person would: wait for the window, tick the agreement, install.
  "$program" --engine-type=1 "$@" > "$work/installer.out" 2>&1 &
  installer_pid=$!
  "$tools/vwin" wait veltris_install 60 >/dev/null
  "$tools/vwin" click veltris_install authorize_option
  "$tools/vwin" click veltris_install install_btn
  wait "$installer_pid"
  code=$?
else
  "$program" --engine-type=1 "$@" > "$work/installer.out" 2>&1
  code=$?
fi
set -e
# The SDK peer has seen the last state; let the progress line finish.
sleep 0.5
kill "${pids[2]}" 2>/dev/null || true
wait "$progress_pid" 2>/dev/null || true
sleep 1  # events still on their way to the collector

# ---- what happened ----
names=( [0]="success" [1]="the component-list request failed" [2]="a component download failed"
  [3]="a component's Setup.exe failed" [4]="writing registry values failed" [5]="extracting an archive failed"
  [6]="the component list was not usable" [7]="a downloaded archive's MD5 did not match"
  [8]="writing the 7-Zip engine library failed" [9]="a file did not land after extraction"
  [101]="another installer runs" [102]="cancelled by the user" [103]="the job did not stop in time"
  [104]="the request could not be built" [105]="handed over to a newer installer" )
echo
echo "== exit code $code: ${names[$code]:-unknown}"

log="$("$tools/vpath" host '%TEMP%\Morvane\Veltris\veltris_install.log')"
if [ -f "$log" ]; then
  echo
  echo "== the log's last run ($log)"
  tac "$log" | sed '/ log start$/q' | tac | cut -c1-300
fi

reg() { "$tools/vreg" "$@" 2>/dev/null || true; }
echo
echo "== registry"
echo "-- product key (HKLM, HKCU)"
reg dump 'HKLM\SOFTWARE\Morvane\Veltris'
reg dump 'HKCU\SOFTWARE\Morvane\Veltris'
echo "-- uninstall entry"
reg dump 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Veltris'
reg dump 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Veltris-ms'
echo "-- URL protocol"
reg dump 'HKCR\Veltris'
echo "-- .apk class"
apk="$(reg query 'HKCR\.apk' '')"
echo "HKCR\\.apk: ${apk:-(not set: the first installation does not associate .apk files)}"
reg dump 'HKCR\Veltris.apk'
echo "-- switches"
reg query 'HKLM\SOFTWARE\Morvane\Veltris\Settings\VeltrisStore'
reg query 'HKCU\SOFTWARE\Morvane\Veltris\Settings\VeltrisStore'

echo
echo "== shortcuts"
found=0
while IFS= read -r -d '' link; do
  found=1
  echo "-- ${link#"$machine/"}"
  sed 's/^/   /' "$link"
done < <(find "$machine" -name '*.lnk' -print0)
[ "$found" = 1 ] || echo "(none)"

echo
echo "== the store"
if [ -f "$machine/store_journal.jsonl" ]; then
  python3 - "$machine/store_journal.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "start":
        print("started: " + e.get("command_line", ""))
    elif e.get("event") == "message":
        print("message %s: %s" % (e.get("msg_id"), json.dumps(e.get("data"), ensure_ascii=False)))
PY
else
  echo "(not started)"
fi

echo
echo "== events the collector received, in the order the installer reported them"
python3 - "$work/events.jsonl" <<'PY'
import json, sys
keys = ("state", "begin", "type", "result", "error_code", "duration", "protocol")
events = []
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if "event" in e:
        events.append(e)
def seq(e):
    try:
        return int(e.get("params", {}).get("seq", 0))
    except ValueError:
        return 0
events.sort(key=seq)  # the upload workers deliver out of order; the SDK numbers them
for e in events:
    p = e.get("params", {})
    detail = " ".join("%s=%s" % (k, p[k][:60]) for k in keys if p.get(k, "") != "")
    print("%4s %-30s %s" % (p.get("seq", "?"), e["event"], detail))
if not events:
    print("(none)")
PY
exit "$code"
