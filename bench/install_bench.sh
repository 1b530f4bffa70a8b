#!/usr/bin/env bash
# A whole silent install against its parts done by hand, side by side:
#
#   bench/install_bench.sh [--runs N] [--mib M] [--beside OTHER_BUILD_DIR] [BUILD_DIR]
#
# The sample components (scripts/components) are packed with the files of a
# made-up product, M MiB in all (default 256: main half, the engine and the
# image a quarter each), made by BUILD_DIR/bench/product_files: a third each
# of program-like, text-like and already compressed bytes, the same on every
# run (random bytes would not do: LZMA stores them as they are, and how long
# unpacking them takes then depends on the archive's dictionary, not on the
# work). The archives are served by tools/vgateway on loopback beside
# tools/vcollector, as scripts/run.sh serves them. Each round (default 5)
# times, one after the other (the install first in odd rounds, the work by
# hand first in even ones):
#  - install: the real program (BUILD_DIR/src/veltris_install) as
#    VeltrisInstaller.exe in a fresh machine folder's Downloads, silent, with
#    --engine-type=1 (every component), from its start to its exit;
#  - by hand: `curl -o` of each archive from the same gateway, `md5sum` of
#    it against the component list, `7z x` of it, and its Setup.exe run from
#    the unpacked folder with the options the installer gives, in a fresh
#    machine folder of its own.
# Each side's total is printed with its steps: start-up (the program's,
# before its first download), download, check (the archive's MD5: the
# installer digests the bytes as they arrive and again as it unpacks, so
# its own check step is only the comparison), unpack, setups, the version
# write (the installer's; a 0.5-s pause after the write is part of it) and
# the rest (steps between, the end). The install's steps come from its log.
# Then the medians of each, the ratio of the totals and the ratios without
# unpacking and without the version write's pause, and how long after the
# install's start the gateway got its first request; the load average
# before and after every round. After the rounds the program runs as many
# times again on the machine the last install left, the installed
# product's run, timed from its start to its exit (after a `sync`, as every
# timed run here). The machine is shared:
# run it pinned, as the README's figures were (taskset -c 2-7
# bench/install_bench.sh). Each round's install log stays in
# WORK/install_N.log (WORK is printed) for reading where the time went.
# With --beside, another build (an older commit's, say) installs once more
# on a machine of its own from the same gateway, and the installed product's
# runs of the two builds take turns (this build first in odd rounds), each
# run's log kept in WORK/installed_{this,beside}_N.log and its steps printed
# (bench/installed_steps.py).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
runs=5
mib=256
build="$repo/build"
beside=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --beside) beside="$(cd "$2" && pwd)"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    -h|--help) sed -n '2,37p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
# Absolute: the tools' folder goes to the setups through VELTRIS_TOOLS, and a
# setup run by hand from its unpacked folder would not find a relative one
# (and would skip its registry writes).
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
tools="$build/tools"
for need in "$build/src/veltris_install" "$build/bench/product_files" "$tools/vgateway" "$tools/vcollector" "$tools/vpack" "$tools/vblock" \
  "$tools/vpath" "$tools/vreg" "$tools/vstore"; do
  [ -x "$need" ] || { echo "install_bench: $need is missing (build the project first)" >&2; exit 1; }
