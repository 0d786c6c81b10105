#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   BUILD_DIR   build folder (default: build)
#   SANITIZE=1  AddressSanitizer + UndefinedBehaviorSanitizer build
#   TSAN=1      ThreadSanitizer build running only the threaded tests (names with "Threads")
#   JOBS        parallel build and test jobs (default: every core, nproc)
# ctest fails when it finds no test to run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${SANITIZE:-0}" = 1 ]; then
  args+=(-DZARNS_SANITIZE=ON -DZARNS_BENCH=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
filter=()
if [ "${TSAN:-0}" = 1 ]; then
  args+=(-DZARNS_TSAN=ON -DZARNS_BENCH=OFF)
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
  filter=(-R Threads)
fi
targets=()
if [ "${TSAN:-0}" = 1 ]; then
  # Only the test programs, built from the files that hold threaded tests
  # (tests/CMakeLists.txt picks them).
  targets=(--target zarns_test_programs)
fi
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300 "${filter[@]}"
