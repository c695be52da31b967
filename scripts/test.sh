#!/usr/bin/env bash
# The test command: builds and runs every test; ends with CTest's summary.
#
# Stages, each in a build directory of its own:
#   normal  build/       the whole suite, the Debian package's tests included (it is
#                        configured for the prefix /usr, which the package wants)
#   asan    build-asan/  the proxy's suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    build-tsan/  the proxy's suite under ThreadSanitizer, but for the tests of
#                        formats/, whose code runs on one thread
#   fuzz    build-fuzz/  the libFuzzer targets, all side by side for a bounded time:
#                        60 s with CI=true, else 10 s
# The sanitizer stages leave out the peer programs of tools/ and their tests
# (the normal stage runs those): they are test peers, not the proxy, and
# building them twice more would cost minutes.
# WEBPROXY_TEST_STAGES="normal asan" runs only the stages named.
#
# A sanitizer report fails its stage even when it comes from a proxy that a
# test started and then killed: reports are written to
# <build>/sanitizer-reports/ and shown at the end. Every stage runs even when
# an earlier one failed; the exit status is non-zero if any failed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$wp_root"
stages="${WEBPROXY_TEST_STAGES:-normal asan tsan fuzz}"
fuzz_seconds=10
[[ "${CI:-}" == true ]] && fuzz_seconds=60

# Every stage treats a compiler warning as an error. Sanitizer builds carry
# line tables, like the others, so reports name files and lines. ASan builds
# at -O0 (half the build time of -O1 for a few more seconds of tests); TSan at
# -O1, which builds as fast and runs much faster. No benchmarks, no peers.
common_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBPROXY_WARNINGS_AS_ERRORS=ON)
sanitizer_flags=("${common_flags[@]}" -DWEBPROXY_BUILD_BENCH=OFF -DWEBPROXY_BUILD_TOOLS=OFF)
asan_flags=("${sanitizer_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1")
optimised_flags=("${sanitizer_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")  # TSan and fuzzing
failed=()
summaries=()

# configure_and_build <stage> <build-dir> <targets> <cmake args...>: a stage
# whose build fails is recorded as failed, like failing tests, and its tests
# are skipped; the other stages still run.
configure_and_build() {
  local stage="$1" dir="$2" targets="$3"; shift 3
  echo "== $stage: build in $dir"
  # shellcheck disable=SC2086  # targets is a word list
  if wp_configure "$dir" "$@" && wp_build "$dir" $targets; then
    return 0
  fi
  summaries+=("[$stage]" "build failed")
  failed+=("$stage")
  return 1
}

# run_ctest <stage> <build-dir> <parallel tests> [ctest args...]: records the
# summary and the outcome.
run_ctest() {
  local stage="$1" dir="$2" jobs="$3"; shift 3
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "== $stage: ctest $*"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" | tee "$dir/ctest.log" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "== $stage: sanitizer reports" >&2
    cat "$reports"/* >&2
    status=1
  fi
  summaries+=("[$stage]" "$(grep -E 'tests passed|Total Test time' "$dir/ctest.log" || echo 'no CTest summary')")
  ((status == 0)) || failed+=("$stage")
}

# Each fuzz target runs for a fixed time, so all of them at once take that
# time once, sharing the cores, instead of once per round.
fuzz_target_count() {
  ctest --test-dir "$1" -N -L fuzz | sed -n 's/^Total Tests: //p'
}

wp_install_packages "${wp_packages[@]}" "${wp_packaging_packages[@]}"
normal_built=false
for stage in $stages; do
  case "$stage" in
    normal)
      # The demo may have made build/ without the tests: every part is asked
      # for. The prefix /usr is the Debian package's.
      configure_and_build normal "$root/build" "" "${common_flags[@]}" -DWEBPROXY_BUILD_TESTS=ON \
        -DWEBPROXY_BUILD_BENCH=ON -DWEBPROXY_BUILD_TOOLS=ON -DCMAKE_INSTALL_PREFIX=/usr && normal_built=true
      ;;
    asan)
      configure_and_build asan "$root/build-asan" "" "${asan_flags[@]}" -DWEBPROXY_SANITIZE=address &&
        run_ctest asan "$root/build-asan" 2
      ;;
    tsan)
      configure_and_build tsan "$root/build-tsan" "" "${optimised_flags[@]}" -DWEBPROXY_SANITIZE=thread &&
        run_ctest tsan "$root/build-tsan" 2
      ;;
    fuzz)
      configure_and_build fuzz "$root/build-fuzz" fuzz_targets "${optimised_flags[@]}" \
        -DCMAKE_CXX_COMPILER=clang++ -DWEBPROXY_BUILD_TESTS=OFF -DWEBPROXY_SANITIZE=address \
        -DWEBPROXY_FUZZ=ON -DWEBPROXY_FUZZ_SECONDS="$fuzz_seconds" &&
        run_ctest fuzz "$root/build-fuzz" "$(fuzz_target_count "$root/build-fuzz")" -L fuzz
      ;;
    *)
      echo "test.sh: unknown stage '$stage' (normal, asan, tsan, fuzz)" >&2
      exit 2
      ;;
  esac
done

# The normal suite runs last so that its CTest summary closes the output.
if $normal_built; then
  run_ctest normal "$root/build" 2
fi

echo "== summary of every stage"
printf '%s\n' "${summaries[@]}"
if ((${#failed[@]})); then
  echo "== failed stages: ${failed[*]}" >&2
  exit 1
fi
