#!/usr/bin/env bash
# Digest benchmark: one SHA-256 digest of a 16 MiB partition through the
# installer's hash helper against sha256sum run directly on the same bytes,
# reported as a ratio measured in one run, inside a fresh device root.
#
#   FOTA_BUILD_DIR=build scripts/build.sh     builds bench_digest
#   bench/digest/run.sh [BUILD_DIR] [REPS]
#
# Not part of ctest or CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
prog=$build/bin/bench_digest
[ -x "$prog" ] || { echo "build bench_digest first (scripts/build.sh)"; exit 1; }
# The installer logs every step to the console; the report goes to stderr.
"$build/bin/devroot" exec --bin "$prog" -- /usr/bin/bench_digest "${2:-3}" >/dev/null
