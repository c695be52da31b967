#!/usr/bin/env bash
# The Debian package as a person would check it, once packaging.build has made
# it from the normal build's proxy.
# Usage: package_test.sh CASE BUILD_DIR
#   contents   its control fields, files, modes and links, and maintainer scripts
#   lintian    no error
#   unit       systemd-analyze verify is clean; exposure at most 1.5
#   proxy      the unpacked proxy, started as the unit starts it from a configuration
#              written from the example, runs against the bundled peers and its
#              captures land in the state folder
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
case_name="$1"
build="$(realpath "$2")"
tools="$build/tools"
exposure_goal=1.5

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

debs=("$build"/packages/webproxy_*.deb)
((${#debs[@]} == 1)) && [[ -f "${debs[0]}" ]] || fail "expected one package in $build/packages, found: ${debs[*]}"
deb="${debs[0]}"
work="$(mktemp -d "${TMPDIR:-/tmp}/webproxy-package-test.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The unpacked package, as dpkg would lay it out, with the state folder that
# the maintainer script makes.
unpack() {
  root="$work/root"
  dpkg -x "$deb" "$root"
  mkdir -p "$root/var/lib/webproxy/raw_data"
}

# The unit with the unpacked tree's commands in place of the installed ones.
unpacked_commands() {
  sed -e "s|/usr/libexec/webproxy/|$root/usr/libexec/webproxy/|" -e "s| /usr/bin/webproxy | $root/usr/bin/webproxy |" "$1"
}

# The unit's ExecStart, continuation lines joined.
exec_start() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed -n 's/^ExecStart=//p'
}

check_contents() {
  local version
  version="$("$build/app/webproxy" --version | awk '{print $2}')"
  [[ "$(dpkg-deb -f "$deb" Package)" == webproxy ]] || fail "package name"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version $(dpkg-deb -f "$deb" Version), proxy says $version"
  local depends
  depends="$(dpkg-deb -f "$deb" Depends)"
  for needed in adduser libc6 libstdc++6 libsystemd0 libicu72 libprometheus-cpp-core; do
    [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
  done

  # Every file and link, with its mode and owner: the proxy alone, no peers or tests.
  local listing expected
  listing="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {link = ($7 == "->") ? " -> " $8 : ""; print $1, $2, $6 link}' | sort)"
  expected="$(sort <<'EOF'
-rw-r--r-- root/root ./etc/webproxy/example.conf
-rw-r--r-- root/root ./etc/webproxy/example.json
-rw-r--r-- root/root ./usr/lib/systemd/system/webproxy@.service
-rw-r--r-- root/root ./usr/share/doc/webproxy/README.md
-rw-r--r-- root/root ./usr/share/doc/webproxy/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/webproxy/copyright
-rwxr-xr-x root/root ./usr/libexec/webproxy/start_instance
-rwxr-xr-x root/root ./usr/libexec/webproxy/webproxy
lrwxrwxrwx root/root ./usr/bin/webproxy -> ../libexec/webproxy/webproxy
lrwxrwxrwx root/root ./usr/libexec/webproxy/raw_data -> /var/lib/webproxy/raw_data
EOF
)"
  [[ "$listing" == "$expected" ]] || fail "files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"

  local control="$work/control"
  dpkg-deb -e "$deb" "$control"
  [[ "$(cat "$control/conffiles")" == $'/etc/webproxy/example.conf\n/etc/webproxy/example.json' ]] ||
    fail "conffiles: $(cat "$control/conffiles")"
  local script
  for script in postinst prerm postrm; do
    [[ "$(stat -c %a "$control/$script")" == 755 ]] || fail "$script is not mode 755"
    sh -n "$control/$script" || fail "$script does not parse"
  done
  grep -q 'adduser --system' "$control/postinst" || fail "postinst makes no system user"
  # Removing keeps the captures; only purging removes them.
  [[ "$(grep -c 'rm -rf /var/lib/webproxy' "$control/postrm")" == 1 ]] || fail "postrm removes the state folder once"
  grep -B3 'rm -rf /var/lib/webproxy' "$control/postrm" | grep -q '"\$1" = purge' ||
    fail "postrm removes the captures on another action than purge"
  unpack
  file "$root/usr/libexec/webproxy/webproxy" | grep -q ', stripped' || fail "the proxy is not stripped"
  "$root/usr/libexec/webproxy/webproxy" --check_configuration "$root/etc/webproxy/example.json" >/dev/null ||
    fail "the example configuration does not pass the check: $("$root/usr/libexec/webproxy/webproxy" \
      --check_configuration "$root/etc/webproxy/example.json")"
  echo "contents: $deb holds the proxy, its links, the unit, the examples and the maintainer scripts"
}

check_lintian() {
  lintian --fail-on error --no-tag-display-limit "$deb" || fail "lintian reports errors"
  echo "lintian: no error"
}

check_unit() {
  unpack
  local unit="$root/usr/lib/systemd/system/webproxy@.service"
  # An instance of the template, whose commands are the unpacked ones.
  local instance="$work/units/webproxy@site1.service"
  mkdir -p "$work/units"
  unpacked_commands "$unit" >"$instance"
  local verified
  verified="$(systemd-analyze verify "$instance" 2>&1)" || fail "systemd-analyze verify: $verified"
  [[ -z "$verified" ]] || fail "systemd-analyze verify is not clean: $verified"

  local report exposure
  report="$(systemd-analyze security --offline=true "$instance" 2>&1 || true)"
  exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")"
  [[ -n "$exposure" ]] || fail "no exposure level in: $report"
  echo "unit: exposure $exposure (goal: at most $exposure_goal)"
  awk -v e="$exposure" -v g="$exposure_goal" 'BEGIN { exit !(e <= g) }' ||
    fail "exposure $exposure is over $exposure_goal:"$'\n'"$(grep '✗' <<<"$report")"

  # Every variable the command takes is one the example tells of.
  local variable needed=()
  for variable in $(exec_start "$unit" | grep -o '\${\?[A-Z_]*' | tr -d '${'); do
    grep -q "^#$variable=" "$root/etc/webproxy/example.conf" || fail "example.conf does not tell of $variable"
    [[ "$variable" == WEBPROXY_OPTIONS ]] || needed+=("$variable")
  done
  # The command's first step runs the proxy when the configuration sets them
  # all, and refuses one that lacks any or leaves it empty (exit status 2),
  # naming it and the file.
  local start="$root/usr/libexec/webproxy/start_instance" others outcome other
  outcome="$(env -i "${needed[@]/%/=1}" "$start" /etc/webproxy/site1.conf echo started 2>&1)"
  [[ "$outcome" == started ]] || fail "start_instance with every value: '$outcome'"
  for variable in "${needed[@]}"; do
    others=()
    for other in "${needed[@]}"; do [[ "$other" == "$variable" ]] || others+=("$other=1"); done
    for outcome in "$(env -i "${others[@]}" "$start" /etc/webproxy/site1.conf echo started 2>&1; echo "status $?")" \
                   "$(env -i "${others[@]}" "$variable=" "$start" /etc/webproxy/site1.conf echo started 2>&1; echo "status $?")"; do
      [[ "$outcome" == "- WebSocket Proxy not started: /etc/webproxy/site1.conf sets no $variable ("*")"$'\n'"status 2" ]] ||
        fail "start_instance without $variable: '$outcome'"
    done
  done
}

# Free loopback ports: TCP for front ends, UDP for engine answers.
free_ports() {
  python3 - <<'PY'
import socket
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(("127.0.0.1", 0))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
print(t.getsockname()[1], u.getsockname()[1])
PY
}

check_proxy() {
  unpack
  local port_frnt port_in port_out port_bk
  read -r port_frnt port_in < <(free_ports)
  "$tools/engine_standin" --port 0 --answer-port "$port_in" >"$work/engine.log" 2>&1 &
  pids+=($!)
  port_out="$(wp_listening_port "$work/engine.log")"
  "$tools/backend_simulator" --port 0 --rate 20 --duration 2 --devices 2 --write-config "$work/site1.json" \
    --save-raw yes >"$work/simulator.log" 2>&1 &
  local simulator=$!
  pids+=($simulator)
  port_bk="$(wp_listening_port "$work/simulator.log")"

  # The instance's configuration, written from the example as the README says.
  sed -e "s|^#WEBPROXY_PORT_BK=.*|WEBPROXY_PORT_BK=$port_bk|" -e "s|^#WEBPROXY_PORT_FRNT=.*|WEBPROXY_PORT_FRNT=$port_frnt|" \
    -e "s|^#RAW_CALC_PORT_OUT=.*|RAW_CALC_PORT_OUT=$port_out|" -e "s|^#RAW_CALC_PORT_IN=.*|RAW_CALC_PORT_IN=$port_in|" \
    -e "s|^#CONFIGURATION_FILE=.*|CONFIGURATION_FILE=$work/site1.json|" \
    "$root/etc/webproxy/example.conf" >"$work/site1.conf"
  # The unit's command as systemd would expand it ($VAR alone splits into words).
  local command
  command="$(exec_start <(unpacked_commands "$root/usr/lib/systemd/system/webproxy@.service") |
    sed -e "s|%t|$work/run|g" -e "s|%i|site1|g")"
  mkdir -p "$work/run/webproxy/site1"  # RuntimeDirectory=
  # The state folder is where the package's link leads: /var/lib/webproxy,
  # here the unpacked tree's, bound in a mount namespace of the proxy's own.
  (
    set -a +u
    source "$work/site1.conf"
    set +a
    eval "exec unshare --mount --propagation private -- sh -c 'mount --bind \"\$0\" /var/lib && exec \"\$@\"' \
      \"$root/var/lib\" $command"
  ) >"$work/webproxy.log" 2>&1 &
  local proxy=$!
  pids+=($proxy)

  local n
  for n in $(seq 100); do [[ -d "$work/run/webproxy/site1/lock" ]] && break; sleep 0.1; done
  [[ -d "$work/run/webproxy/site1/lock" ]] || fail "no lock directory: $(cat "$work/webproxy.log")"
  for n in $(seq 150); do kill -0 "$simulator" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$simulator" 2>/dev/null && fail "the simulator did not finish"
  # The example turns --exit_on_back_end_loss on: the simulator's end ends
  # the proxy, with status 1, for systemd to start it again.
  for n in $(seq 100); do kill -0 "$proxy" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$proxy" 2>/dev/null || true
  local status=0
  wait "$proxy" || status=$?
  ((status == 1)) || fail "the proxy ended with $status, not 1, once its back end had gone: $(cat "$work/webproxy.log")"
  grep -q "^- WebSocket Proxy Client Lost : " "$work/webproxy.log" ||
    fail "no line says why the proxy ended: $(cat "$work/webproxy.log")"

  local captures
  captures="$(find "$root/var/lib/webproxy/raw_data" -name '*.csv' | wc -l)"
  ((captures > 0)) || fail "no capture in the state folder: $(cat "$work/webproxy.log")"
  [[ -L "$root/usr/libexec/webproxy/raw_data" ]] || fail "the raw_data link was replaced"
  [[ -z "$(find "$root/usr" "$root/etc" -newer "$work/site1.conf" ! -type d)" ]] ||
    fail "the proxy wrote under /usr or /etc: $(find "$root/usr" "$root/etc" -newer "$work/site1.conf")"
  echo "proxy: $captures captures in the state folder; console:"
  sed 's/^/  /' "$work/webproxy.log" | sort | uniq -c | sort -rn | head -n 5
}

case "$case_name" in
  contents) check_contents ;;
  lintian) check_lintian ;;
  unit) check_unit ;;
  proxy) check_proxy ;;
  *) fail "unknown case '$case_name' (contents, lintian, unit, proxy)" ;;
esac
