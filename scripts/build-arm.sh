#!/usr/bin/env bash
# Builds the device programs for the router's 32-bit ARM processor (arm-linux-gnueabihf),
# with their tests, and prints the stripped sizes of what goes on the device.
#   FOTA_ARM_BUILD_DIR (default build-arm); FOTA_TESTS=0 for the programs only.
# Programs land in build-arm/bin (those that run on the simulated device, with
# the NAND model), the router's fota_ulo and volguard in build-arm/release
# (without it), libraries in build-arm/lib, stripped copies of what the router
# runs in build-arm/stripped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${FOTA_ARM_BUILD_DIR:-$top/build-arm}
tests=ON
[ "${FOTA_TESTS:-1}" = 0 ] && tests=OFF
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=${FOTA_BUILD_TYPE:-Release} -DFOTA_TESTS=$tests \
  -DFOTA_HOST_BUILD_DIR="${FOTA_BUILD_DIR:-$top/build}" >/dev/null
ninja -C "$dir" -j "${FOTA_JOBS:-$(nproc)}"

mkdir -p "$dir/stripped"
echo "device programs (32-bit ARM, stripped):"
for f in release/fota_ulo release/volguard bin/pendra bin/netnudge lib/libsetkeep.so; do
  arm-linux-gnueabihf-strip -o "$dir/stripped/$(basename "$f")" "$dir/$f"
  if [[ $f == *.so ]]; then kind="shared library"
  elif readelf -l "$dir/$f" | grep -q 'program interpreter'; then kind="dynamic, needs $(readelf -d "$dir/$f" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^lib\(c\|m\|gcc_s\|stdc++\)\.so' | tr '\n' ' ')"
  else kind=static; fi
  printf '  %-14s %9d bytes  %s\n' "$(basename "$f")" "$(stat -c %s "$dir/stripped/$(basename "$f")")" "$kind"
done
