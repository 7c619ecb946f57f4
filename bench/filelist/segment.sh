#!/usr/bin/env bash
# Segment-mode benchmark: for large changed files, the several-chunk in-place
# patch that fota_pkgbuild puts in a file list against a whole-file bsdiff 4.3,
# and the memory the simulated device's system pass takes to apply it against
# old file + patch + two segments + two LZMA dictionaries. Not part of ctest or CI.
#
#   bench/filelist/segment.sh [BUILD_DIR] [--real] [--real-dir DIR] [--budget BYTES]
#
# Files: the sample firmware's data/big.bin (grows) and data/shrink.bin, and a
# 9 MiB slice of BUILD_DIR/bin/fota_pkgbuild with edits like a rebuild's (words
# and runs changed, a run inserted, a run removed). --real adds, from the pair of
# BUILD_DIR/bin/debian_trees, libc.so.6, the largest changed file, and the old
# and new versions of the three largest changed files joined into one.
# Each file is the only one of a tree; the manifest's memory_budget is old +
# new - 1 bytes (the whole-file way just does not fit, so the builder takes the
# largest segment that does) unless --budget gives one. The pass runs under
# /usr/bin/time in a device root made like tests/e2e/fs_powercut_sweep.cpp makes its.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)


build=$top/build real=0 real_dir=$top/bench-pairs/debian-trees budget=
while [ $# -gt 0 ]; do
  case "$1" in
    --real) real=1; shift ;;
    --real-dir) real=1; real_dir=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
bin=$build/bin
devroot=$bin/devroot
for p in fota_pkgbuild fota_samplefw fota_ulo nvserviced; do
  [ -x "$bin/$p" ] || { echo "build $p first (scripts/build.sh)"; exit 1; }
