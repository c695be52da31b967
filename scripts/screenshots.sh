#!/usr/bin/env bash
# Retakes the README's screenshots of the monitoring pages from the demo:
# runs scripts/demo.sh in the background, waits until its traffic has filled
# the charts, and saves each page as headless Chromium draws it into docs/.
# Usage: scripts/screenshots.sh [seconds of traffic before the shots, 5]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$wp_root"
settle="${1:-5}"
log="$(mktemp "${TMPDIR:-/tmp}/webproxy-screenshots.XXXXXX")"
demo_pid=""
cleanup() {
  # The demo and everything it started share a process group of their own.
  [[ -n "$demo_pid" ]] && kill -TERM -- "-$demo_pid" 2>/dev/null
  [[ -n "$demo_pid" ]] && wait "$demo_pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

wp_install_packages "${wp_browser_packages[@]}"
DEMO_SECONDS=$((settle + 60)) setsid "$root/scripts/demo.sh" >"$log" 2>&1 &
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

# shot <page path> <file in docs/> [WIDTHxHEIGHT]: the page shown for a
# while, so that its charts hold some seconds of the live feed.
shot() {
  python3 "$root/scripts/page_shot.py" "${address%/}$1" "$root/docs/$2" --wait 12 ${3:+--size "$3"}
  echo "screenshots: docs/$2 from ${address%/}$1"
}
shot / dashboard.png 1400x2000
device="$(sed -n 's/^demo: devices page at http:[^ ]*\(\/device?[^ ]*\) .*/\1/p' "$log" | head -n1)"
shot "$device" device.png
