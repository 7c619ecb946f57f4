# Shell helpers for a simulated device holding the sample firmware of
# fota_samplefw (sourced by scripts/demo.sh and tests/e2e/powercut.sh).

# sample_layout FWDIR: sets MTD_OPTS (devroot options of the device holding the
# old firmware: --mtd in index order, then --fs with the old tree of each
# file-system partition), PART_NAMES and PART_KINDS ("mtd", "kftl", or "fs" for
# a file-system partition, whose flash holds no image) from FWDIR/layout,
# FWDIR/fs and FWDIR/manifest.json, and FS_NAMES and FS_MOUNTS (mount points).
sample_layout() {
  local fw=$1 name size options image opt extra index=0 mount type
  MTD_OPTS=(); PART_NAMES=(); PART_KINDS=(); FS_NAMES=(); FS_MOUNTS=()
  if [ -f "$fw/fs" ]; then
    while read -r name mount type; do
      FS_NAMES+=("$name"); FS_MOUNTS+=("$mount")
    done < "$fw/fs"
  fi
  while read -r name size options image; do
    opt="$name:$size"; extra=()
    [ "$options" != - ] && extra+=("$options")
    [ "$image" != - ] && extra+=("image=$image")
    [ ${#extra[@]} -gt 0 ] && opt="$opt:$(IFS=,; echo "${extra[*]}")"
    MTD_OPTS+=(--mtd "$opt")
    PART_NAMES[index]=$name
    if [[ " ${FS_NAMES[*]} " == *" $name "* ]]; then
      PART_KINDS[index]=fs
    elif grep -q "\"name\": \"$name\".*\"kftl\"" "$fw/manifest.json"; then
      PART_KINDS[index]=kftl
    else
      PART_KINDS[index]=mtd
    fi
    index=$((index + 1))
  done < "$fw/layout"
  for name in "${FS_NAMES[@]}"; do MTD_OPTS+=(--fs "$name:$fw/old/$name"); done
}

# sample_fs_holds DEVICE NAME TREE [MAX]: the file system's tree on the device
# is TREE (content, modes, link targets, entries; not owners); otherwise prints
# the first MAX differences (default 10) and the count.
sample_fs_holds() {
  "$(dirname "${BASH_SOURCE[0]}")/treecmp" --max "${4:-10}" "$1/.sim/fs/$2" "$3"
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

# sample_work_left DEVICE: what the work folder holds beyond a finished pass's
# record, one name a line. A cut after the boot flag has turned, before the
# folder is removed, may leave that record (the next update clears it); any
# other file left is a fault.
sample_work_left() {
  local d=$1/cache/kovo_fota/upgrade_temp
  [ -d "$d" ] || return 0
  ls -A "$d" | grep -vxE 'ulo_fota_private_info(_bak)?' || true
}
