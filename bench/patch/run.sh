#!/usr/bin/env bash
# Patch benchmark: the installer's bsdiff variant against well-known tools on the
# pairs of bench/patch/make-pairs.sh and make-update-pairs.sh, as ratios measured
# side by side in one run:
# each time or memory ratio is the median over REPS rounds (default 3) of the two
# commands run one right after the other.
#
#   bench/patch/setup.sh                      once: tools for the pairs and the references
#   FOTA_BUILD_DIR=build scripts/build.sh     builds patchgen
#   [REPS=N] [PAIRS='p2 p5'] bench/patch/run.sh [PAIRS_DIR] [BUILD_DIR]
#
# PAIRS_DIR defaults to ./bench-pairs (made with make-pairs.sh when missing),
# BUILD_DIR to ./build. HDiffPatch's hdiffz is compared where it is installed
# (HDIFFZ=path, or on PATH). Not part of ctest or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pairs=$(mkdir -p "${1:-$top/bench-pairs}" && cd "${1:-$top/bench-pairs}" && pwd)
build=${2:-$top/build}
patchgen=$build/bin/patchgen
[ -x "$patchgen" ] || { echo "build patchgen first (scripts/build.sh)"; exit 1; }
[ -f "$pairs/p10_new.bin" ] || "$here/make-pairs.sh" "$pairs" >/dev/null
[ -f "$pairs/p17_new.bin" ] || "$here/make-update-pairs.sh" "$pairs" >/dev/null
hdiffz=${HDIFFZ:-$(command -v hdiffz || true)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The applier as the device builds it (single-threaded LZMA SDK, -O2).
for c in LzmaDec LzmaEnc LzFind; do
  gcc -O2 -D_7ZIP_ST -w -c /usr/include/lzma/$c.c -o "$work/$c.o"
done
g++ -O2 -std=c++20 -D_7ZIP_ST -I"$top" -isystem /usr/include/lzma -o "$work/bspatch_run" \
  "$here/apply_main.cpp" "$top/installer/patch/bspatch.cpp" "$top/installer/patch/lzma_adapter.cpp" \
  "$top/installer/util/fota_log.cpp" "$top/common/device_log.cpp" "$work"/*.o

# one NAME CMD...: appends "seconds peak-KiB" of one run to $work/NAME.all.
one() {
  local name=$1 t0 t1; shift
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/$name.one" "$@" >/dev/null 2>&1 || { echo "$name failed: $*" >&2; exit 1; }
  t1=$(date +%s%N)
  echo "$(awk "BEGIN{ printf \"%.4f\", ($t1 - $t0) / 1e9 }") $(tail -n 1 "$work/$name.one")" >> "$work/$name.all"
}
# side REPS A B CMD_A... -- CMD_B...: REPS rounds of A then B, one right after the other,
# so that both see the same load; each round's A/B ratios go to $work/A.B.{s,kib}.
side() {
  local reps=$1 a=$2 b=$3 i; shift 3
  local -a ca=() cb=()
  while [ "$1" != -- ]; do ca+=("$1"); shift; done; shift; cb=("$@")
  : > "$work/$a.all"; : > "$work/$b.all"; : > "$work/$a.$b.s"; : > "$work/$a.$b.kib"
  for i in $(seq "$reps"); do
    one "$a" "${ca[@]}"; one "$b" "${cb[@]}"
    paste -d' ' <(tail -n 1 "$work/$a.all") <(tail -n 1 "$work/$b.all") |
      awk -v s="$work/$a.$b.s" -v k="$work/$a.$b.kib" '{ print $1 / $3 >> s; print $2 / $4 >> k }'
  done
}
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { cut -d' ' -f"$2" "$work/$1.all" > "$work/$1.c$2"; median "$work/$1.c$2"; }
size() { stat -c %s "$1"; }
ratio() { awk "BEGIN{ printf \"%.3f\", ($1) / ($2) }"; }

reps=${REPS:-3}
printf '%-4s %9s %9s %9s %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s\n' pair new-B ours-B \
  /bsdiff /zstd /xdelta3 /hdiff apply-s /lzma_d /bspatch mem-MiB budget within gen-s gen/bsd mem/bsd
: > "$work/summary"
for p in ${PAIRS:-$(cd "$pairs" && ls p*_old.bin | sed 's/_old.bin//' | sort -V)}; do
  old=$pairs/${p}_old.bin new=$pairs/${p}_new.bin
  side "$reps" gen bsdiff "$patchgen" bsdiff "$old" "$new" "$work/ours.patch" -- \
    bsdiff "$old" "$new" "$work/ref.bsdiff"
  zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$work/ref.zst" 2>/dev/null
  xdelta3 -f -9 -S lzma -e -s "$old" "$new" "$work/ref.xd3"
  hdiff=-
  if [ -n "$hdiffz" ]; then
    "$hdiffz" -f -s -c-lzma-9 "$old" "$new" "$work/ref.hdiff" >/dev/null 2>&1 &&
      hdiff=$(ratio "$(python3 "$here/streams.py" stored "$work/ours.patch")" "$(size "$work/ref.hdiff")")
  fi

  "$work/bspatch_run" "$old" "$work/ours.patch" "$work/out" >/dev/null
  cmp -s "$work/out" "$new" || { echo "$p: wrong target"; exit 1; }
  python3 "$here/streams.py" lzma "$work/ours.patch" "$work/diff.lzma" "$work/extra.lzma"
  side "$reps" apply lzma_d "$work/bspatch_run" "$old" "$work/ours.patch" "$work/out" -- \
    sh -c "lzma_alone d '$work/diff.lzma' '$work/d.out' && lzma_alone d '$work/extra.lzma' '$work/e.out'"
  side "$reps" apply2 bspatch "$work/bspatch_run" "$old" "$work/ours.patch" "$work/out" -- \
    bspatch "$old" "$work/out2" "$work/ref.bsdiff"

  stored=$(python3 "$here/streams.py" stored "$work/ours.patch")
  dict=$(python3 "$here/streams.py" dict "$work/ours.patch")
  budget=$(( ($(size "$old") + $(size "$new") + 2 * dict + 4 * 1048576) / 1024 ))
  apply_kib=$(col apply 2 | cut -d. -f1)
  to_bsdiff=$(ratio "$stored" "$(size "$work/ref.bsdiff")")
  echo "$p $to_bsdiff $(size "$new") $(median "$work/apply.lzma_d.s") $(median "$work/gen.bsdiff.s") $(median "$work/gen.bsdiff.kib")" >> "$work/summary"
  printf '%-4s %9d %9d %9s %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s\n' "$p" "$(size "$new")" "$stored" \
    "$to_bsdiff" \
    "$(ratio "$stored" "$(size "$work/ref.zst")")" \
    "$(ratio "$stored" "$(size "$work/ref.xd3")")" "$hdiff" \
    "$(col apply 1)" "$(median "$work/apply.lzma_d.s")" "$(median "$work/apply2.bspatch.s")" \
    "$(ratio "$apply_kib" 1024)" "$(ratio "$budget" 1024)" \
    "$( [ "$apply_kib" -le "$budget" ] && echo yes || echo NO)" \
    "$(col gen 1)" "$(median "$work/gen.bsdiff.s")" "$(median "$work/gen.bsdiff.kib")"
done
# The whole set and the ten pairs of make-pairs.sh; time and memory on pairs of 4 MB and more.
awk '{ n++; l += log($2); if ($2 > w) { w = $2; wp = $1 }
       if ($1 ~ /^p([1-9]|10)$/) { n10++; l10 += log($2) }
       if ($3 >= 4000000) { if ($5 > gw) { gw = $5; gp = $1 } if ($6 > mw) { mw = $6; mp = $1 } } }
     END { printf "/bsdiff geomean %.3f over %d pairs", exp(l / n), n
           if (n10) printf ", %.3f over p1-p10", exp(l10 / n10)
           printf "; worst %s %.3f\n", wp, w
           if (gp != "") printf "pairs of 4 MB and more: worst gen/bsd %s %.3f, worst mem/bsd %s %.3f\n", gp, gw, mp, mw }' "$work/summary"
echo "/lzma_d median $(cut -d' ' -f4 "$work/summary" > "$work/ad" && median "$work/ad")"
echo "goals: /bsdiff <= 1.00 on every pair and <= 0.88 geomean, /lzma_d <= 1.1 median,"
echo "       gen/bsd and mem/bsd <= 1.0 on pairs of 4 MB and more, generation under 2 s on smaller pairs"
