#!/usr/bin/env bash
# Makes the proxy's Debian package: installs what a fresh Debian machine lacks
# (the build's packages and the packaging tools), configures build/ for the
# prefix /usr, builds the proxy alone and packs it with CPack. The package
# (webproxy_<version>_<arch>.deb) lands in the given folder, by default the
# current one:
#   scripts/package.sh && apt install ./webproxy_*.deb
# Usage: scripts/package.sh [output-dir]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
out="$(realpath "${1:-.}")"
build="$wp_root/build"

wp_install_packages "${wp_build_packages[@]}" "${wp_packaging_packages[@]}"
# A build folder made here leaves out the tests and benchmarks, as the demo's
# does. The package holds the optimised proxy: a folder that the demo made
# unoptimised (Quick) is made RelWithDebInfo first.
if [[ -f "$build/build.ninja" ]]; then
  wp_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
else
  wp_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DWEBPROXY_BUILD_TESTS=OFF \
    -DWEBPROXY_BUILD_BENCH=OFF
fi
wp_build "$build" webproxy
staging="$(mktemp -d "${TMPDIR:-/tmp}/webproxy-package.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -B "$staging" >"$staging/cpack.log" 2>&1; then
  cat "$staging/cpack.log" >&2
  exit 1
fi
mkdir -p "$out"
for deb in "$staging"/*.deb; do
  mv "$deb" "$out/"
  echo "package: $out/$(basename "$deb")"
done
