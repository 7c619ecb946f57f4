# Shell helpers for a simulated device holding the sample firmware of
# fota_samplefw (sourced by scripts/demo.sh and tests/e2e/powercut.sh).

# sample_layout FWDIR: sets MTD_OPTS (devroot --mtd options, in index order),
# PART_NAMES and PART_KINDS ("mtd" or "kftl") from FWDIR/layout and FWDIR/manifest.json.
sample_layout() {
  local fw=$1 name size options image opt extra index=0
  MTD_OPTS=(); PART_NAMES=(); PART_KINDS=()
  while read -r name size options image; do
    opt="$name:$size"; extra=()
    [ "$options" != - ] && extra+=("$options")
    [ "$image" != - ] && extra+=("image=$image")
    [ ${#extra[@]} -gt 0 ] && opt="$opt:$(IFS=,; echo "${extra[*]}")"
    MTD_OPTS+=(--mtd "$opt")
    PART_NAMES[index]=$name
    if grep -q "\"name\": \"$name\".*\"kftl\"" "$fw/manifest.json"; then PART_KINDS[index]=kftl; else PART_KINDS[index]=mtd; fi
    index=$((index + 1))
  done < "$fw/layout"
}

# sample_holds BINDIR DEVICE INDEX IMAGE: the partition's content starts with IMAGE.
sample_holds() {
  local bin=$1 dev=$2 i=$3 image=$4 len
  len=$(stat -c %s "$image")
  if [ "${PART_KINDS[i]}" = kftl ]; then
    cmp -s -n "$len" "$dev/dev/kftl$i" "$image"
  else
    # Not a pipe: cmp stops reading early, and pipefail would count that against the dump.
    cmp -s -n "$len" <("$bin/flashimg" dump "$dev/dev/mtd$i") "$image"
  fi
}

# sample_boot_target DEVICE: "recovery" or "main", as the boot flag asks.
sample_boot_target() {
  if [ "$(head -c 13 "$1/dev/mtd0")" = FOTA-RECOVERY ]; then echo recovery; else echo main; fi
}
