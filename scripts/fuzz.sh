#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly from a copy of
# its committed corpus. A crash, an overrun, a leak or undefined behaviour
# stops the target and fails the script (with the end of its output).
#   FUZZ_SECONDS  time per target (default 20)
#   BUILD_DIR     build folder (default: build-fuzz)
#   JOBS          parallel build jobs (default: every core, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DZARNS_FUZZ=ON -DZARNS_TESTS=OFF -DZARNS_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no target was built in $build/fuzz" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name"
  status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$work" \
    >"$work.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "fuzz: $name stopped with status $status" >&2
    rm -rf "$work" "$work.log"
    exit 1
  fi
  tail -n 3 "$work.log"
  rm -rf "$work" "$work.log"
done
