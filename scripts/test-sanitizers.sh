#!/usr/bin/env bash
# Builds the network tests (the server library and its tests, nothing else) with AddressSanitizer
# and UBSan in one build folder and with ThreadSanitizer in another, and runs them, so that a
# connection, stream or timer touched after its end or from two threads at once fails a test.
#
#   scripts/test-sanitizers.sh                 both builds, every network test
#   scripts/test-sanitizers.sh asan|tsan       one of them
#   scripts/test-sanitizers.sh asan --churn 600
#       the churn test alone on every listener, each for 600 s at the highest rate the machine
#       allows (a soak run; add MARQUELLE_CHURN_RATE=<per second> to pick a rate)
#
# Build folders: build-asan and build-tsan (or $MARQUELLE_ASAN_BUILD_DIR, $MARQUELLE_TSAN_BUILD_DIR).
# Extra arguments after the options go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=(asan tsan)
if [[ $# -gt 0 && ( $1 == asan || $1 == tsan ) ]]; then
  kinds=("$1")
  shift
fi
churn_seconds=""
if [[ $# -gt 1 && $1 == --churn ]]; then
  churn_seconds=$2
  shift 2
fi

jobs="${MARQUELLE_JOBS:-$(nproc)}"
export QT_QPA_PLATFORM=offscreen
# Leaks are left to the ordinary runs: the test processes end with the pools Asio and GStreamer keep.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}"

# Without address-space randomisation where the system allows it: a kernel that randomises more
# bits than the sanitizers' runtimes expect makes them stop at start ("unexpected memory mapping").
runner=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi

for kind in "${kinds[@]}"; do
  if [[ $kind == asan ]]; then
    dir="${MARQUELLE_ASAN_BUILD_DIR:-build-asan}"
    flags=(-DMARQUELLE_SANITIZE=ON -DMARQUELLE_SANITIZE_THREAD=OFF)
  else
    dir="${MARQUELLE_TSAN_BUILD_DIR:-build-tsan}"
    flags=(-DMARQUELLE_SANITIZE=OFF -DMARQUELLE_SANITIZE_THREAD=ON)
  fi
  echo "== $kind: building the network tests in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARQUELLE_WERROR=ON \
    -DMARQUELLE_BUILD_TESTS=ON -DMARQUELLE_BUILD_APP=OFF -DMARQUELLE_BUILD_BENCH=OFF "${flags[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target server_tests
  # A runtime that cannot place its shadow memory on this kernel stops before any test: say so.
  if ! started=$("${runner[@]}" "$dir/tests/server/server_tests" --gtest_list_tests 2>&1 >/dev/null); then
    if grep -q "unexpected memory mapping\|Shadow memory range interleaves" <<<"$started"; then
      echo "== $kind: left out, its runtime cannot run with this kernel's address-space layout:"
      echo "$started" | head -n 3
      continue
    fi
    echo "$started"
    exit 1
  fi
  if [[ -n $churn_seconds ]]; then
    echo "== $kind: connection churn, ${churn_seconds} s per listener"
    MARQUELLE_LOOPBACK_ONLY=1 MARQUELLE_CHURN_SECONDS="$churn_seconds" MARQUELLE_CHURN_RATE="${MARQUELLE_CHURN_RATE:-0}" \
      "${runner[@]}" "$dir/tests/server/server_tests" --gtest_filter='EveryListener/ConnectionChurnTest.*' "$@"
  else
    echo "== $kind: running the network tests"
    # Only server_tests is built here; ctest lists the other test programs as not built. The
    # connection churn tests put every listener, the polling one included, under load here.
    (cd "$dir" && "${runner[@]}" ctest --output-on-failure --parallel "$jobs" --timeout 900 \
      -E '_NOT_BUILT$' "$@")
  fi
done
