#!/usr/bin/env bash
# Benchmark: what the package signature adds to `fota_ulo -u verify`. The same
# signed package (one overwrite partition of MIB MiB of random data) is
# verified on a simulated device holding the public key and on one without
# keys, RUNS times each, alternating; prints the median time of the installer
# process on each and their ratio, and its peak memory on both for a package
# of MIB and of 4 x MIB MiB (the signature pass streams the package: what it
# adds must not grow with it). Not a test: prints the measurements.
#
#   bench/signature/verify.sh [BINDIR] [MIB] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$top/build/bin}" && pwd)
mib=${2:-32}
runs=${3:-7}
devroot=$bin/devroot
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/fota_pkgbuild" keygen "$work/vendor" > /dev/null

# package MIB OUT: a signed package holding an image of MIB MiB.
package() {
  local d=$work/p$1
  mkdir -p "$d"
  head -c $(($1 << 20)) /dev/urandom > "$d/appfs.img"
  cat > "$d/manifest.json" <<JSON
{"src_version": "V1", "dst_version": "V2", "delta_version": 3, "hash": "sha256",
 "recovery": [], "system": ["appfs"],
 "partitions": [{"name": "appfs", "method": "overwrite", "device": "mtd", "new": "appfs.img", "zipped": false}]}
JSON
  "$bin/fota_pkgbuild" --quiet "$d/manifest.json" -o "$2" --sign "$work/vendor.key"
}

# device DIR PACKAGE MIB [KEY]
device() {
  local extra=()
  [ -n "${4:-}" ] && extra=(--file "$4:/etc_ro/fota_keys/vendor.pub")
  "$devroot" create "$1" --bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag \
    --nv cfg:cr_inner_version=V1 --file "$2:/cache/kovo_fota/delta.package" \
    --mtd updateflag:512K --mtd "appfs:$(( $3 + 8 ))M" "${extra[@]}" > /dev/null
}

# verify DIR: "seconds peak-KiB" of the installer process.
verify() {
  DEVROOT_WRAP="/usr/bin/time -f %e_%M -o $work/time" \
    "$devroot" run "$1" -- /usr/bin/fota_ulo -u verify > "$work/console" 2>&1 ||
    { tail -n 20 "$work/console"; echo "verification failed on $1" >&2; exit 1; }
  tail -n 1 "$work/time" | tr _ ' '
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

package "$mib" "$work/small.package"
device "$work/keyed" "$work/small.package" "$mib" "$work/vendor.pub"
device "$work/plain" "$work/small.package" "$mib"
grep -q "package signature good" <("$devroot" run "$work/keyed" -- /usr/bin/fota_ulo -u verify 2>&1) ||
  { echo "the keyed device does not check the signature" >&2; exit 1; }
: > "$work/keyed.t"; : > "$work/plain.t"
for ((i = 0; i < runs; i++)); do
  verify "$work/keyed" >> "$work/keyed.t"
  verify "$work/plain" >> "$work/plain.t"
done
keyed=$(cut -d' ' -f1 "$work/keyed.t" | median)
plain=$(cut -d' ' -f1 "$work/plain.t" | median)
peak_small=$(cut -d' ' -f2 "$work/keyed.t" | median)
plain_small=$(cut -d' ' -f2 "$work/plain.t" | median)

package $((mib * 4)) "$work/large.package"
device "$work/large" "$work/large.package" $((mib * 4)) "$work/vendor.pub"
device "$work/large-plain" "$work/large.package" $((mib * 4))
peak_large=$(verify "$work/large" | cut -d' ' -f2)
plain_large=$(verify "$work/large-plain" | cut -d' ' -f2)

printf 'verify of a %d MiB signed package (median of %d): with the key %s s, without keys %s s; ratio %s\n' \
  "$mib" "$runs" "$keyed" "$plain" "$(awk -v a="$keyed" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')"
printf 'peak memory with the key / without: %d / %d KiB for %d MiB, %d / %d KiB for %d MiB\n' \
  "$peak_small" "$plain_small" "$mib" "$peak_large" "$plain_large" $((mib * 4))
