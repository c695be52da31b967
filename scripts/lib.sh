# Shared by the scripts (sourced, not run): installing the
# packages a fresh Debian machine lacks, configuring and building.

wp_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Debian packages, by what needs them: building the proxy and the peers
# (all the demo needs), the tests and benchmarks, the benchmarks alone (the
# Node relay that relay_bench measures the proxy against; nothing in the test
# command needs it), the fuzz stage, the browser tests and screenshots, and
# making and checking the Debian package
# (dpkg-shlibdeps and file work out its dependencies, lintian checks it,
# systemd-analyze checks the unit, systemd boots for the service test, whose
# helpers use iproute2's ip and procps' pgrep).
wp_build_packages=(build-essential g++ cmake ninja-build ccache python3 libboost1.81-dev rapidjson-dev libsimdjson-dev libfmt-dev nettle-dev
                   libicu-dev prometheus-cpp-dev libjs-chart.js libsystemd-dev)
wp_test_packages=(libgtest-dev libgmock-dev googletest libbenchmark-dev prometheus)
wp_bench_packages=(nodejs node-ws)
wp_fuzz_packages=(clang libclang-rt-14-dev)
wp_browser_packages=(chromium)
wp_packaging_packages=(dpkg-dev file lintian systemd iproute2 procps)
# What setup.sh installs: all but the packaging tools.
wp_packages=("${wp_build_packages[@]}" "${wp_test_packages[@]}" "${wp_bench_packages[@]}" "${wp_fuzz_packages[@]}"
             "${wp_browser_packages[@]}")

# Lines of a build's output that the scripts show: compiler diagnostics only.
wp_diagnostics='(warning|error):'

# wp_install_packages [package...]: installs those of the packages named
# (every package above by default) that the machine lacks.
wp_install_packages() {
  local missing=() p wanted=("$@")
  ((${#wanted[@]})) || wanted=("${wp_packages[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# wp_configure <build-dir> [cmake args...]
wp_configure() {
  local dir="$1"; shift
  cmake -S "$wp_root" -B "$dir" -G Ninja "$@" >/dev/null
}

# wp_build <build-dir> [targets...]: builds (everything by default) and shows
# only the compiler's diagnostics; on failure the whole output goes to stderr
# and the status is non-zero.
wp_build() {
  local dir="$1"; shift
  local out target_args=()
  (($#)) && target_args=(--target "$@")
  if ! out="$(cmake --build "$dir" "${target_args[@]}" 2>&1)"; then
    echo "$out" >&2
    return 1
  fi
  grep -E "$wp_diagnostics" <<<"$out" || true
}

# wp_build_demo <build-dir>: builds what the demo runs, the proxy and the
# three peers, and installs what that needs. A build folder made here is of
# the quickest type to build (Quick: unoptimised, and a unity build) and
# leaves out the tests and benchmarks (and what they need); the test command
# and setup.sh make it an optimised build with them. A build folder that is
# already there is used as it is.
wp_build_demo() {
  local build="$1"
  local targets=(webproxy backend_simulator engine_standin frontend_monitor)
  wp_install_packages "${wp_build_packages[@]}"
  [[ -f "$build/build.ninja" ]] ||
    wp_configure "$build" -DCMAKE_BUILD_TYPE=Quick -DCMAKE_UNITY_BUILD=ON -DWEBPROXY_BUILD_TESTS=OFF \
      -DWEBPROXY_BUILD_BENCH=OFF
  # A cold build is silent for minutes: say so first (nothing to say when
  # everything is up to date).
  if [[ -n "$(cmake --build "$build" --target "${targets[@]}" -- -n 2>/dev/null |
              grep -E '^\[[0-9]+/[0-9]+\] (Building|Linking)')" ]]; then
    echo "demo: building webproxy and the three peers (about 90 s on 2 cores from scratch)"
  fi
  wp_build "$build" "${targets[@]}"
}

# wp_listening_port <log>: waits (up to 10 s) until a bundled peer's log holds
# its "listening on 127.0.0.1:PORT" line and prints PORT; else shows the log
# on stderr and fails.
wp_listening_port() {
  local log="$1" n
  for n in $(seq 100); do
    if grep -q "listening on 127.0.0.1:" "$log" 2>/dev/null; then
      sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$log" .log) did not start:" >&2
  cat "$log" >&2
  return 1
}
