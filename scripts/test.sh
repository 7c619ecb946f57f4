#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
dir=${FOTA_BUILD_DIR:-$top/build}
cd "$dir"
ctest --output-on-failure -j "${FOTA_JOBS:-$(nproc)}" --timeout 600 "$@"
