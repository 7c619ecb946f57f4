#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (default 60 s).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
export FOTA_BUILD_DIR=${FOTA_BUILD_DIR:-$top/build-fuzz} FOTA_FUZZ=1
"$top/scripts/build.sh"
shopt -s nullglob
targets=("$FOTA_BUILD_DIR"/bin/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$FOTA_BUILD_DIR/corpus/$name"
  mkdir -p "$corpus"
  seeds="$top/fuzz/seeds/${name#fuzz_}"
  echo "== $name for ${secs}s"
  dirs=("$corpus"); [ -d "$seeds" ] && dirs+=("$seeds")
  (cd "$FOTA_BUILD_DIR" && "$t" -max_total_time="$secs" -print_final_stats=1 "${dirs[@]}" 2>&1 | tail -n 12)
done
