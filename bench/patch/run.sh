#!/usr/bin/env bash
# Patch benchmark: the installer's bsdiff variant against well-known tools on the
# three pairs of bench/patch/make-pairs.sh, as ratios measured in one run.
#
#   bench/patch/setup.sh                      once: tools for the pairs and the references
#   FOTA_BUILD_DIR=build scripts/build.sh     builds patchgen
#   bench/patch/run.sh [PAIRS_DIR] [BUILD_DIR]
#
# PAIRS_DIR defaults to ./bench-pairs (made with make-pairs.sh when missing),
# BUILD_DIR to ./build. Not part of ctest or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pairs=$(mkdir -p "${1:-$top/bench-pairs}" && cd "${1:-$top/bench-pairs}" && pwd)
build=${2:-$top/build}
patchgen=$build/bin/patchgen
[ -x "$patchgen" ] || { echo "build patchgen first (scripts/build.sh)"; exit 1; }
[ -f "$pairs/p3_new.bin" ] || "$here/make-pairs.sh" "$pairs" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The applier as the device builds it (single-threaded LZMA SDK, -O2).
for c in LzmaDec LzmaEnc LzFind; do
  gcc -O2 -D_7ZIP_ST -w -c /usr/include/lzma/$c.c -o "$work/$c.o"
done
g++ -O2 -std=c++20 -D_7ZIP_ST -I"$top" -isystem /usr/include/lzma -o "$work/bspatch_run" \
  "$here/apply_main.cpp" "$top/installer/patch/bspatch.cpp" "$top/installer/patch/lzma_adapter.cpp" \
  "$top/installer/util/fota_log.cpp" "$work"/*.o

# measure NAME CMD...: seconds and peak KiB into $work/NAME.t, best of $REPS runs.
measure() {
  local name=$1 best="" t m; shift
  for _ in $(seq "${REPS:-1}"); do
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/$name.one" "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    t=$(awk "BEGIN{ printf \"%.4f\", ($t1 - $t0) / 1e9 }")
    m=$(tail -n 1 "$work/$name.one")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < ${best% *})}"; then best="$t $m"; fi
  done
  echo "$best" > "$work/$name.t"
}
secs() { cut -d' ' -f1 "$work/$1.t"; }
kib() { cut -d' ' -f2 "$work/$1.t"; }
size() { stat -c %s "$1"; }
ratio() { awk "BEGIN{ printf \"%.3f\", ($1) / ($2) }"; }

printf '%-4s %9s %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %9s %9s\n' pair ours-B \
  /bsdiff /zstd /xdelta3 apply-s /lzma_d /bspatch mem-MiB budget within gen/bsd mem/bsd
for p in p1 p2 p3; do
  old=$pairs/${p}_old.bin new=$pairs/${p}_new.bin
  REPS=3 measure gen "$patchgen" bsdiff "$old" "$new" "$work/ours.patch"
  REPS=3 measure bsdiff bsdiff "$old" "$new" "$work/ref.bsdiff"
  zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$work/ref.zst"
  xdelta3 -f -9 -S lzma -e -s "$old" "$new" "$work/ref.xd3"

  REPS=5 measure apply "$work/bspatch_run" "$old" "$work/ours.patch" "$work/out"
  cmp -s "$work/out" "$new" || { echo "$p: wrong target"; exit 1; }
  REPS=5 measure bspatch bspatch "$old" "$work/out2" "$work/ref.bsdiff"
  python3 "$here/streams.py" lzma "$work/ours.patch" "$work/diff.lzma" "$work/extra.lzma"
  REPS=5 measure lzma_d sh -c "lzma_alone d '$work/diff.lzma' '$work/d.out' && lzma_alone d '$work/extra.lzma' '$work/e.out'"

  stored=$(python3 "$here/streams.py" stored "$work/ours.patch")
  dict=$(python3 "$here/streams.py" dict "$work/ours.patch")
  budget=$(( ($(size "$old") + $(size "$new") + 2 * dict + 4 * 1048576) / 1024 ))
  printf '%-4s %9d %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %9s %9s\n' "$p" "$stored" \
    "$(ratio "$stored" "$(size "$work/ref.bsdiff")")" \
    "$(ratio "$stored" "$(size "$work/ref.zst")")" \
    "$(ratio "$stored" "$(size "$work/ref.xd3")")" \
    "$(secs apply)" \
    "$(ratio "$(secs apply)" "$(secs lzma_d)")" \
    "$(ratio "$(secs apply)" "$(secs bspatch)")" \
    "$(ratio "$(kib apply)" 1024)" "$(ratio "$budget" 1024)" \
    "$( [ "$(kib apply)" -le "$budget" ] && echo yes || echo NO)" \
    "$(ratio "$(secs gen)" "$(secs bsdiff)")" \
    "$(ratio "$(kib gen)" "$(kib bsdiff)")"
done
echo "goals: /bsdiff <= 1.0, /zstd <= 0.85, /xdelta3 <= 0.7, /lzma_d <= 1.2, /bspatch <= 0.8,"
echo "       memory within source + target + two dictionaries + 4 MiB, gen/bsd <= 1.0, mem/bsd <= 1.0"
