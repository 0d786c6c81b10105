#!/usr/bin/env bash
# Runs the LZSS encoder rows of the files benchmark (the library's encoder
# and the first encoder it must match byte for byte) in the Release (-O3)
# and RelWithDebInfo (-O2) builds on one pinned core, the repetitions of the
# four rows interleaved at random so that a change of load on the machine
# hits both encoders alike, and prints per build and input the fastest
# repetition of each (CPU time) and their ratio.
#
#   bash bench/lzss.sh [core]      (default core 2)
#
# Environment: O3_DIR, O2_DIR (build folders, default build-release and
# build), REPS (repetitions, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
core=${1:-2}
reps=${REPS:-8}

for pair in "${O3_DIR:-build-release}:Release" "${O2_DIR:-build}:RelWithDebInfo"; do
  dir=${pair%%:*}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${pair#*:}" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target zarns_bench >/dev/null
  taskset -c "$core" "$dir/bench/zarns_bench" --benchmark_filter='^LzssEncode' \
    --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
best = {}
for b in runs:
    if b.get("run_type") == "iteration":
        best[b["run_name"]] = max(best.get(b["run_name"], 0), b["bytes_per_second"])
for arg, name in (("0", "game binary"), ("1", "game text")):
    new, ref = best["LzssEncode/" + arg], best["LzssEncodeReference/" + arg]
    print("%-15s %-11s encoder %5.1f MiB/s  first encoder %5.1f MiB/s  ratio %.2f"
          % (sys.argv[1], name, new / 2**20, ref / 2**20, new / ref))
' "${pair#*:}"
done
