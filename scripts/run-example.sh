#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the example host.
# Arguments go to the host; without any it draws 300 frames at 60 fps and
# writes the last one to build/host-frame.png.
#   BUILD_DIR   build folder (default: build)
#   JOBS        parallel build jobs (default: every core, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target host
if [ "$#" -eq 0 ]; then
  set -- --frames 300 --fps 60 --out "$build/host-frame.png"
fi
"$build/examples/host" "$@"
