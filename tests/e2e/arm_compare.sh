#!/usr/bin/env bash
# The device build against the host build: the same update, on two simulated
# devices made alike, one running the host's programs and one the ARM programs
# under the emulator. Whatever the programs write must be the same bytes on
# both: the verification result, the resume record and data backup left by a
# power cut in the middle of a partition write, the flash and the file-system
# tree at the end, the update status, the NV requests and replies on the queue
# (each side's own NV service records them), and every line of the installer's
# console and log apart from their time stamps.
#
#   arm_compare.sh HOSTBIN ARMBIN
set -euo pipefail
hostbin=$(cd "$1" && pwd)
armbin=$(cd "$2" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$hostbin/devroot
. "$top/simdevice/sample_device.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-armcmp.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

"$hostbin/fota_samplefw" "$work/fw" >/dev/null
"$hostbin/fota_pkgbuild" --quiet "$work/fw/manifest.json" -o "$work/delta.package"
sample_layout "$work/fw"
cpuap=
for i in "${!PART_NAMES[@]}"; do [ "${PART_NAMES[i]}" = cpuap ] && cpuap=$i; done
[ -n "$cpuap" ] || { echo "the sample firmware has no cpuap partition"; exit 1; }

# Only what the programs read from the machine may differ: time stamps, the
# build date, the clock, and the memory and free space of the host (free's
# table, the /cache file system's statfs); and the shell's note of the kill.
normal() {
  sed -E -e 's/^( *)\[[0-9]+:[0-9]+\]/\1/' -e '/build date:|current time:/d' \
    -e '/^devroot: line [0-9]+: +[0-9]+ Killed/d' \
    -e '/^ *(total +used|Mem:|-\/\+ buffers|Swap:)/d' -e '/free block:|free space/d' "$1"
}

side() { # NAME DEVICE-BIN-DIR (empty: the host's own programs)
  local dev=$work/$1 out=$work/$1.out step=0 target
  mkdir -p "$out"
  DEVROOT_DEVICE_BIN=$2 "$devroot" create "$dev" --bin "$hostbin/fota_ulo" \
    --bin "$hostbin/nvserviced:/sbin/nvserviced" --fotaflag \
    --nv "cfg:cr_inner_version=ROUTER_V1.0.0" --nv "cfg:fota_update_space_threshold=1024" \
    --file "$work/delta.package:/cache/kovo_fota/delta.package" "${MTD_OPTS[@]}" >/dev/null
  run() {
    step=$((step + 1))
    set +e
    DEVROOT_NV_RECORD=/var/log/nvqueue "$devroot" run "$dev" -- /usr/bin/fota_ulo "$@" \
      > "$out/console.$step" 2>&1
    echo "$* -> $?" >> "$out/steps"
    set -e
    normal "$out/console.$step" > "$out/console.$step.n"; rm "$out/console.$step"
  }
  run -u verify
  cp "$dev/tmp/check_fota_package" "$out/check_fota_package"
  run -u recovery
  # A power cut at the 12th flash operation on cpuap: in the middle of its write.
  "$hostbin/flashimg" powercut "$dev/dev/mtd$cpuap" 12 >/dev/null
  run -u system
  cp -a "$dev/cache/kovo_fota/upgrade_temp" "$out/after-cut"
  for _ in 1 2 3 4; do
    target=$(sample_boot_target "$dev")
    [ "$target" = recovery ] || break
    run -u system
  done
  echo "boot flag asks for $target" >> "$out/steps"
  cp "$dev/cache/kovo_fota/update_status" "$out/update_status"
  for i in "${!PART_NAMES[@]}"; do
    case "${PART_KINDS[i]}" in
      fs) ;;
      kftl) cp "$dev/dev/kftl$i" "$out/kftl$i" ;;
      *) "$hostbin/flashimg" dump "$dev/dev/mtd$i" > "$out/mtd$i" ;;
    esac
  done
  normal "$dev/cache/kovo_fota/ulo.log" > "$out/ulo.log.n"
  # The NV queue as the device's 32-bit records (requests 2324 bytes, replies
  # 1036), thread ids blanked: they are the kernel's.
  perl -e 'local $/; $_ = <STDIN>; my $n = 0;
    while (length) {
      my $m;
      if (unpack("V", $_) == 6) { $m = substr($_, 0, 2324, ""); substr($m, 4, 4) = "\0" x 4 }
      else { $m = substr($_, 0, 1036, ""); substr($m, 0, 4) = "\0" x 4 }
      print $m; $n++;
    }
    print STDERR "$n\n";' < "$dev/var/log/nvqueue" > "$out/nvqueue" 2> "$work/$1.nvcount"
}

side host ""
side arm "$armbin"

fail=0
grep -q 'system -> 137' "$work/host.out/steps" ||
  { echo "the power cut did not stop the host's pass"; fail=1; }
# The first request reads "fota_update_space_threshold" from "cfg": fields at their offsets.
[ "$(dd if="$work/host.out/nvqueue" bs=1 skip=20 count=4 2>/dev/null | od -An -c | tr -d ' ')" = 'cfg\0' ] &&
  [ "$(dd if="$work/host.out/nvqueue" bs=1 skip=276 count=27 2>/dev/null)" = fota_update_space_threshold ] ||
  { echo "the NV queue record does not hold the space threshold read"; fail=1; }
if ! diff -r "$work/host.out" "$work/arm.out" > "$work/diff"; then
  echo "the ARM build wrote other bytes than the host build:"; head -n 40 "$work/diff"; fail=1
fi
for name in "${FS_NAMES[@]}"; do
  "$top/simdevice/treecmp" --max 10 "$work/host/.sim/fs/$name" "$work/arm/.sim/fs/$name" ||
    { echo "file system $name differs"; fail=1; }
done
echo "steps (both builds):"; sed 's/^/  /' "$work/host.out/steps"
echo "compared: $(find "$work/host.out" -type f | wc -l) files, $(find "$work/host.out" -type f -exec cat {} + | wc -c) bytes, $(cat "$work/host.nvcount") NV queue messages"
[ "$fail" = 0 ] && echo "the ARM build and the host build agree"
exit "$fail"
