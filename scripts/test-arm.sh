#!/usr/bin/env bash
# The device build under emulation: builds the ARM programs and their tests,
# runs those tests (the device-side ones inside simulated devices, every ARM
# program under qemu-user), then the end-to-end flows of the host build with the
# ARM programs on the simulated device: the update flows, samples of the power-cut
# sweeps, and the byte-for-byte comparison of what both builds write.
# Expects the host build (scripts/build.sh) to be there; scripts/test.sh runs this.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
host=${FOTA_BUILD_DIR:-$top/build}
arm=${FOTA_ARM_BUILD_DIR:-$top/build-arm}
jobs=${FOTA_JOBS:-$(nproc)}
test_jobs=${FOTA_TEST_JOBS:-$((jobs * 2))}  # as in test.sh
stage() { echo "== arm: $1 (at ${SECONDS}s)"; }

stage "build"
FOTA_ARM_BUILD_DIR=$arm "$top/scripts/build-arm.sh"
FOTA_ARM_BUILD_DIR=$arm "$top/scripts/check-layers.sh"
stage "tests of the ARM build"
(cd "$arm" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@")
stage "flows with the ARM programs"
export DEVROOT_DEVICE_BIN=$arm/bin
(cd "$host" && ctest --output-on-failure -j "$test_jobs" --timeout 600 -R '^UpdateFlow\.')
# Small samples: the host build runs the larger ones, and every cut point is
# the same installer code on both builds.
FOTA_SWEEP_SAMPLE=18 FOTA_SWEEP_JOBS=$jobs "$host/bin/powercut_sweep"
FOTA_SWEEP_SAMPLE=100 FOTA_SWEEP_JOBS=$jobs "$host/bin/fs_powercut_sweep"
(cd "$host" && FOTA_ARM_BIN=$arm/bin ctest --output-on-failure --timeout 600 -R '^ArmCompare\.')
stage "done"
