#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while, each inside a fresh
# device root, since the code under test uses device paths.
#   scripts/fuzz.sh [SECS] [NAME=SECS...]   default 60 s; NAME=SECS (NAME without
#                                           fuzz_) gives one target its own time
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
default_secs=${1:-60}
[ $# -gt 0 ] && shift
declare -A secs_of=()
for o in "$@"; do
  [[ $o =~ ^[a-z0-9_]+=[0-9]+$ ]] || { echo "fuzz.sh: bad NAME=SECS: $o" >&2; exit 2; }
  secs_of[${o%%=*}]=${o#*=}
done
export FOTA_BUILD_DIR=${FOTA_BUILD_DIR:-$top/build-fuzz} FOTA_FUZZ=1
# Configure, then build only the fuzz targets and what they need.
FOTA_CONFIGURE_ONLY=1 "$top/scripts/build.sh"
mapfile -t fuzz_targets < <(ninja -C "$FOTA_BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
[ ${#fuzz_targets[@]} -eq 0 ] || ninja -C "$FOTA_BUILD_DIR" -j "${FOTA_JOBS:-$(nproc)}" "${fuzz_targets[@]}"
shopt -s nullglob
targets=("$FOTA_BUILD_DIR"/bin/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
# Longest runs first, so that the cores finish together.
mapfile -t targets < <(for t in "${targets[@]}"; do
  n=$(basename "$t"); echo "${secs_of[${n#fuzz_}]:-$default_secs} $t"; done | sort -rn -k1,1 | cut -d' ' -f2-)
# Runs one target; its log stays in the build folder.
run_target() {
  local t=$1 name seeds opts corpus_dirs s secs
  name=$(basename "$t")
  secs=${secs_of[${name#fuzz_}]:-$default_secs}
  seeds="$top/fuzz/seeds/${name#fuzz_}"
  opts=(--bin "$t")
  corpus_dirs=(/fuzz/corpus)
  if [ -d "$seeds" ]; then
    for s in "$seeds"/*; do opts+=(--file "$s:/fuzz/seeds/$(basename "$s")"); done
    corpus_dirs+=(/fuzz/seeds)
  fi
  # stdout of the code under test is closed (-close_fd_mask=1): it logs every input.
  if ! "${FOTA_HOST_BUILD_DIR:-$top/build}/bin/devroot" exec "${opts[@]}" -- /bin/sh -c \
      "mkdir -p /fuzz/corpus && cd /fuzz && /usr/bin/$name -max_total_time=$secs -close_fd_mask=1 \
       -print_final_stats=1 ${corpus_dirs[*]}" > "$FOTA_BUILD_DIR/$name.log" 2>&1; then
    echo "== $name FAILED:"; tail -n 60 "$FOTA_BUILD_DIR/$name.log"
    return 1
  fi
  echo "== $name, ${secs}s: $(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' \
    "$FOTA_BUILD_DIR/$name.log" | tr '\n' ' ')"
}

# One target per core at a time: each is single-threaded.
jobs=${FOTA_JOBS:-$(nproc)}
failed=0 running=0
for t in "${targets[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
