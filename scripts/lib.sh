# Shared by setup.sh, test.sh and demo.sh (sourced, not run): installing the
# packages a fresh Debian machine lacks, configuring and building.

wp_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Debian packages, by what needs them: building the proxy and the peers
# (all the demo needs), the tests and benchmarks, the fuzz stage, the browser
# tests and screenshots.
wp_build_packages=(build-essential g++ cmake ninja-build ccache python3 libboost1.81-dev rapidjson-dev nettle-dev libicu-dev
                   prometheus-cpp-dev libjs-chart.js)
wp_test_packages=(libgtest-dev libgmock-dev googletest libbenchmark-dev)
wp_fuzz_packages=(clang libclang-rt-14-dev)
wp_browser_packages=(chromium)
wp_packages=("${wp_build_packages[@]}" "${wp_test_packages[@]}" "${wp_fuzz_packages[@]}" "${wp_browser_packages[@]}")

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
