#!/usr/bin/env bash
# Installs what is needed, builds, and runs the installer's main job on the
# default machine (or the one VELTRIS_MACHINE names): a copy of the program
# named VeltrisInstaller.exe is placed in the machine's Downloads folder with
# an install-configuration block appended (scripts/sample_block.json, or the
# JSON file VELTRIS_BLOCK names), run with the given options, and the last
# run of its log is shown.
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
# Where the machine keeps the staged user's folders: the layer answers.
program="$(./build/tools/vpath host '%USERPROFILE%\Downloads\VeltrisInstaller.exe')"
log="$(./build/tools/vpath host '%TEMP%\Morvane\Veltris\veltris_install.log')"
mkdir -p "$(dirname "$program")"
cp build/src/veltris_install "$program"
./build/tools/vblock append "$program" "${VELTRIS_BLOCK:-scripts/sample_block.json}"
set +e
"$program" "$@"
code=$?
set -e
if [ -f "$log" ]; then
  echo "--- last run of $log"
  tac "$log" | sed '/ log start$/q' | tac
fi
echo "veltris_install exited with code $code"
