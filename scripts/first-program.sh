#!/usr/bin/env bash
# Uses the library the way another project would: installs it into a
# temporary prefix, builds examples/first against the installed CMake package
# (and once through its pkg-config file), runs it without a display and checks
# its quiet stderr and its picture (scripts/check-first-picture.sh: size, and
# every pixel whose colour its draws fix); then builds the same example in a
# project that takes zarns in with add_subdirectory. The three pictures must
# be identical.
#   BUILD_DIR   build folder the library is installed from (default: build)
#   JOBS        parallel build jobs (default: every core, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
repo=$PWD
build=${BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-$(nproc)}

# A build folder that is already configured (CI's test step made it) is
# built as it is; the build re-runs CMake itself when a list file changed.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target zarns memmgr
cmake --install "$build" --prefix "$work/prefix" >/dev/null

# Runs a built example headless; nothing may reach stderr and its picture
# must be the program's last frame.
check_run() {
  local exe=$1 png=$2
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR "$exe" "$png" >/dev/null 2>"$work/stderr")
  if [ -s "$work/stderr" ]; then
    echo "first-program: $exe wrote to stderr:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  bash "$repo/scripts/check-first-picture.sh" "$png"
}

echo "first-program: find_package(zarns) from the installed prefix"
cmake -S examples/first -B "$work/installed" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/installed" -j "$jobs" >/dev/null
check_run "$work/installed/first" "$work/installed.png"

echo "first-program: pkg-config zarns"
pc=$(find "$work/prefix" -name zarns.pc)
export PKG_CONFIG_PATH=${pc%/zarns.pc}
# shellcheck disable=SC2046
g++ -std=c++20 examples/first/first.cpp -o "$work/first-pc" $(pkg-config --cflags --libs zarns libpng) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zarns)"
check_run "$work/first-pc" "$work/pkg-config.png"

echo "first-program: add_subdirectory(zarns)"
mkdir -p "$work/sub"
cat >"$work/sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(uses_zarns LANGUAGES C CXX)
add_subdirectory("$repo" zarns)
add_subdirectory("$repo/examples/first" first)
# Only the library and what it needs: no tests, benchmarks or example hosts.
foreach(t test_engine zarns_bench host)
  if(TARGET \${t})
    message(FATAL_ERROR "\${t} is built inside another project")
  endif()
endforeach()
CMAKE
# Unoptimised: this checks the wiring, not the speed.
cmake -S "$work/sub" -B "$work/sub/build" >/dev/null
cmake --build "$work/sub/build" -j "$jobs" >/dev/null
if [ -d "$work/sub/build/zarns/tests" ] || [ -d "$work/sub/build/zarns/bench" ]; then
  echo "first-program: tests or benchmarks configured inside another project" >&2
  exit 1
fi
check_run "$work/sub/build/first/first" "$work/subdirectory.png"

# The three builds draw the same picture.
for png in pkg-config subdirectory; do
  if [ "$(compare -metric AE "$work/installed.png" "$work/$png.png" null: 2>&1)" != 0 ]; then
    echo "first-program: the $png build drew a different picture" >&2
    exit 1
  fi
done
echo "first-program: ok"
