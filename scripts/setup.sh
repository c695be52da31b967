#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, then configures and builds.
# Idempotent and quiet when everything is in place.
# Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

packages=(build-essential g++ cmake ninja-build libboost1.81-dev rapidjson-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev python3
          clang libclang-rt-14-dev ccache
          prometheus-cpp-dev libjs-chart.js chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
if ! out="$(cmake --build "$build" 2>&1)"; then
  echo "$out" >&2
  exit 1
fi
grep -E 'warning|error' <<<"$out" || true
