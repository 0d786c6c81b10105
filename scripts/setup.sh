#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the example host
# need, skipping those already present.
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev zlib1g-dev libbz2-dev libdb5.3-dev db5.3-util libpng-dev
  libfreetype-dev libfontconfig-dev libsdl2-dev libx11-dev
  imagemagick libjpeg-turbo-progs
  graphicsmagick netpbm python3-pil  # tests: pictures and decodes made by outside tools
  fonts-dejavu-core fonts-wqy-microhei xvfb xauth
  e2fsprogs  # tests: mkfs.ext4 makes the disk image the store remount test mounts
  libpixman-1-dev  # bench only: the peers benchmark compares with pixman when present
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
