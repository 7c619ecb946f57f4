#!/usr/bin/env bash
# Configures and builds everything.
#   FOTA_BUILD_DIR (default build), FOTA_SANITIZE=1 for ASan + UBSan, FOTA_FUZZ=1 for fuzz targets,
#   FOTA_DEBUG_INFO=lines for line tables only, FOTA_COMPILER=clang to build with clang.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${FOTA_BUILD_DIR:-$top/build}
args=(-G Ninja -DCMAKE_BUILD_TYPE=${FOTA_BUILD_TYPE:-RelWithDebInfo})
[ "${FOTA_SANITIZE:-0}" = 1 ] && args+=(-DFOTA_SANITIZE=ON)
# FOTA_DEBUG_INFO=lines: line tables only (-g1), enough for backtraces and
# sanitizer reports; CI builds this way, as full debug information costs a
# quarter of the compile time.
if [ "${FOTA_DEBUG_INFO:-full}" = lines ]; then
  args+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
# Local work only: leave folders out while they are being written.
args+=("-DFOTA_SKIP_DIRS=${FOTA_SKIP_DIRS:-}")
if [ "${FOTA_FUZZ:-0}" = 1 ]; then
  args+=(-DFOTA_FUZZ=ON -DFOTA_TESTS=OFF)
  FOTA_COMPILER=clang
fi
case "${FOTA_COMPILER:-}" in
  "") ;;
  clang) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build.sh: FOTA_COMPILER is clang or unset, not ${FOTA_COMPILER}" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" "${args[@]}" >/dev/null
[ "${FOTA_CONFIGURE_ONLY:-0}" = 1 ] && exit 0
ninja -C "$dir" -j "${FOTA_JOBS:-$(nproc)}"
