#!/bin/bash
# Builds the benchmark's update pairs from Debian packages at pinned versions:
#   p11 libxml2.so.2 (x86-64) and p12 libcurl.so.4 (armhf), two security updates each,
#   p13 libssl.so.3 (armhf), one point release,
#   p14 an armhf root tree before and after an upgrade of its packages, as tar, and
#   p15 the same two trees as squashfs (when mksquashfs is there),
#   p16 the armhf kernel's zImage of two ABI versions and p17 the kernel each carries
#   (the zImage's compressed payload, decompressed).
# Usage: make-update-pairs.sh [OUTDIR]   (default ./bench-pairs; .debs are kept in OUTDIR/src/debs)
# The archive moves on: a pinned version it no longer offers falls back to the lowest
# (old side) or highest (new side) version apt offers. The versions used go to
# OUTDIR/versions-updates. Needs bench/patch/setup.sh (the armhf architecture, squashfs-tools).
set -euo pipefail
OUT=$(mkdir -p "${1:-./bench-pairs}" && cd "${1:-./bench-pairs}" && pwd)
S=$OUT/src/updates
D=$OUT/src/debs
mkdir -p "$S" "$D"
: > "$S/versions.new"

# deb PKG[:ARCH] VERSION old|new: the .deb of that version, downloaded once; another
# version when the archive no longer has it.
deb() {
  local pkg=$1 want=$2 side=$3 arch v best="" f
  arch=$( [[ $pkg == *:* ]] && echo "${pkg#*:}" || dpkg --print-architecture )
  local name=${pkg%%:*}
  f=$(ls "$D/${name}_${want//:/%3a}_"{$arch,all}.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$f" ] && ! (cd "$D" && chmod 777 . && apt-get download -q "$pkg=$want" >/dev/null 2>&1); then
    for v in $(apt-cache madison "$pkg" | awk -F'|' '$3 !~ /Sources/ { gsub(/ /, "", $2); print $2 }'); do
      if [ -z "$best" ] || dpkg --compare-versions "$v" "$( [ "$side" = old ] && echo lt || echo gt )" "$best"; then
        best=$v
      fi
    done
    [ -n "$best" ] || { echo "make-update-pairs: apt offers no $pkg (apt-get update?)" >&2; return 1; }
    echo "make-update-pairs: $pkg $want is gone; taking $best" >&2
    want=$best
    f=$(ls "$D/${name}_${want//:/%3a}_"{$arch,all}.deb 2>/dev/null | head -n 1 || true)
    [ -n "$f" ] || (cd "$D" && apt-get download -q "$pkg=$want" >/dev/null 2>&1) ||
      { echo "make-update-pairs: cannot download $pkg=$want" >&2; return 1; }
  fi
  f=$(ls "$D/${name}_${want//:/%3a}_"{$arch,all}.deb 2>/dev/null | head -n 1)
  echo "$pkg $side $want" >> "$S/versions.new"
  echo "$f"
}
unpack() { mkdir -p "$2" && dpkg-deb --fsys-tarfile "$1" | tar -x --no-same-owner -C "$2"; }

# pair N PKG OLD-VERSION NEW-VERSION PATH-IN-PACKAGE
pair() {
  local n=$1 pkg=$2 path=$5
  rm -rf "$S/$n"
  unpack "$(deb "$pkg" "$3" old)" "$S/$n/old"
  unpack "$(deb "$pkg" "$4" new)" "$S/$n/new"
  cp -L "$S/$n/old/$path" "$OUT/${n}_old.bin"
  cp -L "$S/$n/new/$path" "$OUT/${n}_new.bin"
}
pair p11 libxml2 2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6 usr/lib/x86_64-linux-gnu/libxml2.so.2
pair p12 libcurl4:armhf 7.88.1-10+deb12u5 7.88.1-10+deb12u15 usr/lib/arm-linux-gnueabihf/libcurl.so.4
pair p13 libssl3:armhf 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/lib/arm-linux-gnueabihf/libssl.so.3

# A root tree of armhf packages before and after an upgrade of all of them.
tree_pkgs=(
  "libc6:armhf 2.36-9+deb12u14 2.36-9+deb12u15"
  "libssl3:armhf 3.0.20-1~deb12u2 3.0.22-1~deb12u2"
  "libcurl4:armhf 7.88.1-10+deb12u5 7.88.1-10+deb12u15"
  "libxml2:armhf 2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6"
  "zlib1g:armhf 1:1.2.13.dfsg-1 1:1.2.13.dfsg-1+deb12u1"
)
for side in old new; do
  rm -rf "$S/tree/$side"
  for line in "${tree_pkgs[@]}"; do
    read -r pkg v_old v_new <<< "$line"
    unpack "$(deb "$pkg" "$( [ $side = old ] && echo "$v_old" || echo "$v_new" )" $side)" "$S/tree/$side"
  done
  rm -rf "$S/tree/$side/usr/share/doc" "$S/tree/$side/usr/share/man" "$S/tree/$side/usr/share/lintian" \
         "$S/tree/$side/usr/lib/arm-linux-gnueabihf/gconv"
  tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner --format=gnu \
      -cf "$OUT/p14_$side.bin" -C "$S/tree/$side" .
  if command -v mksquashfs >/dev/null; then
    rm -f "$OUT/p15_$side.bin"
    mksquashfs "$S/tree/$side" "$OUT/p15_$side.bin" -all-root -mkfs-time 1700000000 -all-time 1700000000 \
      -comp xz -no-progress -quiet -processors 1 >/dev/null
  fi
done

# The kernel: a zImage of two ABI versions and the kernel image inside each. The
# archive drops an ABI's package altogether: then the two newest ABIs it has.
kernels=(linux-image-6.1.0-60-armmp:armhf=6.1.196-1 linux-image-6.1.0-61-armmp:armhf=6.1.197-1)
if ! (cd "$D" && ls linux-image-6.1.0-60-armmp_* linux-image-6.1.0-61-armmp_* >/dev/null 2>&1 ||
      apt-get download -q "${kernels[@]}" >/dev/null 2>&1); then
  mapfile -t kernels < <(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-armmp$' |
                         cut -d' ' -f1 | sort -V | tail -n 2 | sed 's/$/:armhf/')
  echo "make-update-pairs: pinned kernels gone; taking ${kernels[*]}" >&2
  (cd "$D" && apt-get download -q "${kernels[@]}" >/dev/null)
fi
for side in old new; do
  k=${kernels[$( [ $side = old ] && echo 0 || echo 1 )]}
  k=${k%%=*}; k=${k%%:*}
  f=$(ls "$D/${k}_"*_armhf.deb | sort -V | tail -n 1)
  echo "$k $side $(dpkg-deb -f "$f" Version)" >> "$S/versions.new"
  rm -rf "$S/kernel/$side"
  unpack "$f" "$S/kernel/$side"
  z=$(ls "$S/kernel/$side"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
  [ -n "$z" ] || { echo "make-update-pairs: no zImage in $f" >&2; exit 1; }
  cp "$z" "$OUT/p16_$side.bin"
  # The payload follows the decompressor: the first offset where a known stream decodes.
  python3 - "$z" "$OUT/p17_$side.bin" <<'EOF'
import lzma, sys, zlib
data = open(sys.argv[1], "rb").read()
for magic, make in ((b"\xfd7zXZ\x00", lambda: lzma.LZMADecompressor(lzma.FORMAT_XZ)),
                    (b"\x1f\x8b\x08", lambda: zlib.decompressobj(31)),
                    (b"\x5d\x00\x00", lambda: lzma.LZMADecompressor(lzma.FORMAT_ALONE))):
    at = data.find(magic)
    while at >= 0:
        try:
            out = make().decompress(data[at:])
            if len(out) > 1 << 20:
                open(sys.argv[2], "wb").write(out)
                sys.exit(0)
        except Exception:
            pass
        at = data.find(magic, at + 1)
sys.exit("no kernel payload found in " + sys.argv[1])
EOF
done

mv "$S/versions.new" "$OUT/versions-updates"
ls -l "$OUT"/p1[1-7]_*.bin
