#!/usr/bin/env bash
# A whole silent install against its parts done by hand, side by side:
#
#   bench/install_bench.sh [--runs N] [--mib M] [BUILD_DIR]
#
# The sample components (scripts/components) are packed with padding files of
# random bytes, M MiB in all (default 256), and served by tools/vgateway on
# loopback beside tools/vcollector, as scripts/run.sh serves them. Each round
# (default 5) times, one after the other:
#  - install: the real program (BUILD_DIR/src/veltris_install) as
#    VeltrisInstaller.exe in a fresh machine folder's Downloads, silent, with
#    --engine-type=1 (every component), from its start to its exit;
#  - by hand: `curl -o` of each archive from the same gateway, `7z x` of it,
#    and its Setup.exe run from the unpacked folder with the options the
#    installer gives, in a fresh machine folder of its own.
# It prints each round (the hand-made sum also by its parts, and how long
# after the install's start the gateway got its first request), the medians,
# their ratio, and the load average before and after every round. After the
# rounds the program runs as many times again on the machine the last
# install left, the installed product's run, timed from its start to its
# exit. The
# machine is shared: run it pinned, as the README's figures were
# (taskset -c 2-7 bench/install_bench.sh). The last install's log stays in WORK/last_install.log
# (WORK is printed) for reading where the time went.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
runs=5
mib=256
build="$repo/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
# Absolute: the tools' folder goes to the setups through VELTRIS_TOOLS, and a
# setup run by hand from its unpacked folder would not find a relative one
# (and would skip its registry writes).
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
tools="$build/tools"
for need in "$build/src/veltris_install" "$tools/vgateway" "$tools/vcollector" "$tools/vpack" "$tools/vblock" \
  "$tools/vpath" "$tools/vreg" "$tools/vstore"; do
  [ -x "$need" ] || { echo "install_bench: $need is missing (build the project first)" >&2; exit 1; }
