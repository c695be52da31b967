#!/usr/bin/env bash
# Retakes the README's screenshots of the monitoring pages from the demo:
# runs scripts/demo.sh in the background, waits until its traffic has filled
# the charts' history, and saves each page as headless Chromium draws it into
# docs/. The dashboard's header names the capture folder, which lies beside
# the proxy's executable: so that no folder of this machine shows in a
# picture, the demo runs from /opt/webproxy-demo, where this tree is mounted
# in a mount namespace of the demo's own (nothing is mounted or made outside
# it). Needs root, as the demo's set-up does.
# Usage: scripts/screenshots.sh [seconds of traffic before the shots, 75]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$wp_root"
settle="${1:-75}"
neutral=/opt/webproxy-demo
log="$(mktemp "${TMPDIR:-/tmp}/webproxy-screenshots.XXXXXX")"
demo_pid=""
cleanup() {
  # The demo and everything it started share a process group of their own.
  # (Its status, 143 once stopped, is not this script's.)
  if [[ -n "$demo_pid" ]]; then
    kill -TERM -- "-$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

wp_install_packages "${wp_browser_packages[@]}"
# Built here, under this tree's own path, so that a build folder made now
# stays usable outside the namespace; the demo then finds it up to date.
wp_build_demo "$root/build"
# The namespace: a tmpfs over /opt (hiding the host's for the demo alone)
# holding the mount point, and this tree bound onto it.
DEMO_SECONDS=$((settle + 60)) setsid unshare --mount --propagation private bash -c '
  set -e
  mount -t tmpfs -o mode=0755 webproxy-demo /opt
  mkdir "$2"
  mount --bind "$1" "$2"
  exec "$2/scripts/demo.sh"' screenshots "$root" "$neutral" >"$log" 2>&1 &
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
# The proxy keeps the charts' last five minutes: a page opened after this
# draws that much history at once.
sleep "$settle"

# shot <page path> <file in docs/> [WIDTHxHEIGHT]: the page shown for a few
# seconds, so that the live feed continues the history it drew.
shot() {
  python3 "$root/scripts/page_shot.py" "${address%/}$1" "$root/docs/$2" --wait 6 ${3:+--size "$3"}
  echo "screenshots: docs/$2 from ${address%/}$1"
}
shot / dashboard.png 1700x2000
device="$(sed -n 's/^demo: devices page at http:[^ ]*\(\/device?[^ ]*\) .*/\1/p' "$log" | head -n1)"
shot "$device" device.png
