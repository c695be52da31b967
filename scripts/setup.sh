#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, then configures and builds.
# Idempotent and quiet when everything is in place.
# Usage: scripts/setup.sh [build-dir [target...]]
#   build-dir defaults to build/; with targets, only those are built (and what
#   they need), else everything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-$wp_root/build}"
shift || true

wp_install_packages
if [[ ! -f "$build/build.ninja" ]]; then
  wp_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
wp_build "$build" "$@"
