#!/usr/bin/env bash
# File-list benchmark: the payload that fota_pkgbuild makes for a file-system
# partition (method file_list) against bsdiff 4.3 and zstd --patch-from of the
# two trees' tar files and against the new tree's tar.xz; the builder's time and
# peak memory against bsdiff's. Ratios measured side by side in one run, times
# and memory the medians of REPS runs (default 3). Not part of ctest or CI.
#
#   bench/filelist/setup.sh                    once: bsdiff, zstd, xz, time
#   bench/filelist/run.sh [BUILD_DIR [OLD NEW]] [--real] [--real-dir DIR] [--no-sample] [--budget BYTES]
#
# BUILD_DIR defaults to ./build (fota_pkgbuild, fota_samplefw). OLD and NEW are
# folders or tar archives; without them the pair is the sample firmware's
# file-system trees. --real adds the pair of BUILD_DIR/bin/debian_trees (Debian
# packages at two versions), made in --real-dir (default ./bench-pairs/debian-trees,
# downloads kept there). --no-sample leaves the default pair out. --budget sets
# the partition's memory_budget (default: none, the builder's 8 MiB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

positional=() real=0 real_dir=$top/bench-pairs/debian-trees sample=1 budget=
while [ $# -gt 0 ]; do
  case "$1" in
    --real) real=1; shift ;;
    --real-dir) real=1; real_dir=$2; shift 2 ;;
    --no-sample) sample=0; shift ;;
    --budget) budget=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) positional+=("$1"); shift ;;
  esac
done
case ${#positional[@]} in
  0|1|3) ;;
  *) echo "usage: run.sh [BUILD_DIR [OLD NEW]] [--real] [--real-dir DIR] [--no-sample] [--budget BYTES]" >&2; exit 2 ;;
esac
build=$(cd "${positional[0]:-$top/build}" && pwd)
for tool in bsdiff zstd xz tar python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run bench/filelist/setup.sh"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: run bench/filelist/setup.sh"; exit 1; }
[ -x "$build/bin/fota_pkgbuild" ] || { echo "build fota_pkgbuild first (scripts/build.sh)"; exit 1; }
reps=${REPS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/fota-filelist.XXXXXX")
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME CMD...: median seconds and peak KiB of $reps runs into $work/NAME.{s,kib}.
measure() {
  local name=$1 t0 t1; shift
  : > "$work/$name.all"
  for _ in $(seq "$reps"); do
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/$name.one" "$@" > "$work/$name.out" 2> "$work/$name.err" ||
      { cat "$work/$name.err" >&2; echo "$name failed" >&2; exit 1; }
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000000 )) $(tail -n 1 "$work/$name.one")" >> "$work/$name.all"
  done
  cut -d' ' -f1 "$work/$name.all" | median | awk '{ printf "%.2f\n", $1 / 1000 }' > "$work/$name.s"
  cut -d' ' -f2 "$work/$name.all" | median > "$work/$name.kib"
}

# retar TREE OUT: the tree as a deterministic tar (names sorted, numeric owners, time 0).
retar() {
  local src=$1 out=$2 dir
  if [ -d "$src" ]; then
    dir=$src
  else
    dir=$work/unpacked
    rm -rf "$dir"; mkdir -p "$dir"
    tar -x -p --same-owner --numeric-owner -f "$src" -C "$dir"
  fi
  tar -c --format=gnu --sort=name --numeric-owner --mtime=@0 -C "$dir" -f "$out" .
  [ "$dir" = "$src" ] || rm -rf "$dir"
}

header() {
  printf '%-7s %10s %10s | %9s %9s %7s | %9s %7s | %9s %7s | %8s %8s %6s | %8s %8s %6s\n' \
    pair old.tar new.tar ours bsdiff /bsdiff zstd /zstd tar.xz /xz build-s bsdiff-s t/bsd build-MiB bsd-MiB m/bsd
}