done
command -v bsdiff >/dev/null && [ -x /usr/bin/time ] || { echo "run bench/filelist/setup.sh first"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fota-segment.XXXXXX")
trap 'rm -rf "$work"' EXIT
size() { stat -c %s "$1"; }
kib() { awk -v a="$1" 'BEGIN { printf "%.0f", a / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# ---------------------------------------------------------------- the files
mkdir -p "$work/files"
"$bin/fota_samplefw" "$work/fw" > /dev/null
for f in big shrink; do
  cp "$work/fw/old/userfs/data/$f.bin" "$work/files/$f.bin.old"
  cp "$work/fw/new/userfs/data/$f.bin" "$work/files/$f.bin.new"
done
rm -rf "$work/fw"

# A rebuild of a large program: 400 addresses (4 bytes) and 40 places of 64 bytes
# changed, 8 KiB inserted at a third (what follows moves on), 4 KiB removed at two thirds.
head -c $((9 << 20)) "$bin/fota_pkgbuild" > "$work/files/code-9m.old"
[ "$(size "$work/files/code-9m.old")" = $((9 << 20)) ] || { echo "fota_pkgbuild is under 9 MiB"; exit 1; }
perl -e '
  local $/; my $d = <STDIN>; srand(7);
  for (1 .. 400) { substr($d, int(rand(length($d) - 4)), 4) = pack "V", int rand 2**32 }
  for (1 .. 40) { my $at = int(rand(length($d) - 64)); substr($d, $at, 64) = join "", map { chr int rand 256 } 1 .. 64 }
  my $third = int(length($d) / 3);
  substr($d, $third, 0) = substr($d, 1000, 8192);
  substr($d, 2 * $third, 4096) = "";
  print $d' < "$work/files/code-9m.old" > "$work/files/code-9m.new"

if [ "$real" = 1 ]; then
  [ -x "$bin/debian_trees" ] || { echo "no $bin/debian_trees: the real files cannot be made (build debian_trees first)"; exit 1; }
  [ -f "$real_dir/new.tar" ] || "$bin/debian_trees" "$real_dir" > /dev/null
  mkdir -p "$work/real/old" "$work/real/new"
  tar -xf "$real_dir/old.tar" -C "$work/real/old"
  tar -xf "$real_dir/new.tar" -C "$work/real/new"
  # Regular files in both trees whose bytes differ, largest new first.
  (cd "$work/real/new" && find . -type f -printf '%s %P\n') | sort -rn | while read -r _ p; do
    [ -f "$work/real/old/$p" ] && [ ! -L "$work/real/old/$p" ] && ! cmp -s "$work/real/old/$p" "$work/real/new/$p" && echo "$p"
  done > "$work/real/changed" || true
  libc=$(grep -m1 '/libc\.so\.6$' "$work/real/changed" || true)
  [ -n "$libc" ] || { echo "no changed libc.so.6 in the real pair"; exit 1; }
  largest=$(head -n 1 "$work/real/changed")
  cp "$work/real/old/$libc" "$work/files/libc.so.6.old"; cp "$work/real/new/$libc" "$work/files/libc.so.6.new"
  b=$(basename "$largest")
  cp "$work/real/old/$largest" "$work/files/$b.old"; cp "$work/real/new/$largest" "$work/files/$b.new"
  head -n 3 "$work/real/changed" > "$work/real/three"
  while read -r p; do cat "$work/real/old/$p"; done < "$work/real/three" > "$work/files/real-joined.old"
  while read -r p; do cat "$work/real/new/$p"; done < "$work/real/three" > "$work/files/real-joined.new"
  echo "real-joined: $(paste -sd' ' "$work/real/three" | sed 's/ / + /g')" > "$work/notes"
  rm -rf "$work/real/old" "$work/real/new"
fi

# ---------------------------------------------------------------- one file
manifest() { # DIR BUDGET
  cat > "$1/manifest.json" <<EOF
{
  "src_version": "BENCH_OLD", "dst_version": "BENCH_NEW",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": "userfs", "kind": "fs", "size": "512M"}]},
  "recovery": [],
  "system": [{"name": "userfs", "type": "fs"}],
  "mounts": [{"name": "userfs", "mount_point": "/mnt/userfs", "mount_type": "jffs2"}],
  "partitions": [{"name": "userfs", "method": "file_list", "old": "old", "new": "new", "memory_budget": $2}]
}
EOF
}

# run_pass DIR: the system pass on a device holding DIR/old; peak KiB into DIR/peak, seconds into DIR/secs.
run_pass() {
  local d=$1 t0 t1
  "$devroot" create "$d/dev" --bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag \
    --file "$d/delta.package:/cache/kovo_fota/delta.package" --mtd updateflag:256K --mtd userfs:1M \
    --fs "userfs:$d/old" > /dev/null
  t0=$(date +%s%N)
  DEVROOT_WRAP="/usr/bin/time -f %M -o $d/time" "$devroot" run "$d/dev" -- /usr/bin/fota_ulo -u system \
    > "$d/console" 2>&1 || true
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", (b - a) / 1e9 }' > "$d/secs"
  tail -n 1 "$d/time" > "$d/peak"
  if [ "$(cat "$d/dev/cache/kovo_fota/update_status" 2>/dev/null)" != 2 ] ||
     ! "$top/simdevice/treecmp" --max 5 "$d/dev/.sim/fs/userfs" "$d/new" > "$d/treecmp" 2>&1; then
    echo "the pass on $(basename "$d") did not reach the new tree:"; cat "$d/treecmp"; tail -n 20 "$d/console"; exit 1
  fi
  rm -rf "${d:?}/dev"
}

# The installer's own peak: the same kind of pass with a 4 KiB file patched whole-file.
d=$work/baseline
mkdir -p "$d/old/data" "$d/new/data"
head -c 4096 "$work/files/code-9m.old" > "$d/old/data/file"
head -c 4096 "$work/files/code-9m.new" | tr '\000' '\001' > "$d/new/data/file"
manifest "$d" $((8 << 20))
"$bin/fota_pkgbuild" --quiet "$d/manifest.json" -o "$d/delta.package"
run_pass "$d"
baseline=$(cat "$d/peak")

for old in "$work"/files/*.old; do
  name=$(basename "$old" .old) new=${old%.old}.new d=$work/case-$name
  mkdir -p "$d/old/data" "$d/new/data"
  cp "$old" "$d/old/data/$name"; cp "$new" "$d/new/data/$name"
  o=$(size "$old") n=$(size "$new")
  manifest "$d" "${budget:-$((o + n - 1))}"
  "$bin/fota_pkgbuild" "$d/manifest.json" -o "$d/delta.package" > "$d/build.out"
  bsdiff "$old" "$new" "$d/whole.bsdiff"
  # The patch as the zip carries it, and its shape as the device reads it.
  read -r magic split chunks dict raw stored < <(python3 - "$d/delta.package" "data/$name" <<'EOF'
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
lines = [l.split(";") for l in z.read("filelist").decode().splitlines()]
m = [l for l in lines if l[0] == "M" and l[1] == sys.argv[2]]
if not m:
    print("whole 0 0 0 0", z.getinfo(sys.argv[2]).compress_size if sys.argv[2] in z.namelist() else 0)
    sys.exit()
info = z.getinfo(m[0][2]); p = z.read(info)
magic = p[:8].decode(errors="replace")
split = count = dict_max = 0
if magic == "IMGDIFF2":
    split, count = struct.unpack_from("<II", p, 8)
    pos = 16
    for _ in range(count):
        kind, = struct.unpack_from("<I", p, pos)
        if kind == 0:
            at, = struct.unpack_from("<I", p, pos + 20)
            dict_max = max(dict_max, struct.unpack_from("<I", p, at + 33)[0])
            pos += 28
        else:
            pos += 8 + struct.unpack_from("<I", p, pos + 4)[0]
elif magic == "BSDIFF40":
    dict_max = struct.unpack_from("<I", p, 33)[0]
print(magic, split, count, dict_max, len(p), info.compress_size)
EOF
  )
  if [ "$magic" != IMGDIFF2 ] || [ "$chunks" -lt 2 ]; then
    echo "$name: the builder did not take the in-place way ($magic; budget ${budget:-$((o + n - 1))})"
    grep 'changed files' "$d/build.out" || true
    rm -rf "$d"; continue
  fi
  run_pass "$d"
  bsd=$(size "$d/whole.bsdiff")
  formula=$(( o + raw + 2 * split + 2 * dict ))
  peak=$(cat "$d/peak")
  printf '%-15s %9d %9d | %5s %7d %6s | %9d %9d %9d %7s %7s | %8s %8s %8s %6s %6s\n' \
    "$name" "$o" "$n" "$(kib "$split")K" "$chunks" "$(kib "$dict")K" "$bsd" "$raw" "$stored" \
    "$(ratio "$raw" "$bsd")" "$(ratio "$stored" "$bsd")" "$(kib "${budget:-$((o + n - 1))}")" "$(kib "$formula")" \
    "$peak" "$(ratio "$peak" "$(kib "$formula")")" "$(cat "$d/secs")" >> "$work/table"
  printf '%s: zip/bsd %s (goal <= 1.15: %s); peak %s KiB, %s KiB over the installer alone, formula %s KiB\n' \
    "$name" "$(ratio "$stored" "$bsd")" \
    "$(awk -v a="$stored" -v b="$bsd" 'BEGIN { print (a <= 1.15 * b) ? "met" : "MISSED" }')" \
    "$peak" "$((peak - baseline))" "$(kib "$formula")" >> "$work/goals"
  rm -rf "$d"
done

echo "segment mode: in-place patch of one large file against a whole-file bsdiff 4.3; device pass memory"
printf '%-15s %9s %9s | %5s %7s %6s | %9s %9s %9s %7s %7s | %8s %8s %8s %6s %6s\n' \
  file old new split chunks dict bsdiff ours-raw ours-zip raw/bsd zip/bsd budget-K formula-K peak-K p/form pass-s
cat "$work/table" 2>/dev/null || true
echo "ours-raw: the patch; ours-zip: as the payload's zip stores it; dict: largest chunk dictionary;"
echo "formula: old + patch + 2 segments + 2 dictionaries; peak: max RSS of the installer's system pass"
echo "(the installer alone, patching a 4 KiB file: $baseline KiB)"
cat "$work/goals" 2>/dev/null || true
[ -f "$work/notes" ] && cat "$work/notes"
exit 0
