#!/usr/bin/env bash
# Demo: the proxy's main job on bundled peers, with nothing to set up by hand.
# Installs what is missing and builds what it runs, then starts on free
# loopback ports:
#   engine_standin     the raw-calculation engine: estimates from each analysis packet and answers
#   backend_simulator  the back end: three devices reporting AoA, CL AoA and HADM raw results
#   webproxy           the proxy, with a generated configuration (all three features, captures on)
#                      and its monitoring port: the dashboard's and a devices page's addresses are
#                      printed at start
#   frontend_monitor   a front end: live rates and the engine's estimates against the truth
# Runs DEMO_SECONDS seconds (20 by default; 0 runs until Ctrl+C), then stops
# everything and tells where the capture files are.
# Settings: DEMO_SECONDS, DEMO_RATE (measurements per second, 20), DEMO_DEVICES (3),
# DEMO_SEED (1), DEMO_TONE_CONFIG (HADM tone antenna configuration id, 0).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$wp_root"
build="$root/build"
wp_build_demo "$build"

seconds="${DEMO_SECONDS:-20}"
work="$(mktemp -d "${TMPDIR:-/tmp}/webproxy-demo.XXXXXX")"
tools="$build/tools"
proxy="$build/app/webproxy"
pids=()

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'echo "demo: interrupted, stopping"' INT

# Three free loopback ports: TCP for front ends and monitoring, UDP for engine answers.
read -r port_frnt port_monitor port_in < <(python3 - <<'PY'
import socket
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(("127.0.0.1", 0))
m = socket.socket(socket.AF_INET, socket.SOCK_STREAM); m.bind(("127.0.0.1", 0))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
print(t.getsockname()[1], m.getsockname()[1], u.getsockname()[1])
PY
)

"$tools/engine_standin" --port 0 --answer-port "$port_in" >"$work/engine.log" 2>&1 &
pids+=($!)
port_out="$(wp_listening_port "$work/engine.log")"

"$tools/backend_simulator" --port 0 --rate "${DEMO_RATE:-20}" --duration "$seconds" --seed "${DEMO_SEED:-1}" \
  --devices "${DEMO_DEVICES:-3}" --tone-config "${DEMO_TONE_CONFIG:-0}" \
  --write-config "$work/webproxy.json" --save-raw yes >"$work/simulator.log" 2>&1 &
pids+=($!)
port_bk="$(wp_listening_port "$work/simulator.log")"

"$proxy" --webproxy_port_bk "$port_bk" --webproxy_port_frnt "$port_frnt" --raw_calc_port_out "$port_out" \
  --raw_calc_port_in "$port_in" --configuration_file "$work/webproxy.json" --lock_dir "$work/lock" \
  --monitor_port "$port_monitor" >"$work/webproxy.log" 2>&1 &
pids+=($!)
for n in $(seq 100); do [[ -d "$work/lock" ]] && break; sleep 0.1; done
if [[ ! -d "$work/lock" ]]; then
  echo "demo: webproxy did not connect to the simulator:" >&2
  cat "$work/webproxy.log" >&2
  exit 1
fi

echo "demo: webproxy relays back end 127.0.0.1:$port_bk -> front ends 127.0.0.1:$port_frnt," \
     "engine 127.0.0.1:$port_out -> 127.0.0.1:$port_in; running ${seconds}s (0: until Ctrl+C)"
echo "demo: dashboard at http://127.0.0.1:$port_monitor/ (metrics: /metrics, status: /status)"
# The first simulated device; the dashboard's devices table leads to each one's page.
echo "demo: devices page at http://127.0.0.1:$port_monitor/device?identifier=01%3AAB%3A23%3ACD%3A45%3AEF" \
     "(a row of the dashboard's devices table leads to each device's page)"
"$build/tools/frontend_monitor" --port "$port_frnt" --until-done --grace 3 || true

echo
echo "from http://127.0.0.1:$port_monitor/metrics:"
python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
  "http://127.0.0.1:$port_monitor/metrics" 2>/dev/null |
  grep -E '^webproxy_(backend_messages|packets_sent|engine_answers|texts_delivered|chunks_dropped)' | sed 's/^/  /' || true
stop_all
echo
grep -h "sent\|received" "$work/simulator.log" "$work/engine.log" || true
lines="$(grep -c . "$work/webproxy.log" || true)"
echo "webproxy printed $lines console lines; the last ones:"
tail -n 5 "$work/webproxy.log" | sed 's/^/  /'
captures="$build/app/raw_data"
if [[ -d "$captures" ]]; then
  echo "capture files: $(find "$captures" -maxdepth 1 -name '*.csv' | wc -l) in $captures"
else
  echo "capture files: none yet (webproxy writes them into $captures)"
fi