# one_pair NAME OLD NEW
one_pair() {
  local name=$1 old=$2 new=$3 d=$work/$1
  mkdir -p "$d"
  old=$(cd "$(dirname "$old")" && pwd)/$(basename "$old")
  new=$(cd "$(dirname "$new")" && pwd)/$(basename "$new")
  retar "$old" "$d/old.tar"
  retar "$new" "$d/new.tar"
  local extra=
  [ -z "$budget" ] || extra=", \"memory_budget\": $budget"
  cat > "$d/manifest.json" <<EOF
{
  "src_version": "BENCH_OLD", "dst_version": "BENCH_NEW",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": "userfs", "kind": "fs", "size": "512M"}]},
  "recovery": [],
  "system": [{"name": "userfs", "type": "fs"}],
  "mounts": [{"name": "userfs", "mount_point": "/mnt/userfs", "mount_type": "jffs2"}],
  "partitions": [{"name": "userfs", "method": "file_list", "old": "$old", "new": "$new"$extra}]
}
EOF
  measure build "$build/bin/fota_pkgbuild" "$d/manifest.json" -o "$d/delta.package"
  cp "$work/build.out" "$d/build.out"
  measure bsdiff bsdiff "$d/old.tar" "$d/new.tar" "$d/tar.bsdiff"
  zstd -q -f -19 --long=27 --patch-from="$d/old.tar" "$d/new.tar" -o "$d/tar.zst" 2> "$d/zstd.err" ||
    { cat "$d/zstd.err"; exit 1; }
  xz -9e -T1 -c "$d/new.tar" > "$d/new.tar.xz"

  local ours bsd zst txz
  ours=$(awk '$1 == "userfs" && $2 == "file_list" { print $5 }' "$d/build.out")
  bsd=$(size "$d/tar.bsdiff") zst=$(size "$d/tar.zst") txz=$(size "$d/new.tar.xz")
  printf '%-7s %10d %10d | %9d %9d %7s | %9d %7s | %9d %7s | %8s %8s %6s | %8s %8s %6s\n' \
    "$name" "$(size "$d/old.tar")" "$(size "$d/new.tar")" "$ours" "$bsd" "$(ratio "$ours" "$bsd")" \
    "$zst" "$(ratio "$ours" "$zst")" "$txz" "$(ratio "$ours" "$txz")" \
    "$(cat "$work/build.s")" "$(cat "$work/bsdiff.s")" "$(ratio "$(cat "$work/build.s")" "$(cat "$work/bsdiff.s")")" \
    "$(ratio "$(cat "$work/build.kib")" 1024)" "$(ratio "$(cat "$work/bsdiff.kib")" 1024)" \
    "$(ratio "$(cat "$work/build.kib")" "$(cat "$work/bsdiff.kib")")" >> "$work/table"
  printf '%s: payload / bsdiff of tars %s, goal <= 1.1: %s\n' "$name" "$(ratio "$ours" "$bsd")" \
    "$(awk -v a="$ours" -v b="$bsd" 'BEGIN { print (a <= 1.1 * b) ? "met" : "MISSED" }')" >> "$work/goals"
  {
    echo "== $name: $(grep -m1 'lines:' "$d/build.out" | sed 's/^ *//')"
    python3 "$here/breakdown.py" "$d/delta.package" "$old" "$new"
  } >> "$work/breakdowns"
  rm -rf "$d"
}

pairs=0
if [ ${#positional[@]} = 3 ]; then
  one_pair given "${positional[1]}" "${positional[2]}"; pairs=$((pairs + 1))
elif [ "$sample" = 1 ]; then
  [ -x "$build/bin/fota_samplefw" ] || { echo "build fota_samplefw first (scripts/build.sh)"; exit 1; }
  "$build/bin/fota_samplefw" "$work/fw" > /dev/null
  one_pair sample "$work/fw/old/userfs" "$work/fw/new/userfs"; pairs=$((pairs + 1))
  rm -rf "$work/fw"
fi
if [ "$real" = 1 ]; then
  maker=$build/bin/debian_trees
  [ -x "$maker" ] || { echo "no $maker: the real pair cannot be made (build debian_trees first)"; exit 1; }
  "$maker" "$real_dir" > "$work/debian_trees.out"
  one_pair real "$real_dir/old.tar" "$real_dir/new.tar"; pairs=$((pairs + 1))
  sed 's/^/  /' "$real_dir/versions" > "$work/versions"
elif [ -x "$build/bin/debian_trees" ]; then
  echo "(the real pair of debian_trees runs with --real)"
fi
[ "$pairs" -gt 0 ] || { echo "no pair to run"; exit 2; }

echo "file-list payload against the trees' tars; times and memory: medians of $reps runs${budget:+; memory_budget $budget}"
header
cat "$work/table"
echo "ours: partition payload of fota_pkgbuild (zip of the file list, whole files and patches);"
echo "bsdiff: bsdiff 4.3 old.tar new.tar; zstd: -19 --long=27 --patch-from=old.tar; tar.xz: xz -9e of new.tar"
cat "$work/goals"
echo
cat "$work/breakdowns"
if [ -f "$work/versions" ]; then echo; echo "real pair (package old new):"; cat "$work/versions"; fi
