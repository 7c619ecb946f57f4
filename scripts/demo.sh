#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, and runs fota_demo
# (simdevice/demo), which updates a simulated device from sample firmware.
#   scripts/demo.sh [--keep] [--json FILE]   (fota_demo --help)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "${FOTA_BUILD_DIR:-$top/build}/bin/fota_demo" "$@"
