# Shell helpers for a simulated device holding the sample firmware of
# fota_samplefw (sourced by scripts/demo.sh and other shell scripts).

# sample_layout FWDIR: sets MTD_OPTS (devroot create options of the device
# holding the old firmware: --layout FWDIR/layout.json, which also installs
# fota_ulo and nvserviced where no --bin of the caller does), PART_NAMES and
# PART_KINDS ("mtd", "kftl", "mtdblock" or "fs") by flash index, and FS_NAMES
# and FS_MOUNTS (mount points) of the file-system partitions.
sample_layout() {
  local fw=$1 name kind mount
  MTD_OPTS=(--layout "$fw/layout.json"); PART_NAMES=(); PART_KINDS=(); FS_NAMES=(); FS_MOUNTS=()
  [ -f "$fw/layout.json" ] || { echo "sample_layout: no $fw/layout.json" >&2; return 1; }
  # devroot puts the boot flag partition first when the layout has none.
  if ! jq -e 'any(.partitions[]; .name == "updateflag")' "$fw/layout.json" >/dev/null; then
    PART_NAMES+=(updateflag); PART_KINDS+=(mtd)
  fi
  while IFS=$'\t' read -r name kind mount; do
    PART_NAMES+=("$name"); PART_KINDS+=("$kind")
    if [ "$kind" = fs ]; then FS_NAMES+=("$name"); FS_MOUNTS+=("$mount"); fi
  done < <(jq -r '.partitions[] | [.name, .kind, .mount_point // ""] | @tsv' "$fw/layout.json")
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
