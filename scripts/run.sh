#!/usr/bin/env bash
# Installs what is needed, builds, and runs the installer's main job on the
# default machine (or the one VELTRIS_MACHINE names).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
./build/src/veltris_install "$@"
echo "veltris_install exited with code $?"
