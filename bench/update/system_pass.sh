#!/usr/bin/env bash
# Benchmark: one system pass on a raw NAND partition (default 64 MiB) of the
# simulated device, against the same erase + write + two digest passes done
# directly on the image file; and the pass's peak memory against source +
# target + patch. Not a test: prints the measurements.
#
#   bench/update/system_pass.sh [BINDIR] [MIB]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$top/build/bin}" && pwd)
mib=${2:-64}
devroot=$top/simdevice/devroot
. "$top/simdevice/sample_device.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/fota_samplefw" "$work/fw" --one "$mib"
"$bin/fota_pkgbuild" --quiet "$work/fw/manifest.json" -o "$work/delta.package"
sample_layout "$work/fw"
"$devroot" create "$work/dev" --bin "$bin/fota_ulo" --fotaflag \
  --file "$work/delta.package:/cache/kovo_fota/delta.package" "${MTD_OPTS[@]}" --bin-dir "$bin" >/dev/null
# The baseline works on a copy of the same flash image, bad block included.
cp -a "$work/dev/dev/mtd1" "$work/direct.img"

ms() { echo $(( $(date +%s%N) / 1000000 )); }
t0=$(ms)
DEVROOT_WRAP="/usr/bin/time -f %M -o $work/rss" \
  "$devroot" run "$work/dev" -- /usr/bin/fota_ulo -u system > "$work/console" 2>&1 || true
t1=$(ms)
[ "$(cat "$work/dev/cache/kovo_fota/update_status")" = 2 ] || { tail -30 "$work/console"; echo "pass failed"; exit 1; }
sample_holds "$bin" "$work/dev" 1 "$work/fw/new/system.img" || { echo "partition differs"; exit 1; }
pass_ms=$((t1 - t0))
peak_kib=$(tail -n 1 "$work/rss")

t0=$(ms)
"$bin/flashimg" write "$work/direct.img" "$work/fw/new/system.img"
sha256sum "$work/fw/old/system.img" > /dev/null
head -c "$(stat -c %s "$work/fw/new/system.img")" <("$bin/flashimg" dump "$work/direct.img") | sha256sum > /dev/null
t1=$(ms)
direct_ms=$((t1 - t0))

src=$(stat -c %s "$work/fw/old/system.img"); dst=$(stat -c %s "$work/fw/new/system.img")
patch=$(stat -c %s "$work/delta.package")
printf 'system pass on a %d MiB raw NAND partition: %d ms; direct erase+write+2 digests: %d ms; ratio %s\n' \
  "$mib" "$pass_ms" "$direct_ms" "$(awk -v a="$pass_ms" -v b="$direct_ms" 'BEGIN { printf "%.2f", a / b }')"
printf 'peak memory %d KiB; source + target + patch %d KiB; ratio %s\n' "$peak_kib" \
  $(( (src + dst + patch) / 1024 )) "$(awk -v a="$peak_kib" -v b=$(( (src + dst + patch) / 1024 )) 'BEGIN { printf "%.2f", a / b }')"
