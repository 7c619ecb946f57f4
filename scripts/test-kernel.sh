#!/usr/bin/env bash
# The device on a real Linux kernel: Debian's armhf kernel under
# qemu-system-arm, nandsim for the NAND flash, real UBI/UBIFS and JFFS2, the
# real mount and UBI tools, and the ARM build's programs. Fetches the guest's
# packages once (pinned below) and unpacks them into the kit folder; nothing is
# installed on the host. Then runs the kernel suite, one guest a run, and
# prints its results. Arguments go to the suite (--gtest_filter=...).
#   FOTA_KERNEL_KIT (default build-arm/kernel-kit), FOTA_KERNEL_JOBS (guests at
#   once), FOTA_BUILD_DIR, FOTA_ARM_BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
host=${FOTA_BUILD_DIR:-$top/build}
arm=${FOTA_ARM_BUILD_DIR:-$top/build-arm}
kit=${FOTA_KERNEL_KIT:-$arm/kernel-kit}
stage() { echo "== kernel: $1 (at ${SECONDS}s)"; }

# The guest's packages (armhf), NAME=VERSION. The archive moves on (a kernel
# ABI within days): a version it no longer has falls back to what it offers.
packages=(
  linux-image-6.1.0-61-armmp=6.1.197-1
  busybox-static=1:1.35.0-4+deb12u1+b1
  mtd-utils=1:2.1.5-1
  strace=6.1-0.1
  libc6=2.36-9+deb12u15
)

fetch() {  # NAME=VERSION
  local name=${1%%=*} version=${1#*=} dir
  dir=$kit/pkgs/${name%%-[0-9]*}
  [[ $name == linux-image-* ]] && dir=$kit/pkgs/linux-image
  [ -f "$dir/.fetched" ] && return 0
  local debs=$kit/debs
  rm -rf "$debs" "$dir" && mkdir -p "$debs" "$dir"
  if ! (cd "$debs" && apt-get download -q "$name:armhf=$version" 2>/dev/null); then
    echo "== kernel: $name $version is gone from the archive; taking its current version"
    apt-get update -q >/dev/null
    [[ $name == linux-image-* ]] &&
      name=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    (cd "$debs" && apt-get download -q "$name:armhf")
  fi
  dpkg-deb -x "$debs"/*.deb "$dir"
  basename "$debs"/*.deb > "$dir/.fetched"
  rm -rf "$debs"
}

stage "guest packages in $kit"
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
for p in "${packages[@]}"; do fetch "$p"; done
cat "$kit"/pkgs/*/.fetched | sed 's/^/  /'

stage "build"
"$top/scripts/build.sh" >/dev/null
FOTA_ARM_BUILD_DIR=$arm "$top/scripts/build-arm.sh" >/dev/null

stage "suite"
# Devices are made with the device build's programs; the guest runs the
# router's builds of them (release/, without the NAND model).
export FOTA_DEVICE_BACKEND=kernel FOTA_KERNEL_KIT=$kit DEVROOT_DEVICE_BIN=$arm/bin FOTA_KERNEL_PROGRAMS=$arm/release
# Guests of two emulated cores, four at a time; on a small machine, guests of
# one core, one a core (a pass is mostly one process: a second core would
# idle).
cores=$(nproc)
if [ "$cores" -ge 8 ]; then jobs=4 cpus=2; elif [ "$cores" -ge 4 ]; then jobs=2 cpus=2; else jobs=$cores cpus=1; fi
export FOTA_SWEEP_JOBS=${FOTA_KERNEL_JOBS:-$jobs} FOTA_KERNEL_CPUS=${FOTA_KERNEL_CPUS:-$cpus}
"$host/bin/kernel_test" "$@"
stage "done"