done
for need in curl 7z python3; do
  command -v "$need" >/dev/null || { echo "install_bench: $need is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the components, padded, packed and served ----
components="$work/components"
cp -R "$repo/scripts/components" "$components"
# Shares of the padding: main half, the engine and the image a quarter each.
pad() {  # component folder, MiB
  local dir="$components/$1/payload/install/Data/$1"
  mkdir -p "$dir"
  head -c "$(($2 * 1048576))" /dev/urandom > "$dir/data.bin"
}
pad main $((mib / 2))
pad engine $((mib / 4))
pad image $((mib - mib / 2 - mib / 4))
state="$work/gateway"
mkdir -p "$state/files" "$state/api/v3" "$state/api/vh_kfy" "$state/api/pc_zqx_client" "$state/api/upload"
echo "# install_bench: packing $mib MiB of components ($(load))"
"$components/pack.sh" "$state/files" "$build" >/dev/null
mv "$state/files/client_update.json" "$state/api/v3/pczqx_client_update.json"
printf '%s' '{"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}}' \
  > "$state/api/vh_kfy/pczqx_get_downloader_policy.json"
# The app-detail service's reply (no space requirement of its own: the
# default holds), and the upload service taking a diagnosis archive.
printf '%s' '{"code":0,"msg":"SUCCESS","data":{}}' > "$state/api/pc_zqx_client/pczqx_get_app_detail.json"
printf '%s' '{"code":0,"msg":"SUCCESS"}' > "$state/api/upload/callback_log.json"
archives=("$state"/files/*.7z)
total=$(cat "${archives[@]}" | wc -c)
"$tools/vgateway" --root "$state" --state "$state/state" > "$work/gateway.out" &
pids+=($!)
"$tools/vcollector" --key "$repo/tests/report_sdk/keys/report_private.pem" > "$work/events.jsonl" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 400); do
  [ -f "$work/gateway.out" ] && [ "$(wc -l < "$work/gateway.out")" -ge 2 ] && [ -s "$work/events.jsonl" ] && break
  sleep 0.05
done
port="$(sed -n 's/^port //p' "$work/gateway.out")"
fragment="$(sed -n 's/^fragment //p' "$work/gateway.out")"
collector_port="$(head -n 1 "$work/events.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])')"
ca="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca_bundle"])' "$fragment")"
echo "# archives: ${#archives[@]}, $((total / 1048576)) MiB; gateway port $port; work $work"

# The component order and the options the installer gives each Setup.exe,
# from the component list.
list="$state/api/v3/pczqx_client_update.json"
mapfile -t names < <(python3 -c 'import json,sys
for c in json.load(open(sys.argv[1]))["data"]["components"]: print(c["name"])' "$list")

fresh_machine() {  # folder
  rm -rf "$1"
  mkdir -p "$1"
  python3 "$repo/bench/machine_json.py" "$1/machine.json" "$fragment" "$collector_port"
}

stop_store() {  # machine folder: the store the installer started runs until told to stop
  [ -f "$1/store_journal.jsonl" ] || return 0
  for pid in $(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e=json.loads(l)
    if e.get("event")=="start": print(e.get("process_id",0))' "$1/store_journal.jsonl" 2>/dev/null); do
    [ "$pid" -gt 0 ] 2>/dev/null && kill "$pid" 2>/dev/null || true
  done
}

run_installer() {  # machine folder, program: runs it silent; its start and end in t0 and t1
  local code=0
  t0=$(now)
  "$2" --engine-type=1 > "$work/installer.out" 2>&1 || code=$?
  t1=$(now)
  stop_store "$1"
  if [ "$code" != 0 ]; then
    echo "install_bench: the installer exited with $code" >&2
    exit 1
  fi
}

install_once() {  # prints seconds
  local machine="$work/machine_install"
  fresh_machine "$machine"
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$tools"
  local program
  program="$("$repo/bench/stage_installer.sh" 2 "$build")"
  sync
  local t0 t1
  run_installer "$machine" "$program"
  local log
  log="$("$tools/vpath" host '%TEMP%\Morvane\Veltris\veltris_install.log')"
  [ -f "$log" ] && cp "$log" "$work/last_install.log"
  python3 -c "print('%.3f' % ($t1 - $t0))"
  # Where the install's time went, from its log: start to the first
  # download, the downloads, the unpacking, the setups, the rest to its exit.
  python3 - "$work/last_install.log" "$t0" "$t1" > "$work/phases.txt" <<'PY'
import datetime, re, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
t0, t1 = float(sys.argv[2]), float(sys.argv[3])
stamps = []
for line in lines:
    m = re.match(r"\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]", line)
    if not m:
        continue
    mo, d, h, mi, s, ms = map(int, m.groups())
    now = datetime.datetime.now()
    t = datetime.datetime(now.year, mo, d, h, mi, s, ms * 1000).timestamp()
    stamps.append((t, line))
def first(text):
    return next(t for t, l in stamps if text in l)
def last(text):
    return [t for t, l in stamps if text in l][-1]
extract = setup = 0.0
began = None
for t, l in stamps:
    if "start install " in l:
        began = t
    elif "extract file success" in l and began is not None:
        extract += t - began
        began = t
    elif "execute setup success" in l and began is not None:
        setup += t - began
        began = None
start_up = first("start download") - t0
downloads = last("download success") - first("start download")
end = t1 - last("NotifyInstallEnd")
print("%.2f, %.2f, %.2f, %.2f, %.2f" % (start_up, downloads, extract, setup, end))
PY
  # The first request the gateway got, after the program's start.
  python3 - "$state/state/requests.jsonl" "$t0" > "$work/first_request.txt" <<'PY'
import json, sys
t0 = float(sys.argv[2])
times = [json.loads(l).get("time", 0) for l in open(sys.argv[1]) if l.strip()]
print("%.0f" % ((min(t for t in times if t >= t0) - t0) * 1000))
PY
}

installed_once() {  # prints seconds: the program run again on the machine the last install left
  local machine="$work/machine_install" program t0 t1
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$tools"
  program="$("$tools/vpath" host '%USERPROFILE%\Downloads\VeltrisInstaller.exe')"
  run_installer "$machine" "$program"
  python3 -c "print('%.3f' % ($t1 - $t0))"
}

by_hand_once() {  # prints seconds: the whole, then curl, 7z x and Setup.exe apart
  local machine="$work/machine_hand" dl="$work/by_hand"
  fresh_machine "$machine"
  rm -rf "$dl"
  mkdir -p "$dl"
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$tools"
  sync
  local t0 t1 ta tb tc n marks=()
  t0=$(now)
  for n in "${names[@]}"; do
    ta=$(now)
    curl -s -f --cacert "$ca" --connect-to "pcapi.morvane.com:443:127.0.0.1:$port" \
      -o "$dl/$n.7z" "https://pcapi.morvane.com/files/$n.7z"
    tb=$(now)
    7z x -y -bd -o"$dl/$n" "$dl/$n.7z" >/dev/null
    tc=$(now)
    (cd "$dl/$n" && ./Setup.exe --install "1" >/dev/null)
    marks+=("$ta" "$tb" "$tc" "$(now)")
  done
  t1=$(now)
  python3 - "$t0" "$t1" "${marks[@]}" <<'PY'
import sys
t0, t1, m = float(sys.argv[1]), float(sys.argv[2]), [float(x) for x in sys.argv[3:]]
parts = [0.0, 0.0, 0.0]
for i in range(0, len(m), 4):
    for k in range(3):
        parts[k] += m[i + k + 1] - m[i + k]
print("%.3f %.3f %.3f %.3f" % (t1 - t0, parts[0], parts[1], parts[2]))
PY
}

install_times=()
hand_times=()
echo
first_requests=()
echo "| round | install s (start-up, downloads, unpacking, setups, end) | first request ms | curl + 7z x + Setup.exe s (curl, 7z x, Setup.exe) | ratio | load average before | after |"
echo "|---|---|---|---|---|---|---|"
for r in $(seq 1 "$runs"); do
  before="$(load)"
  a=$(install_once)
  read -r b curl_s seven_s setup_s < <(by_hand_once)
  install_times+=("$a")
  hand_times+=("$b")
  first_requests+=("$(cat "$work/first_request.txt")")
  echo "| $r | $a ($(cat "$work/phases.txt" 2>/dev/null)) | ${first_requests[-1]} | $b ($curl_s, $seven_s, $setup_s) | $(python3 -c "print('%.2fx' % ($a / $b))") | $before | $(load) |"
done
# The program run again on the installed product, as many times.
installed_times=()
for r in $(seq 1 "$runs"); do installed_times+=("$(installed_once)"); done
echo
echo "installed product's runs: ${installed_times[*]} s; first requests: ${first_requests[*]} ms"
python3 - "${installed_times[*]}" "${first_requests[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
f = [float(x) for x in sys.argv[2].split()]
print("median of %d: installed product's run %.3f s (goal at most 0.2 s), first request %.0f ms after the start "
      "(goal at most 60 ms)" % (len(a), statistics.median(a), statistics.median(f)))
PY
python3 - "${install_times[*]}" "${hand_times[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
ma, mb = statistics.median(a), statistics.median(b)
ratios = sorted(x / y for x, y in zip(a, b))
print("\nmedian of %d: install %.2f s, by hand %.2f s, ratio of the medians %.2fx, median ratio %.2fx "
      "(rounds %.2fx to %.2fx; goal at most 1.25x)" % (len(a), ma, mb, ma / mb, statistics.median(ratios),
                                                      ratios[0], ratios[-1]))
PY
echo "last install's log: $work/last_install.log"
trap - EXIT
cleanup
rm -rf "$work/components" "$work/gateway/files" "$work/machine_install" "$work/machine_hand" "$work/by_hand"
