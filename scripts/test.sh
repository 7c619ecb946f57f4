#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the host build's, then
# the device build's under emulation (scripts/test-arm.sh), then the device on
# the real kernel (scripts/test-kernel.sh). Arguments go to the host build's
# ctest and leave the device build out (as does FOTA_ARM=0; FOTA_KERNEL=0
# leaves the real kernel out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
dir=${FOTA_BUILD_DIR:-$top/build}
# Two tests a core: many of them spend their time waiting on a device's timers.
test_jobs=${FOTA_TEST_JOBS:-$(( ${FOTA_JOBS:-$(nproc)} * 2 ))}
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@")
if [ $# -eq 0 ] && [ "${FOTA_ARM:-1}" != 0 ]; then
  "$top/scripts/test-arm.sh"
  [ "${FOTA_KERNEL:-1}" = 0 ] || "$top/scripts/test-kernel.sh"
fi
