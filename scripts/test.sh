#!/usr/bin/env bash
# The test command: builds and runs every test; ends with CTest's summary.
#
# Stages, each in a build directory of its own:
#   normal  build/       the whole suite, the Debian package's tests included (it is
#                        configured for the prefix /usr, which the package wants)
#   asan    build-asan/  the proxy under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    build-tsan/  the proxy under ThreadSanitizer
#   fuzz    build-fuzz/  the libFuzzer targets, all side by side for a bounded time:
#                        60 s with CI=true, else 10 s
# A sanitizer stage builds the proxy and the in-process tests (TSan's leaves
# out those of formats/, whose code runs on one thread) and runs them; then it
# runs the normal build's end-to-end tests against its own proxy
# (WEBPROXY_TEST_BINARY): the test programs, the peers and the benchmarks are
# built once, in the normal stage, which therefore always builds first. The
# tests that need the peers (label "peers": the peers' own, those that drive
# the proxy with them) and the package's run only in the normal stage.
# The normal build runs alone; after it, each stage's tests run while the
# next stage builds in the background at the lowest CPU priority (tests
# mostly wait on sockets and processes), and the fuzz targets run last.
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

# Every stage treats a compiler warning as an error, and builds each target's
# sources in batches of eight per compiler run (a unity build: the headers
# they share, GoogleTest's, Beast's, are parsed once a batch, not once a
# source). Sanitizer builds carry line tables, like the others, so reports
# name files and lines. ASan builds at -O0 (half the build time of -O1 for a
# few more seconds of tests); TSan at -O1, which builds as fast and runs much
# faster. Both with GCC: clang builds ASan faster, but its UBSan checks the
# type of polymorphic objects at many more places, and each check that misses
# its cache needs a free descriptor, which the tests that run the proxy out
# of descriptors take away. No benchmarks, no peers, no end-to-end test
# programs.
common_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBPROXY_WARNINGS_AS_ERRORS=ON -DCMAKE_UNITY_BUILD=ON)
sanitizer_flags=("${common_flags[@]}" -DWEBPROXY_BUILD_BENCH=OFF -DWEBPROXY_BUILD_TOOLS=OFF
                 -DWEBPROXY_BUILD_E2E_TESTS=OFF)
asan_flags=("${sanitizer_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1")
optimised_flags=("${sanitizer_flags[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")  # TSan and fuzzing
failed=()
summaries=()
timings=()  # wall time of each build and test run, for the summary

# start_build <stage> <build-dir> <targets> <niceness> <cmake args...>:
# configures and builds in the background, its output kept for finish_build.
# While another stage's tests run, a build runs at the lowest CPU priority:
# the tests spend most of their time waiting on sockets and processes, and
# the build takes what they leave without slowing them.
declare -A build_jobs
start_build() {
  local stage="$1" dir="$2" targets="$3" niceness="$4"; shift 4
  mkdir -p "$dir"
  rm -f "$dir/build-result"
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    started=$SECONDS status=0
    # shellcheck disable=SC2086  # targets is a word list
    wp_configure "$dir" "$@" && wp_build "$dir" $targets || status=1
    echo "$status $((SECONDS - started))" >"$dir/build-result"
  ) >"$dir/build-output.log" 2>&1 &
  build_jobs[$stage]=$!
}

# finish_build <stage> <build-dir>: waits for the stage's build and shows its
# diagnostics. A build that failed is recorded as failed, like failing tests,
# and its tests are skipped (false); the other stages still run.
finish_build() {
  local stage="$1" dir="$2" status=1 seconds="?"
  wait "${build_jobs[$stage]}" || true
  echo "== $stage: build in $dir"
  cat "$dir/build-output.log"
  read -r status seconds <"$dir/build-result" || true
  if [[ "$status" == 0 ]]; then
    timings+=("$stage build: $seconds s")
    return 0
  fi
  summaries+=("[$stage]"$'\n'"build failed")
  mark_failed "$stage"
  return 1
}

# mark_failed <stage>
mark_failed() {
  [[ " ${failed[*]} " == *" $1 "* ]] || failed+=("$1")
}

