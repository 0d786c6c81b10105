#!/usr/bin/env bash
# Builds the Release (-O3) and RelWithDebInfo (-O2) trees, runs the peers
# benchmark and the SIMD kernel benchmarks of both on one pinned core, the
# two builds taking turns round after round so that a change of load on the
# machine hits both alike, and prints per build the peers' ratios (from the
# medians over the rounds) and then the -O3 / -O2 speed of every kernel
# (1.00: as fast; below 0.90 the -O3 build is slower).
#
#   bash bench/peers.sh [core]      (default core 2)
#
# Environment: O3_DIR, O2_DIR (build folders, default build-release and
# build), ROUNDS (default 5), MIN_TIME (seconds per benchmark, default 0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
core=${1:-2}
o3=${O3_DIR:-build-release}
o2=${O2_DIR:-build}
rounds=${ROUNDS:-5}
min_time=${MIN_TIME:-0.1}

for pair in "$o3:Release" "$o2:RelWithDebInfo"; do
  dir=${pair%%:*}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${pair#*:}" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target zarns_peers zarns_bench >/dev/null
done

# The kernels with vector paths, each through the routine a draw runs.
kernels='BM_Row/.*/1$|BM_Style/[1-7]/640|Sprite/(alpha|trans|transfull|highlight)/type(0|70)/256/bitmap$'
kernels+='|AlphaStyle(0|3|16)/(8|16)bit/640x480/mixed$'
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((round = 0; round < rounds; ++round)); do
  for dir in "$o3" "$o2"; do
    tag=$(basename "$dir")
    taskset -c "$core" "$dir/bench/zarns_peers" --benchmark_min_time="$min_time" 2>/dev/null |
      grep '^time ' >>"$out/$tag.times"
    taskset -c "$core" "$dir/bench/zarns_bench" --benchmark_min_time="$min_time" --benchmark_filter="$kernels" \
      --benchmark_format=csv 2>/dev/null | awk -F, 'NR > 1 {gsub(/"/, "", $1); print "time", $1, $4}' \
      >>"$out/$tag.times"
  done
done

# Median per benchmark: "time <name> <median>".
medians() {
  sort -k2,2 -k3,3g "$1" | awk '
    function flush() { if (n) printf "time %s %s\n", name, v[int((n + 1) / 2)] }
    $2 != name { flush(); name = $2; n = 0 }
    { v[++n] = $3 }
    END { flush() }'
}
for dir in "$o3" "$o2"; do medians "$out/$(basename "$dir").times" >"$out/$(basename "$dir").median"; done

echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(date -u +%F), $rounds rounds, core $core"
for dir in "$o3" "$o2"; do
  echo
  echo "== $dir ($([ "$dir" = "$o3" ] && echo '-O3' || echo '-O2'))"
  "$dir/bench/zarns_peers" --peers_report="$out/$(basename "$dir").median" | sed '/^$/d'
done
echo
echo "== -O3 / -O2 speed (time at -O2 over time at -O3)"
join -j 2 <(grep -v '/sdl2 \|/pixman \|/memcpy ' "$out/$(basename "$o3").median" | sort -k2,2) \
  <(sort -k2,2 "$out/$(basename "$o2").median") | awk '{printf "  %-44s %5.2f\n", $1, $5 / $3}'
