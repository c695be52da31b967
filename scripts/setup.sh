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
# Configured each time (quick when nothing changed): a build folder that the
# demo made without the tests gets them.
wp_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBPROXY_BUILD_TESTS=ON -DWEBPROXY_BUILD_BENCH=ON \
  -DWEBPROXY_BUILD_TOOLS=ON
wp_build "$build" "$@"
