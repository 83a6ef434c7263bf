#!/usr/bin/env bash
# Installs the Debian packages the suite needs (when missing) and builds it.
#   scripts/setup.sh [build-dir] [extra cmake arguments...]
# Environment: GWAS_SETUP_BUILD=0 installs the packages only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true

packages=(build-essential cmake libgtest-dev libopenmpi-dev openmpi-bin libboost-dev libeigen3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  # Another apt-get or unattended upgrade may hold the package lock: wait
  # for it, but not for ever.
  lock_wait=600
  lock=(-o "DPkg::Lock::Timeout=$lock_wait")
  echo "installing: ${missing[*]} (waiting up to ${lock_wait} s for another package manager to finish)"
  if ! $sudo apt-get "${lock[@]}" update -qq; then
    echo "setup.sh: apt-get update failed; if another package manager held the lock for more than ${lock_wait} s, run setup.sh again when it has finished" >&2
    exit 1
  fi
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null; then
    echo "setup.sh: apt-get install failed; if another package manager held the lock for more than ${lock_wait} s, run setup.sh again when it has finished" >&2
    exit 1
  fi
fi

[ "${GWAS_SETUP_BUILD:-1}" = 0 ] && exit 0
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$jobs"
