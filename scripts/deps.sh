#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; with --bench
# also the peers the benchmarks run against (bench/rill_bench: nginx, aria2).
set -euo pipefail
PKGS=(cmake ninja-build g++ make pkg-config git
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev
  zlib1g-dev libarchive-dev liblzma-dev libfmt-dev libpugixml-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev curl openssl python3 p7zip-full
  clang libclang-rt-14-dev lld)
if [ "${1:-}" = "--bench" ]; then
  PKGS+=(nginx aria2)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
