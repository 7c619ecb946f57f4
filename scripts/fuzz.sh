#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (default 60 s),
# each inside a fresh device root, since the code under test uses device paths.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
export FOTA_BUILD_DIR=${FOTA_BUILD_DIR:-$top/build-fuzz} FOTA_FUZZ=1
# Configure, then build only the fuzz targets and what they need.
FOTA_CONFIGURE_ONLY=1 "$top/scripts/build.sh"
mapfile -t fuzz_targets < <(ninja -C "$FOTA_BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
[ ${#fuzz_targets[@]} -eq 0 ] || ninja -C "$FOTA_BUILD_DIR" -j "${FOTA_JOBS:-$(nproc)}" "${fuzz_targets[@]}"
shopt -s nullglob
targets=("$FOTA_BUILD_DIR"/bin/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds="$top/fuzz/seeds/${name#fuzz_}"
  opts=(--bin "$t")
  corpus_dirs=(/fuzz/corpus)
  if [ -d "$seeds" ]; then
    for s in "$seeds"/*; do opts+=(--file "$s:/fuzz/seeds/$(basename "$s")"); done
    corpus_dirs+=(/fuzz/seeds)
  fi
  echo "== $name for ${secs}s"
  # stdout of the code under test is closed (-close_fd_mask=1): it logs every input.
  if ! "$top/simdevice/devroot" exec "${opts[@]}" -- /bin/sh -c \
      "mkdir -p /fuzz/corpus && cd /fuzz && /usr/bin/$name -max_total_time=$secs -close_fd_mask=1 \
       -print_final_stats=1 ${corpus_dirs[*]}" > "$FOTA_BUILD_DIR/$name.log" 2>&1; then
    failed=1
    echo "$name FAILED:"; tail -n 60 "$FOTA_BUILD_DIR/$name.log"
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|Done [0-9]+ runs' "$FOTA_BUILD_DIR/$name.log" || true
  fi
done
exit $failed