# run_ctest <stage> <build-dir> <tests-dir> <parallel tests> [ctest args...]:
# runs the tests of <tests-dir> (the stage's own build, or the normal build's
# end-to-end tests against the stage's proxy) with sanitizer reports going to
# <build-dir>/sanitizer-reports; records the summary and the outcome.
run_ctest() {
  local stage="$1" dir="$2" tests="$3" jobs="$4"; shift 4
  local reports="$dir/sanitizer-reports" log="$dir/ctest-${stage// /-}.log"
  mkdir -p "$reports"
  echo "== $stage: ctest $*"
  local status=0 started=$SECONDS
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir "$tests" --output-on-failure --no-tests=error -j"$jobs" "$@" | tee "$log" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "== $stage: sanitizer reports" >&2
    cat "$reports"/* >&2
    status=1
  fi
  # One entry per run: its CTest summary and the names of failed tests, so
  # that the summary alone tells what to rerun.
  local entry failures
  entry="[$stage]"$'\n'"$(grep -E 'tests passed|Total Test time' "$log" || echo 'no CTest summary')"
  failures="$(sed -n '/^The following tests FAILED:/,/^$/p' "$log")"
  [[ -z "$failures" ]] || entry+=$'\n'"$failures"
  summaries+=("$entry")
  timings+=("$stage tests: $((SECONDS - started)) s")
  ((status == 0)) || mark_failed "${stage%% *}"
}

# sanitizer_tests <stage> <build-dir>: runs the stage's in-process tests,
# then the normal build's end-to-end tests against its proxy.
sanitizer_tests() {
  local stage="$1" dir="$2"
  run_ctest "$stage" "$dir" "$dir" 2
  if ! $normal_built; then
    summaries+=("[$stage end-to-end]"$'\n'"not run: the normal build failed")
    mark_failed "$stage"
    return 0
  fi
  WEBPROXY_TEST_BINARY="$dir/app/webproxy" WEBPROXY_TEST_BINARY_SANITIZED=1 \
    run_ctest "$stage end-to-end" "$dir" "$root/build" 2 -L '_e2e$' -LE '^(packaging_e2e|peers)$'
}

# Each fuzz target runs for a fixed time, so all of them at once take that
# time once, sharing the cores, instead of once per round.
fuzz_target_count() {
  ctest --test-dir "$1" -N -L fuzz | sed -n 's/^Total Tests: //p'
}

# The build directory of each stage, and its build.
stage_dir() {
  case "$1" in
    normal) echo "$root/build" ;;
    *) echo "$root/build-$1" ;;
  esac
}
start_stage_build() {
  local stage="$1" niceness="$2" dir
  dir="$(stage_dir "$stage")"
  case "$stage" in
    # The demo may have made build/ without the tests: every part is asked
    # for. The prefix /usr is the Debian package's.
    normal) start_build normal "$dir" "" "$niceness" "${common_flags[@]}" -DWEBPROXY_BUILD_TESTS=ON \
              -DWEBPROXY_BUILD_E2E_TESTS=ON -DWEBPROXY_BUILD_BENCH=ON -DWEBPROXY_BUILD_TOOLS=ON \
              -DCMAKE_INSTALL_PREFIX=/usr ;;
    asan) start_build asan "$dir" "" "$niceness" "${asan_flags[@]}" -DWEBPROXY_SANITIZE=address ;;
    tsan) start_build tsan "$dir" "" "$niceness" "${optimised_flags[@]}" -DWEBPROXY_SANITIZE=thread ;;
    fuzz) start_build fuzz "$dir" fuzz_targets "$niceness" "${optimised_flags[@]}" \
            -DCMAKE_CXX_COMPILER=clang++ -DWEBPROXY_BUILD_TESTS=OFF -DWEBPROXY_SANITIZE=address \
            -DWEBPROXY_FUZZ=ON -DWEBPROXY_FUZZ_SECONDS="$fuzz_seconds" ;;
  esac
}
run_stage_tests() {
  local stage="$1" dir
  dir="$(stage_dir "$stage")"
  rm -rf "$dir/sanitizer-reports"
  case "$stage" in
    normal) run_ctest normal "$dir" "$dir" 2 ;;
    asan|tsan) sanitizer_tests "$stage" "$dir" ;;
    fuzz) run_ctest fuzz "$dir" "$dir" "$(fuzz_target_count "$dir")" -L fuzz ;;
  esac
}

for stage in $stages; do
  case "$stage" in
    normal|asan|tsan|fuzz) ;;
    *) echo "test.sh: unknown stage '$stage' (normal, asan, tsan, fuzz)" >&2
       exit 2 ;;
  esac
done
wants() { [[ " $stages " == *" $1 "* ]]; }
# Everything but the benchmarks' Node relay, which no test uses.
wp_install_packages "${wp_build_packages[@]}" "${wp_test_packages[@]}" "${wp_fuzz_packages[@]}" "${wp_browser_packages[@]}" \
  "${wp_packaging_packages[@]}"

# The normal build first, alone, for its own stage and for the sanitizer
# stages' end-to-end tests. Then each stage's tests run while the next
# stage builds: normal, asan, tsan, fuzz. The fuzz targets run last, alone,
# since they use every core for a fixed time.
normal_built=false
if wants normal || wants asan || wants tsan; then
  start_stage_build normal 0
  finish_build normal "$(stage_dir normal)" && normal_built=true
fi
order=()
for stage in normal asan tsan fuzz; do
  wants "$stage" && order+=("$stage")
done
[[ "${order[0]}" == normal ]] || start_stage_build "${order[0]}" 0
for k in "${!order[@]}"; do
  stage="${order[k]}" next="${order[k + 1]:-}"
  built=true
  [[ "$stage" == normal ]] && built=$normal_built
  [[ "$stage" == normal ]] || finish_build "$stage" "$(stage_dir "$stage")" || built=false
  [[ -z "$next" ]] || start_stage_build "$next" 19
  ! $built || run_stage_tests "$stage"
done

# The normal suite's summary closes the output.
for k in "${!summaries[@]}"; do
  if [[ "${summaries[k]}" == "[normal]"$'\n'* ]]; then
    summaries=("${summaries[@]:0:k}" "${summaries[@]:k+1}" "${summaries[k]}")
    break
  fi
done

echo "== time taken (the whole command: $SECONDS s)"
printf '%s\n' "${timings[@]}"
echo "== summary of every stage"
printf '%s\n' "${summaries[@]}"
if ((${#failed[@]})); then
  echo "== failed stages: ${failed[*]}" >&2
  exit 1
fi
