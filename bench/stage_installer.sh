#!/usr/bin/env bash
# Places the built program as VeltrisInstaller.exe in the Downloads folder of
# the machine VELTRIS_MACHINE names, with the sample configuration block
# (scripts/sample_block.json) at the given install mode, and prints its host
# path. For the bench scripts:
#
#   bench/stage_installer.sh INSTALL_MODE BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
mode="$1"
build="$2"
program="$("$build/tools/vpath" host '%USERPROFILE%\Downloads\VeltrisInstaller.exe')"
mkdir -p "$(dirname "$program")"
cp "$build/src/veltris_install" "$program"
block="$(mktemp "${TMPDIR:-/tmp}/bench-block-XXXXXX.json")"
python3 -c 'import json,sys
b=json.load(open(sys.argv[1])); b["install_mode"]=int(sys.argv[3]); json.dump(b, open(sys.argv[2],"w"))' \
  "$repo/scripts/sample_block.json" "$block" "$mode"
"$build/tools/vblock" append "$program" "$block" >/dev/null
rm -f "$block"
echo "$program"