done
for need in curl md5sum 7z python3; do
  command -v "$need" >/dev/null || { echo "install_bench: $need is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
# Times are read from bash's clock ($EPOCHREALTIME, with a point: the C
# locale's numbers), not from `date`: a process per mark would be counted
# in the steps, most of all on a loaded machine.
export LC_NUMERIC=C
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the components, padded, packed and served ----
components="$work/components"
cp -R "$repo/scripts/components" "$components"
# The product's files: main half, the engine and the image a quarter each,
# each component's own (seeded by its name).
pad() {  # component folder, MiB
  local dir="$components/$1/payload/install/Data/$1"
  mkdir -p "$dir"
  "$build/bench/product_files" "$dir" "$2" "$1" > /dev/null
}
echo "# install_bench: making $mib MiB of product files ($(load))"
pad main $((mib / 2))
pad engine $((mib / 4))
pad image $((mib - mib / 2 - mib / 4))
state="$work/gateway"
mkdir -p "$state/files" "$state/api/v3" "$state/api/vh_kfy" "$state/api/pc_zqx_client" "$state/api/upload"
echo "# install_bench: packing them ($(load))"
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
echo "# archives: ${#archives[@]}, $((total / 1048576)) MiB ($((100 * total / (mib * 1048576)))% of the files); gateway port $port; work $work"

# The component order and the options the installer gives each Setup.exe,
# from the component list.
list="$state/api/v3/pczqx_client_update.json"
mapfile -t names < <(python3 -c 'import json,sys
for c in json.load(open(sys.argv[1]))["data"]["components"]: print(c["name"])' "$list")
mapfile -t md5s < <(python3 -c 'import json,sys
for c in json.load(open(sys.argv[1]))["data"]["components"]: print(c["md5"].lower())' "$list")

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
  t0=$EPOCHREALTIME
  "$2" --engine-type=1 > "$work/installer.out" 2>&1 || code=$?
  t1=$EPOCHREALTIME
  stop_store "$1"
  if [ "$code" != 0 ]; then
    echo "install_bench: the installer exited with $code" >&2
    exit 1
  fi
}

install_once() {  # round; prints seconds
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
  [ -f "$log" ] && cp "$log" "$work/install_$1.log"
  python3 -c "print('%.3f' % ($t1 - $t0))"
  # Where the install's time went, from its log: start-up, download, check,
  # unpack, setups, version write (the rest is the total less these).
  python3 - "$work/install_$1.log" "$t0" "$t1" > "$work/phases.txt" <<'PY'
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
steps = [next(t for t, l in stamps if "start download" in l) - t0, 0.0, 0.0, 0.0, 0.0, 0.0]
began = fetched = None
for t, l in stamps:
    if "start download " in l:
        began, fetched = t, None
    elif "DownloadWithRetry" in l and "result" in l and began is not None:
        fetched = t  # the downloader's end: what follows is the MD5's comparison
    elif "download success " in l and began is not None:
        steps[1] += (fetched or t) - began
        steps[2] += t - (fetched or t)
        began = None
    elif "start install " in l:
        began = t
    elif "extract file success" in l and began is not None:
        steps[3] += t - began
        began = t
    elif "execute setup success" in l and began is not None:
        steps[4] += t - began
        began = None
    elif "install comps success" in l:
        began = t
    elif "set post registery success" in l and began is not None:
        steps[5] += t - began  # the product's version written, and the pause after it
        began = None
print(" ".join("%.3f" % x for x in steps))
PY
  # The first request the gateway got, after the program's start.
  python3 - "$state/state/requests.jsonl" "$t0" > "$work/first_request.txt" <<'PY'
import json, sys
t0 = float(sys.argv[2])
times = [json.loads(l).get("time", 0) for l in open(sys.argv[1]) if l.strip()]
print("%.0f" % ((min(t for t in times if t >= t0) - t0) * 1000))
PY
}

installed_once() {  # [machine folder, tools, log name]; prints seconds: the program run again on the machine an install left
  local machine="${1:-$work/machine_install}" with="${2:-$tools}" program t0 t1 log
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$with"
  program="$("$with/vpath" host '%USERPROFILE%\Downloads\VeltrisInstaller.exe')"
  log="$("$with/vpath" host '%TEMP%\Morvane\Veltris\veltris_install.log')"
  [ -z "${3:-}" ] || rm -f "$log"
  # The disk settles first: what earlier rounds left to write back lands
  # before the timed run, not in it.
  sync
  run_installer "$machine" "$program"
  [ -z "${3:-}" ] || { [ -f "$log" ] && cp "$log" "$work/$3.log"; }
  python3 -c "print('%.3f %s %s' % ($t1 - $t0, $t0, $t1))"
}

by_hand_once() {  # prints seconds: the whole, then download, check, unpack and setups
  local machine="$work/machine_hand" dl="$work/by_hand"
  fresh_machine "$machine"
  rm -rf "$dl"
  mkdir -p "$dl"
  export VELTRIS_MACHINE="$machine" VELTRIS_TOOLS="$tools"
  sync
  local t0 t1 ta tb te tc td i n sum marks=()
  t0=$EPOCHREALTIME
  for i in "${!names[@]}"; do
    n="${names[$i]}"
    ta=$EPOCHREALTIME
    curl -s -f --cacert "$ca" --connect-to "pcapi.morvane.com:443:127.0.0.1:$port" \
      -o "$dl/$n.7z" "https://pcapi.morvane.com/files/$n.7z"
    tb=$EPOCHREALTIME
    # md5sum reads the archive from the disk, as the installer's check reads
    # what it wrote, not from the page cache curl just filled; dropping it
    # from the cache is not counted.
    dd if="$dl/$n.7z" of="$dl/$n.7z" oflag=nocache conv=notrunc,fdatasync count=0 status=none
    dd if="$dl/$n.7z" iflag=nocache count=0 status=none
    te=$EPOCHREALTIME
    read -r sum _ < <(md5sum "$dl/$n.7z")
    if [ "$sum" != "${md5s[$i]}" ]; then
      echo "install_bench: $n.7z as fetched by hand differs from the component list's MD5" >&2
      exit 1
    fi
    tc=$EPOCHREALTIME
    7z x -y -bd -o"$dl/$n" "$dl/$n.7z" >/dev/null
    td=$EPOCHREALTIME
    (cd "$dl/$n" && ./Setup.exe --install "1" >/dev/null)
    marks+=("$ta" "$tb" "$te" "$tc" "$td" "$EPOCHREALTIME")
  done
  t1=$EPOCHREALTIME
  python3 - "$t0" "$t1" "${marks[@]}" <<'PY'
import sys
t0, t1, m = float(sys.argv[1]), float(sys.argv[2]), [float(x) for x in sys.argv[3:]]
parts = [0.0, 0.0, 0.0, 0.0]
skipped = 0.0  # dropping the archives from the page cache
for i in range(0, len(m), 6):
    ta, tb, te, tc, td, tend = m[i:i + 6]
    skipped += te - tb
    for k, (a, b) in enumerate(((ta, tb), (te, tc), (tc, td), (td, tend))):
        parts[k] += b - a
print("%.3f %.3f %.3f %.3f %.3f" % (t1 - t0 - skipped, *parts))
PY
}

# One table row of a side: its total, then start-up, download, check,
# unpack, setups, version write, and the rest (the total less the steps).
row() {  # round, side, total, the six steps, load average
  python3 - "$@" <<'PY'
import sys
r, side, load = sys.argv[1], sys.argv[2], sys.argv[-1]
total, *steps = [float(x) for x in sys.argv[3:-1]]
cells = ["%.2f" % x for x in steps] + ["%.2f" % (total - sum(steps))]
print("| %s | %s | %.2f | %s | %s |" % (r, side, total, " | ".join(cells), load))
PY
}

install_steps=()
hand_steps=()
first_requests=()
echo
echo "| round | side | total s | start-up | download | check | unpack | setups | version write | rest | load average |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for r in $(seq 1 "$runs"); do
  before="$(load)"
  # The sides take turns at going first: the install in odd rounds.
  if [ $((r % 2)) = 1 ]; then
    a=$(install_once "$r")
    read -r b curl_s check_s seven_s setup_s < <(by_hand_once)
  else
    read -r b curl_s check_s seven_s setup_s < <(by_hand_once)
    a=$(install_once "$r")
  fi
  after="$(load)"
  read -r i_start i_dl i_check i_unpack i_setup i_version < "$work/phases.txt"
  install_steps+=("$a $i_start $i_dl $i_check $i_unpack $i_setup $i_version")
  hand_steps+=("$b 0 $curl_s $check_s $seven_s $setup_s 0")
  first_requests+=("$(cat "$work/first_request.txt")")
  row "$r" "install" "$a" "$i_start" "$i_dl" "$i_check" "$i_unpack" "$i_setup" "$i_version" "before $before"
  row "$r" "by hand" "$b" 0 "$curl_s" "$check_s" "$seven_s" "$setup_s" 0 "after $after"
done
# The program run again on the installed product, as many times.
installed_times=()
if [ -z "$beside" ]; then
  for r in $(seq 1 "$runs"); do
    read -r s _ < <(installed_once)
    installed_times+=("$s")
  done
else
  # The other build installs on a machine of its own; then the two builds'
  # installed runs take turns.
  machine_beside="$work/machine_beside"
  fresh_machine "$machine_beside"
  export VELTRIS_MACHINE="$machine_beside" VELTRIS_TOOLS="$beside/tools"
  program="$("$repo/bench/stage_installer.sh" 2 "$beside")"
  run_installer "$machine_beside" "$program"
  beside_times=()
  echo
  echo "installed product's runs, this build ($build) and the other ($beside), taking turns; load $(load)"
  for r in $(seq 1 "$runs"); do
    for side in 0 1; do
      if [ $(((side + r) % 2)) = 1 ]; then
        read -r s a b < <(installed_once "$work/machine_install" "$tools" "installed_this_$r")
        installed_times+=("$s")
        echo "round $r, this build: $s s"
        python3 "$repo/bench/installed_steps.py" "$work/installed_this_$r.log" "$a" "$b"
      else
        read -r s a b < <(installed_once "$machine_beside" "$beside/tools" "installed_beside_$r")
        beside_times+=("$s")
        echo "round $r, other build: $s s"
        python3 "$repo/bench/installed_steps.py" "$work/installed_beside_$r.log" "$a" "$b"
      fi
    done
  done
  echo "other build's installed runs: ${beside_times[*]} s; load $(load)"
fi
echo
echo "installed product's runs: ${installed_times[*]} s; first requests: ${first_requests[*]} ms"
python3 - "${installed_times[*]}" "${first_requests[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
f = [float(x) for x in sys.argv[2].split()]
print("median of %d: installed product's run %.3f s (goal at most 0.2 s), first request %.0f ms after the start "
      "(goal at most 60 ms)" % (len(a), statistics.median(a), statistics.median(f)))
PY
python3 - "$(printf '%s\n' "${install_steps[@]}")" "$(printf '%s\n' "${hand_steps[@]}")" <<'PY'
import statistics, sys
a = [[float(x) for x in l.split()] for l in sys.argv[1].splitlines()]
b = [[float(x) for x in l.split()] for l in sys.argv[2].splitlines()]
def medians(rows):  # total, start-up, download, check, unpack, setups, version write, rest
    return [statistics.median(c) for c in zip(*rows)] + [statistics.median([r[0] - sum(r[1:]) for r in rows])]
print("\nmedians of %d rounds:" % len(a))
print("| side | total s | start-up | download | check | unpack | setups | version write | rest |")
print("|---|---|---|---|---|---|---|---|---|")
for side, rows in (("install", a), ("by hand", b)):
    print("| %s | %s |" % (side, " | ".join("%.2f" % x for x in medians(rows))))
PAUSE = 0.5  # the version write's pause after the write
def ratios(drop_unpack, drop_pause):
    out = []
    for x, y in zip(a, b):
        xa = x[0] - (x[4] if drop_unpack else 0) - (min(PAUSE, x[6]) if drop_pause else 0)
        out.append(xa / (y[0] - (y[4] if drop_unpack else 0)))
    return sorted(out)
for label, du, dp in (("whole", False, False), ("without the version write's 0.5-s pause", False, True),
                      ("without unpacking", True, False), ("without unpacking and the pause", True, True)):
    r = ratios(du, dp)
    print("install / by hand, %s: median %.2fx (rounds %.2fx to %.2fx)%s"
          % (label, statistics.median(r), r[0], r[-1], " (goal at most 1.25x)" if label == "whole" else ""))
PY
echo "the installs' logs: $work/install_N.log"
trap - EXIT
cleanup
rm -rf "$work/components" "$work/gateway/files" "$work/machine_install" "$work/machine_hand" "$work/by_hand" \
  "$work/machine_beside"
