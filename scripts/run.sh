#!/usr/bin/env bash
# Installs what is needed, builds, and runs the installer's main job on the
# default machine (or the one VELTRIS_MACHINE names): a copy of the program
# named VeltrisInstaller.exe is placed in the machine's Downloads folder with
# an install-configuration block appended (scripts/sample_block.json, or the
# JSON file VELTRIS_BLOCK names), run with the given options, and the last
# run of its log is shown.
#
# The maker's services are staged on loopback for the run: tools/vgateway
# serves the sample components (scripts/components, packed with their store
# stand-in "VeltrisStore.exe") and the client-update reply that lists them;
# its hosts and certificate are merged into the machine's machine.json. The
# components' setup programs find the registry tool through VELTRIS_TOOLS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
machine="${VELTRIS_MACHINE:-${XDG_DATA_HOME:-$HOME/.local/share}/veltris/machine}"
export VELTRIS_MACHINE="$machine"
# A new machine keeps every connection on loopback: the maker's service and
# report hosts are reached only where its "hosts" map sends them.
if [ ! -f "$machine/machine.json" ]; then
  mkdir -p "$machine"
  echo '{"loopback_only": true}' > "$machine/machine.json"
fi
# The local service gateway with the sample components, for this run.
state="$machine/gateway"
rm -rf "$state/files" "$state/api"
mkdir -p "$state/files" "$state/api/v3"
scripts/components/pack.sh "$state/files" build
mv "$state/files/client_update.json" "$state/api/v3/pczqx_client_update.json"
coproc GATEWAY { exec ./build/tools/vgateway --root "$state" --state "$state/state"; }
gateway_pid=$GATEWAY_PID
trap 'kill "$gateway_pid" 2>/dev/null || true' EXIT
read -r port_line <&"${GATEWAY[0]}"
read -r fragment_line <&"${GATEWAY[0]}"
python3 - "$machine/machine.json" "${fragment_line#fragment }" <<'PY'
import json, sys
machine_json, fragment = sys.argv[1], sys.argv[2]
with open(machine_json) as f:
    config = json.load(f)
with open(fragment) as f:
    part = json.load(f)
config.setdefault("hosts", {}).update(part["hosts"])
bundle = config.get("ca_bundle", [])
bundle = bundle if isinstance(bundle, list) else [bundle]
config["ca_bundle"] = [b for b in bundle if not str(b).endswith("gateway_ca.pem")] + [part["ca_bundle"]]
with open(machine_json, "w") as f:
    json.dump(config, f, indent=2)
PY
echo "gateway: ${port_line}, requests in $state/state/requests.jsonl"
export VELTRIS_TOOLS="$PWD/build/tools"

program="$machine/drive_c/Users/User/Downloads/VeltrisInstaller.exe"
mkdir -p "$(dirname "$program")"
cp build/src/veltris_install "$program"
./build/tools/vblock append "$program" "${VELTRIS_BLOCK:-scripts/sample_block.json}"
set +e
"$program" "$@"
code=$?
set -e
log="$machine/drive_c/Users/User/AppData/Local/Temp/Morvane/Veltris/veltris_install.log"
if [ -f "$log" ]; then
  echo "--- last run of $log"
  tac "$log" | sed '/ log start$/q' | tac
fi
echo "veltris_install exited with code $code"
