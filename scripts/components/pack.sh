#!/usr/bin/env bash
# Packs the sample components into component archives with tools/vpack:
#
#   scripts/components/pack.sh OUT_DIR [BUILD_DIR] [URL_BASE]
#
# For each folder here with a component.conf: its files (links followed) are
# staged, the main component gets the built store stand-in (BUILD_DIR/tools/
# vstore, debug sections stripped) as Application\<version>\VeltrisStore.exe,
# and OUT_DIR/<name>.7z is written. OUT_DIR/client_update.json is the
# client-update service's reply listing them ({"code":0,"data":{...}}, each
# component's url URL_BASE/<name>.7z, default
# https://pcapi.morvane.com/files), to be served by tools/vgateway as
# api/v3/pczqx_client_update.json with the archives under files/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: pack.sh OUT_DIR [BUILD_DIR] [URL_BASE]}"
build="${2:-$here/../../build}"
url_base="${3:-https://pcapi.morvane.com/files}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
entries=""
# In the order of their types: the main component first.
for conf in $(grep -H '^type=' "$here"/*/component.conf | sort -t= -k2 -n | cut -d: -f1); do
  dir="$(dirname "$conf")"
  name="$(sed -n 's/^name=//p' "$conf")"
  type="$(sed -n 's/^type=//p' "$conf")"
  version="$(sed -n 's/^version=//p' "$conf")"
  cp -RL "$dir" "$stage/$name"
  if [ "$type" = 1 ] && [ -x "$build/tools/vstore" ]; then
    store="$stage/$name/payload/install/Application/@version/VeltrisStore.exe"
    objcopy --strip-debug "$build/tools/vstore" "$store"
    chmod 755 "$store"
  fi
  "$build/tools/vpack" "$stage/$name" "$out/$name.7z"
  size="$(stat -c %s "$out/$name.7z")"
  md5="$(md5sum "$out/$name.7z" | cut -d' ' -f1)"
  [ -n "$entries" ] && entries="$entries,"
  entries="$entries{\"md5\":\"$md5\",\"name\":\"$name\",\"size\":$size,\"type\":$type,\"url\":\"$url_base/$name.7z\",\"version\":\"$version\"}"
done
printf '{"code":0,"data":{"components":[%s],"version":"%s"}}\n' "$entries" \
  "$(sed -n 's/^version=//p' "$here/main/component.conf")" > "$out/client_update.json"
