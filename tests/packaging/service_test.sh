#!/usr/bin/env bash
# The package under a real systemd, booted in namespaces of its own
# (booted_systemd.sh) with clocks that read 20 s since boot: installed with
# dpkg, an instance started with the bundled peers as transient units, and
# each row of the table below checked as an operator would see it. Prints
# the table and the time taken; skipped (exit 77, one line) where the boot
# is not possible.
# Usage: service_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/booted_systemd.sh"
build="$(realpath "$1")"
tools="$build/tools"
exposure_limit=1.5
clock_age=20                  # seconds since boot at the start
watchdog=3                    # the test's WatchdogSec=, instead of the unit's 30 s
restart_delay=0.5             # the test's RestartSec=, instead of the unit's 2 s
far_address=192.0.2.1         # an address of the boot's own network that is not loopback
port_bk=9000 port_frnt=9001 port_out=9002 port_in=9003 port_monitor=9100 port_listener=9200

skip="$(boot_skip_reason)"
if [[ -n "$skip" ]]; then
  echo "service: skipped: $skip"
  exit 77
fi
debs=("$build"/packages/webproxy_*.deb)
((${#debs[@]} == 1)) && [[ -f "${debs[0]}" ]] || { echo "FAILED: expected one package in $build/packages" >&2; exit 1; }
deb="${debs[0]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/webproxy-service-test.XXXXXX")"
trap 'boot_end; rm -rf "$work"' EXIT
started=$SECONDS

fail() {
  echo "FAILED: $*" >&2
  if [[ -n "$boot_pid" ]]; then
    echo "journal of webproxy@site1 (last lines):" >&2
    in_boot journalctl --no-pager -n 40 -u webproxy@site1 >&2 || true
  fi
  exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails the test with WHAT after SECONDS.
wait_until() {
  local limit="$1" what="$2"; shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what (not within $limit s)"
    sleep 0.1
  done
}

# show UNIT: the unit's properties into the array P.
declare -A P
show() {
  local line key
  P=()
  # Properties that systemctl leaves out while they are unset.
  for key in ActiveState SubState NRestarts MainPID ExecMainStatus StatusText WatchdogTimestampMonotonic \
             ExecMainStartTimestampMonotonic; do
    P[$key]=""
  done
  while IFS= read -r line; do P["${line%%=*}"]="${line#*=}"; done < <(in_boot systemctl show "$1")
}

# row WHAT RESULT: one row of the table, as it holds.
rows=()
row() {
  rows+=("$(printf '%-70s %s' "$1" "$2")")
  echo "ok at $((SECONDS - started)) s: $1: $2"
}

journal_of() {
  in_boot journalctl --no-pager -o cat -u "$1"
}

microseconds_to_seconds() {
  awk -v us="$1" 'BEGIN { printf "%.1f", us / 1e6 }'
}

# --- boot and install -------------------------------------------------------
mkdir "$work/mounts"
boot_systemd "$work/mounts" "$clock_age"
booted=$((SECONDS - started))
# What the boot runs is copied into its root: the build folder may lie on a
# file system that the boot does not see (another mount, such as a tmpfs /tmp).
root="/proc/$boot_pid/root"
mkdir -p "$root/opt/webproxy-test"
cp "$deb" "$tools/engine_standin" "$tools/backend_simulator" "$root/opt/webproxy-test/"
deb="/opt/webproxy-test/$(basename "$deb")"
tools=/opt/webproxy-test
in_boot timeout 60 dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
state_modes="$(in_boot stat -c '%U:%G %a' /var/lib/webproxy /var/lib/webproxy/raw_data | sort -u)"
[[ "$state_modes" == "webproxy:webproxy 750" ]] || fail "state folders after install: $state_modes"
row "install: state folder and capture folder" "webproxy:webproxy 750"

# The instance's configuration, written from the example as the README says;
# the test's watchdog period and restart delay for every instance. Files of the booted root
# are written from here, through its root as its PID 1 sees it.
sed -e "s|^#WEBPROXY_PORT_BK=.*|WEBPROXY_PORT_BK=$port_bk|" -e "s|^#WEBPROXY_PORT_FRNT=.*|WEBPROXY_PORT_FRNT=$port_frnt|" \
  -e "s|^#RAW_CALC_PORT_OUT=.*|RAW_CALC_PORT_OUT=$port_out|" -e "s|^#RAW_CALC_PORT_IN=.*|RAW_CALC_PORT_IN=$port_in|" \
  -e "s|^#CONFIGURATION_FILE=.*|CONFIGURATION_FILE=/etc/webproxy/site1.json|" \
  -e "s|^WEBPROXY_OPTIONS=\"\(.*\)\"|WEBPROXY_OPTIONS=\"\1 --monitor_port $port_monitor\"|" \
  "$root/etc/webproxy/example.conf" >"$root/etc/webproxy/site1.conf"
mkdir -p "$root/etc/systemd/system/webproxy@.service.d"
printf '[Service]\nWatchdogSec=%ss\nRestartSec=%ss\n' "$watchdog" "$restart_delay" \
  >"$root/etc/systemd/system/webproxy@.service.d/test-periods.conf"
grep -v '^CONFIGURATION_FILE=' "$root/etc/webproxy/site1.conf" >"$root/etc/webproxy/incomplete.conf"
# A copy of the unit whose command is a probe of what its sandbox allows.
install -m 0755 "$here/unit_probe.py" "$root/usr/local/lib/webproxy_unit_probe"
sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$root/usr/lib/systemd/system/webproxy@.service" |
  sed -e 's|^Type=.*|Type=oneshot|' -e 's|^ExecStart=.*|ExecStart=/usr/local/lib/webproxy_unit_probe $PROBE_TRIES|' \
  >"$root/etc/systemd/system/webproxy-probe@.service"
# What it may do, and what not.
expected=(
  "write:/var/lib/webproxy yes" "write:/var/lib/webproxy/raw_data yes" "write:/run/webproxy/probe yes"
  "write:/ no" "write:/etc no" "write:/usr no" "write:/var no" "write:/var/lib no" "write:/var/log no"
  "write:/var/tmp no" "write:/tmp no" "write:/root no" "write:/home no" "write:/run no" "write:/run/lock no"
  "write:/run/systemd no" "write:/run/webproxy no" "write:/run/webproxy/site1 no" "write:/dev no"
  "write:/dev/shm no" "write:/dev/mqueue no" "write:/sys/fs/cgroup no"
  "connect:127.0.0.1:$port_listener yes" "connect:$far_address:$port_listener no"
  "udp:127.0.0.1:$port_listener yes" "udp:$far_address:$port_listener no"
  "unix:/run/systemd/notify yes" "unix:/run/systemd/journal/socket no" "unix:/run/dbus/system_bus_socket no"
)
tries="$(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | tr '\n' ' ')"
{ cat "$root/etc/webproxy/site1.conf"; echo "PROBE_TRIES=$tries"; } >"$root/etc/webproxy/probe.conf"
in_boot systemctl daemon-reload

# --- the instance started with no back end ----------------------------------
# While it waits (a period of the watchdog and more), the rows that need no
# back end.
in_boot systemd-run --quiet --unit=engine -- "$tools/engine_standin" --port "$port_out" --answer-port "$port_in"
in_boot systemctl start --no-block webproxy@site1

# An instance whose configuration lacks a value.
! in_boot timeout 20 systemctl start webproxy@incomplete 2>/dev/null || fail "an instance without CONFIGURATION_FILE started"
show webproxy@incomplete
[[ "${P[ActiveState]} ${P[ExecMainStatus]} ${P[NRestarts]}" == "failed 2 0" ]] ||
  fail "the incomplete instance is ${P[ActiveState]} ${P[SubState]}, status ${P[ExecMainStatus]}, ${P[NRestarts]} restarts"
refusal="$(journal_of webproxy@incomplete | grep -F 'CONFIGURATION_FILE' || true)"
[[ "$refusal" == "- WebSocket Proxy not started: /etc/webproxy/incomplete.conf sets no CONFIGURATION_FILE"* ]] ||
  fail "no line naming the missing value and the file: $(journal_of webproxy@incomplete)"
row "a .conf without CONFIGURATION_FILE: refused, not restarted" "\"${refusal%% (*}\""

# What the sandbox allows.
report="$(in_boot systemd-analyze security --no-pager webproxy@site1.service 2>&1 || true)"
exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")"
[[ -n "$exposure" ]] || fail "no exposure level in: $report"
awk -v e="$exposure" -v g="$exposure_limit" 'BEGIN { exit !(e <= g) }' ||
  fail "exposure $exposure is over $exposure_limit:"$'\n'"$(grep '✗' <<<"$report")"
row "exposure of the running instance (systemd-analyze security)" "$exposure"

# The probe, in an instance of its own beside site1, with a listener on the
# loopback address and on one more address.
in_boot ip address add "$far_address/32" dev lo
in_boot systemd-run --quiet --unit=listener -- python3 -c "
import socket
server = socket.create_server(('0.0.0.0', $port_listener))
while True:
    server.accept()[0].close()"
far_listener_reached() {
  in_boot timeout 5 bash -c "exec 3<>/dev/tcp/$far_address/$port_listener" 2>/dev/null
}
wait_until 20 "the listener on $far_address cannot be reached from outside the sandbox" far_listener_reached
in_boot timeout 30 systemctl start webproxy-probe@probe || fail "the probe did not run: $(journal_of webproxy-probe@probe)"
found="$(journal_of webproxy-probe@probe | grep -E '^[a-z]+:.* (yes|no)')"
differences="$(diff <(printf '%s\n' "${expected[@]}") <(sed 's/ (.*)$//' <<<"$found") || true)"
[[ -z "$differences" ]] || fail "the sandbox differs (< expected, > found):"$'\n'"$differences"$'\n'"$(journal_of webproxy-probe@probe)"
row "sandbox: writes only its state folder and own runtime directory" "${#expected[@]} tries as expected"
row "sandbox: no address but loopback, no Unix socket but notify" "$(grep -F "udp:$far_address" <<<"$found")"

# --- readiness: not before the back end, and pinging while it waits ---------
pinged_past_a_period() {
  show webproxy@site1
  [[ "${P[ActiveState]}" == activating && "${P[NRestarts]}" == 0 ]] || fail "while waiting: ${P[ActiveState]}, ${P[NRestarts]} restarts"
  [[ -n "${P[WatchdogTimestampMonotonic]:-}" && "${P[WatchdogTimestampMonotonic]}" != 0 ]] &&
    ((P[WatchdogTimestampMonotonic] - P[ExecMainStartTimestampMonotonic] > (watchdog + 1) * 1000000))
}
wait_until 20 "no watchdog ping past one period while waiting for the back end" pinged_past_a_period
waiting_pid="${P[MainPID]}"
waited="$(microseconds_to_seconds $((P[WatchdogTimestampMonotonic] - P[ExecMainStartTimestampMonotonic])))"
[[ "${P[StatusText]}" == "failing: back end not connected; 0 front ends; 0 packets sent in the last minute" ]] ||
  fail "status while waiting: ${P[StatusText]}"
in_boot test ! -e /run/webproxy/site1/lock || fail "a lock directory before the back end"
row "no back end: activating, pinging, not killed" "${waited} s (watchdog ${watchdog} s)"

in_boot systemd-run --quiet --unit=backend -- "$tools/backend_simulator" --port "$port_bk" --rate 50 --duration 0 \
  --sessions 1000 --devices 2 --write-config /etc/webproxy/site1.json --save-raw yes
# Fails the test if the proxy that waited is no longer the one that runs.
still_the_proxy_that_waited() {
  [[ "${P[MainPID]}" == "$waiting_pid" && "${P[NRestarts]}" == 0 ]] ||
    fail "the proxy ended (now ${P[ActiveState]}, ${P[NRestarts]} restarts):"$'\n'"$(journal_of webproxy@site1 | grep -E 'code=|result' | tail -n 3)"
}
is_active() {
  show webproxy@site1
  still_the_proxy_that_waited
  [[ "${P[ActiveState]}" == active ]]
}
wait_until 20 "not active once the back end is up" is_active
in_boot test -d /run/webproxy/site1/lock || fail "active without the lock directory"
in_boot journalctl --no-pager -o cat -u webproxy@site1 -t webproxy | grep -qx -- '- WebSocket Proxy Client Connected' ||
  fail "no console line of the proxy's in the journal: $(journal_of webproxy@site1 | tail -n 5)"
row "back end up: active, lock directory made, console line in the journal" "the same process"

connected_status() {
  show webproxy@site1
  still_the_proxy_that_waited
  [[ "${P[StatusText]}" =~ ^back\ end\ connected\;\ 0\ front\ ends\;\ [1-9][0-9]*\ packets?\ sent\ in\ the\ last\ minute$ ]]
}
wait_until 10 "no status line of a connected back end and packets sent" connected_status
row "STATUS=" "\"${P[StatusText]}\""

# --- early after boot, with the monitoring port on ---------------------------
# The count of HADM packets that the monitoring port gives (bash's own
# connection: starting an interpreter in the boot takes a second or more).
hadm_packets() {
  in_boot timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port_monitor &&
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1:$port_monitor\r\n\r\n' >&3 && cat <&3" 2>/dev/null |
    awk '/^webproxy_packets_sent_total\{feature="hadm"\}/ { printf "%d", $NF; found = 1 } END { exit !found }'
}
analysed() {
  local count
  show webproxy@site1
  still_the_proxy_that_waited
  count="$(hadm_packets)" && ((count >= 3))
}
wait_until 20 "fewer than 3 HADM analyses" analysed
show webproxy@site1
still_the_proxy_that_waited
uptime="$(in_boot cut -d' ' -f1 /proc/uptime)"
awk -v u="$uptime" 'BEGIN { exit !(u < 300) }' || fail "the clock reads $uptime s since boot"
row "clock ${uptime%.*} s since boot, monitoring on, $(hadm_packets) HADM analyses" "no crash, no restart"

# --- failures: killed, stuck -------------------------------------------------
# restarted_after SIGNAL: sends SIGNAL to the proxy, waits until systemd has
# started another, and checks that it did so once.
restarted_after() {
  local signal="$1" before="${P[MainPID]}" restarts="${P[NRestarts]}"
  in_boot systemctl kill --kill-whom=main --signal="$signal" webproxy@site1
  another_proxy() {
    show webproxy@site1
    [[ "${P[ActiveState]}" == active && "${P[MainPID]}" != "$before" && "${P[NRestarts]}" -gt "$restarts" ]]
  }
  wait_until 30 "no proxy started again after SIG$signal" another_proxy
  ((P[NRestarts] == restarts + 1)) || fail "${P[NRestarts]} restarts after SIG$signal, $restarts before"
}
restarted_after KILL
row "kill -9: restarted, once" "NRestarts=${P[NRestarts]}"
restarted_after STOP
journal_of webproxy@site1 | grep -q "Failed with result 'watchdog'" || fail "no watchdog result: $(journal_of webproxy@site1 | tail)"
row "SIGSTOP: ended by the watchdog, restarted, once" "result 'watchdog', NRestarts=${P[NRestarts]}"
running_pid="${P[MainPID]}"

# --- stop while captures stream ---------------------------------------------
# The journal tells (an instance that has stopped is soon unloaded, its
# properties with it); at the debug level it has the notifications too.
in_boot systemd-analyze log-level debug
in_boot timeout 30 systemctl stop webproxy@site1
in_boot systemd-analyze log-level info
stop_journal="$(journal_of webproxy@site1)"
for line in "Got notification message from PID $running_pid (STOPPING=1" \
            "Main process exited, code=exited, status=143/" "webproxy@site1.service: Deactivated successfully."; do
  grep -qF "$line" <<<"$stop_journal" || fail "no line '$line' after stop:"$'\n'"$(tail -n 20 <<<"$stop_journal")"
done
captures="$(in_boot find /var/lib/webproxy/raw_data -name '*.csv' | wc -l)"
partial="$(in_boot find /var/lib/webproxy/raw_data -name '.capture-*')"
((captures > 0)) || fail "no capture written"
[[ -z "$partial" ]] || fail "partial capture files left: $partial"
row "stop: STOPPING=1, exit 143, result success" "$captures captures, no partial file"

# --- the maintainer scripts and a link planted by the service user -----------
in_boot setpriv --reuid=webproxy --regid=webproxy --clear-groups -- sh -c \
  'mv /var/lib/webproxy/raw_data /var/lib/webproxy/raw_data.kept && ln -s /usr/share/doc/webproxy /var/lib/webproxy/raw_data'
before="$(in_boot stat -c '%U:%G %a' /usr/share/doc/webproxy)"
# The install script as dpkg runs it at an upgrade or a reconfigure.
in_boot timeout 60 /var/lib/dpkg/info/webproxy.postinst configure 1.0.0 >"$work/dpkg.log" 2>&1 ||
  fail "postinst configure: $(cat "$work/dpkg.log")"
after="$(in_boot stat -c '%U:%G %a' /usr/share/doc/webproxy)"
[[ "$after" == "$before" ]] || fail "reinstalling changed the folder that a planted link names: $before -> $after"
in_boot test -L /var/lib/webproxy/raw_data || fail "the planted link was replaced"
row "postinst configure with raw_data linked to a root folder" "that folder stays $after"

echo
echo "service: booted in $booted s, all in $((SECONDS - started)) s"
printf '  %s\n' "${rows[@]}"
