#!/usr/bin/env bash
# Retakes the README's screenshots of the monitoring pages from the demo:
# runs scripts/demo.sh in the background, waits until its traffic has filled
# the charts, and saves each page as headless Chromium draws it into docs/.
# Usage: scripts/screenshots.sh [seconds of traffic before the shots, 15]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$wp_root"
settle="${1:-15}"
browser=/usr/bin/chromium
log="$(mktemp "${TMPDIR:-/tmp}/webproxy-screenshots.XXXXXX")"
profile="$(mktemp -d "${TMPDIR:-/tmp}/webproxy-screenshots-profile.XXXXXX")"
demo_pid=""
cleanup() {
  [[ -n "$demo_pid" ]] && kill -INT "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$log" "$profile"
}
trap cleanup EXIT

wp_install_packages "${wp_browser_packages[@]}"
DEMO_SECONDS=$((settle + 60)) "$root/scripts/demo.sh" >"$log" 2>&1 &
demo_pid=$!

address=""
for _ in $(seq 600); do
  address="$(sed -n 's/^demo: dashboard at \(http:[^ ]*\) .*/\1/p' "$log" | head -n1)"
  [[ -n "$address" ]] && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.5
done
if [[ -z "$address" ]]; then
  echo "screenshots: the demo printed no dashboard address:" >&2
  cat "$log" >&2
  exit 1
fi
sleep "$settle"

# shot <page path> <file in docs/>
shot() {
  "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars \
    --user-data-dir="$profile" --window-size=1400,1500 --virtual-time-budget=3000 \
    --screenshot="$root/docs/$2" "${address%/}$1" >/dev/null 2>&1
  echo "screenshots: docs/$2 from ${address%/}$1"
}
shot / dashboard.png
