#!/usr/bin/env bash
# Installs what the patch benchmarks need beyond scripts/setup.sh: the tools that
# bench/patch/make-pairs.sh builds its pairs with, and the reference tools.
set -euo pipefail
pkgs=(qemu-user-static gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
      bsdiff zstd xdelta3 lzma-alone time python3 genext2fs squashfs-tools)
# A Node.js of another origin may bring its own npm and conflict with Debian's.
command -v npm >/dev/null || pkgs+=(npm)
"$(dirname "$0")/../../scripts/setup.sh" "${pkgs[@]}"
