#!/usr/bin/env bash
# Benchmark: one system pass on a raw NAND partition of the simulated device,
# against the same erase + write + two digest passes done directly on the
# image file (digests with the device's own tool, as the pass takes them); and
# the pass's peak memory against source + target + patch. Prints the pass by
# stage from its log. Not a test: prints the measurements.
#
#   bench/update/system_pass.sh [BINDIR] [MIB ...] [--bad | --no-bad]
#
# Default: 64 and 256 MiB, each with one bad block and without.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$top/build/bin
sizes=(); modes=(bad clean)
for a in "$@"; do
  case $a in
    --bad) modes=(bad) ;;
    --no-bad) modes=(clean) ;;
    [0-9]*) sizes+=("$a") ;;
    *) bin=$a ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256)
bin=$(cd "$bin" && pwd)
devroot=$bin/devroot
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
ms() { echo $(( $(date +%s%N) / 1000000 )); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

one_pass() {  # MIB MODE
  local mib=$1 mode=$2 w=$work/$1-$2
  mkdir -p "$w"
  "$bin/fota_samplefw" "$w/fw" --one "$mib" >/dev/null
  if [ "$mode" = clean ]; then
    jq 'del(.partitions[].bad)' "$w/fw/layout.json" > "$w/layout" && mv "$w/layout" "$w/fw/layout.json"
  fi
  "$bin/fota_pkgbuild" --quiet "$w/fw/manifest.json" -o "$w/delta.package"
  "$devroot" create "$w/dev" --bin "$bin/fota_ulo" --fotaflag \
    --file "$w/delta.package:/cache/kovo_fota/delta.package" --layout "$w/fw/layout.json" --bin-dir "$bin" >/dev/null
  # The baseline works on a copy of the same flash image, bad block included,
  # and digests with the device's tool.
  cp -a "$w/dev/dev/mtd1" "$w/direct.img"
  local tool=$w/dev/bin/busybox

  local t0 t1
  t0=$(ms)
  DEVROOT_WRAP="/usr/bin/time -f %M -o $w/rss" \
    "$devroot" run "$w/dev" -- /usr/bin/fota_ulo -u system > "$w/console" 2>&1 || true
  t1=$(ms)
  [ "$(cat "$w/dev/cache/kovo_fota/update_status")" = 2 ] || { tail -30 "$w/console"; echo "pass failed"; exit 1; }
  cmp -s -n "$(stat -c %s "$w/fw/new/system.img")" <("$bin/flashimg" dump "$w/dev/dev/mtd1") "$w/fw/new/system.img" ||
    { echo "partition differs"; exit 1; }
  local pass_ms=$((t1 - t0)) peak_kib
  peak_kib=$(tail -n 1 "$w/rss")

  t0=$(ms)
  "$bin/flashimg" write "$w/direct.img" "$w/fw/new/system.img"
  "$tool" sha256sum "$w/fw/old/system.img" > /dev/null
  head -c "$(stat -c %s "$w/fw/new/system.img")" <("$bin/flashimg" dump "$w/direct.img") | "$tool" sha256sum > /dev/null
  t1=$(ms)
  local direct_ms=$((t1 - t0))

  local src dst patch sum_kib
  src=$(stat -c %s "$w/fw/old/system.img"); dst=$(stat -c %s "$w/fw/new/system.img")
  patch=$(stat -c %s "$w/delta.package"); sum_kib=$(( (src + dst + patch) / 1024 ))
  local label="$mib MiB raw NAND, $([ "$mode" = bad ] && echo "one bad block" || echo "no bad block")"
  printf '%s: system pass %d ms; direct erase+write+2 digests %d ms; ratio %s\n' \
    "$label" "$pass_ms" "$direct_ms" "$(ratio "$pass_ms" "$direct_ms")"
  printf '%s: peak memory %d KiB; source + target + patch %d KiB; ratio %s\n' \
    "$label" "$peak_kib" "$sum_kib" "$(ratio "$peak_kib" "$sum_kib")"
  python3 "$top/bench/update/stages.py" "$w/console"
  [ -n "${KEEP:-}" ] || rm -rf "$w"
}

for mib in "${sizes[@]}"; do
  for mode in "${modes[@]}"; do one_pass "$mib" "$mode"; done
done
