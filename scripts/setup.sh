#!/usr/bin/env bash
# Installs every system package the build, the tests and the simulated device need,
# and any further packages named as arguments (the benchmarks' set-up passes its own).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  busybox-static strace iproute2 iputils-arping util-linux
  lzma-dev lzma-alone libdivsufsort-dev libzip-dev libarchive-dev zip unzip libssl-dev nlohmann-json3-dev
  libsodium-dev
  time attr libfuse3-dev fuse3 jq
  # The device build (32-bit ARM) and its emulators (programs alone; a whole
  # guest on the real kernel); armhf libraries for its tests.
  g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm
  libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf
  libssl-dev:armhf libzip-dev:armhf libdivsufsort-dev:armhf libsodium-dev:armhf
  # mkfs.jffs2, for the factory images of the kernel suite's volumes.
  mtd-utils
  "$@"
)
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
