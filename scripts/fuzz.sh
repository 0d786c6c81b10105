#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly from a copy of
# its committed corpus, JOBS targets at a time, each on one core. A crash, an
# overrun, a leak or undefined behaviour stops the target and fails the
# script, which prints the end of that target's output.
#   FUZZ_SECONDS  time per target (default 20)
#   BUILD_DIR     build folder (default: build-fuzz)
#   JOBS          parallel build jobs and targets run at once (default: every core, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-fuzz}
njobs=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$build" -DZARNS_FUZZ=ON -DZARNS_TESTS=OFF -DZARNS_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$njobs"

shopt -s nullglob
targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] && targets+=("$target")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no target was built in $build/fuzz" >&2
  exit 1
fi
runs=$(mktemp -d)
trap 'rm -rf "$runs"' EXIT

# One target: its output in $runs/NAME.log, its exit status in $runs/NAME.status.
run_one() {
  local target=$1 name corpus status=0
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  mkdir -p "$runs/$name"
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$runs/$name"/; fi
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$target" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$runs/$name" \
    >"$runs/$name.log" 2>&1 || status=$?
  echo "$status" >"$runs/$name.status"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= njobs)); do wait -n || true; done
  run_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  status=$(cat "$runs/$name.status" 2>/dev/null || echo missing)
  echo "fuzz: $name"
  if [ "$status" != 0 ]; then
    tail -n 60 "$runs/$name.log"
    echo "fuzz: $name stopped with status $status" >&2
    failed=1
  else
    tail -n 3 "$runs/$name.log"
  fi
done
exit "$failed"
