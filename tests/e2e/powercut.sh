#!/usr/bin/env bash
# Power-cut sweep of the system pass: for every erase and program the pass makes
# on each raw NAND partition, a fresh simulated device loses power exactly there
# (the operation left half done, the installer killed), then the pass is run
# again until it ends, as the device would after its reboot. Every cut point
# must end with every partition equal to the new firmware, status 2
# (system_success) and the boot flag asking for the main system. Every fifth
# point takes a second cut during the first rerun. Then the same for cuts at
# mutating system calls of the installer (strace kills it on entering the call),
# spread evenly over all of them.
#
#   powercut.sh BINDIR [--every K] [--syscalls M]
#     --every K      only every K-th flash operation (default 1: all)
#     --syscalls M   M cut points over the mutating system calls (default 200)
set -euo pipefail
bin=$(cd "$1" && pwd); shift
every=1 syscall_points=200
while [ $# -gt 0 ]; do
  case "$1" in
    --every) every=$2; shift 2 ;;
    --syscalls) syscall_points=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$bin/devroot
. "$top/simdevice/sample_device.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-powercut.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Sample firmware without its file system (it has a sweep of its own), every
# image-diff partition in the system pass.
"$bin/fota_samplefw" "$work/fw" --no-fs
sed -i -e 's/"recovery": \["recovery-kernel"\]/"recovery": []/' \
       -e 's/"system": \[/"system": ["recovery-kernel", /' "$work/fw/manifest.json"
"$bin/fota_pkgbuild" --quiet "$work/fw/manifest.json" -o "$work/delta.package"

opts=(--bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag
      --file "$work/delta.package:/cache/kovo_fota/delta.package")
sample_layout "$work/fw"
"$devroot" create "$work/template" "${opts[@]}" "${MTD_OPTS[@]}" >/dev/null
# The boot flag as the recovery pass leaves it: the system pass runs from recovery.
"$devroot" run "$work/template" -- /usr/bin/fota_ulo -b 0 > "$work/flag.log" 2>&1
[ "$(sample_boot_target "$work/template")" = recovery ] || { echo "cannot set the boot flag"; cat "$work/flag.log"; exit 1; }

pass() { "$devroot" run "$1" -- /usr/bin/fota_ulo -u system > "$1.console.$2" 2>&1; }

# After the cut: the device reboots into recovery, and so runs the pass again,
# for as long as the boot flag asks for it; then check.
finish_and_check() { # DEVICE LABEL
  local dev=$1 run why
  for run in 2 3 4 5; do
    [ "$(sample_boot_target "$dev")" = recovery ] || break
    pass "$dev" "$run" || true
  done
  if why=$(reached "$dev"); then
    good=$((good + 1))
  else
    echo "cut $2: $why (console: $(ls "$dev".console.* | tr '\n' ' '))"
    tail -n 20 "$(ls "$dev".console.* | tail -n 1)"
  fi
}

reached() { # DEVICE: the device is where a successful system pass leaves it
  local dev=$1 i new
  [ "$(cat "$dev/cache/kovo_fota/update_status" 2>/dev/null)" = 2 ] || { echo "status not 2"; return 1; }
  local left; left=$(sample_work_left "$dev")
  [ -z "$left" ] || { echo "work folder left: $(echo $left)"; return 1; }
  [ "$(sample_boot_target "$dev")" = main ] || { echo "boot flag not main"; return 1; }
  for i in "${!PART_NAMES[@]}"; do
    new=$work/fw/new/${PART_NAMES[i]}.img
    [ -f "$new" ] || continue
    sample_holds "$bin" "$dev" "$i" "$new" || { echo "${PART_NAMES[i]} differs"; return 1; }
  done
}

# How many mutating flash operations the pass makes on each partition.
cp -a "$work/template" "$work/count"
for i in "${!PART_NAMES[@]}"; do "$bin/flashimg" powercut "$work/count/dev/mtd$i" 1000000 >/dev/null; done
pass "$work/count" 0 || true
reached "$work/count" >/dev/null || { echo "the pass without power cuts does not reach the target"; exit 1; }
declare -a ops
for i in "${!PART_NAMES[@]}"; do
  left=$(getfattr --only-values -n user.nand.powercut "$work/count/dev/mtd$i" 2>/dev/null || echo 1000000)
  ops[i]=$((1000000 - left))
  echo "${PART_NAMES[i]}: ${ops[i]} flash operations"
done

tried=0; good=0; point=0
for i in "${!PART_NAMES[@]}"; do
  for ((n = 1; n <= ops[i]; n++)); do
    point=$((point + 1))
    (( (point - 1) % every == 0 )) || continue
    dev=$work/case
    rm -rf "$dev" "$dev".console.*
    cp -a "$work/template" "$dev"
    "$bin/flashimg" powercut "$dev/dev/mtd$i" "$n" >/dev/null
    pass "$dev" 1 || true
    if getfattr -n user.nand.powercut "$dev/dev/mtd$i" >/dev/null 2>&1; then
      echo "cut ${PART_NAMES[i]}#$n: not reached"; continue
    fi
    tried=$((tried + 1))
    # A second cut early in the first rerun, on the same partition.
    (( tried % 5 == 0 )) && "$bin/flashimg" powercut "$dev/dev/mtd$i" 2 >/dev/null
    finish_and_check "$dev" "${PART_NAMES[i]}#$n"
  done
done
flash_tried=$tried

# Mutating system calls of the installer itself (its tools run untraced).
calls=write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,ftruncate,ioctl
cp -a "$work/template" "$work/scount"
# (strace -c would crash on the device's private system call; count the trace lines instead.)
DEVROOT_WRAP="strace -qq -o $work/scount.trace -e trace=$calls" pass "$work/scount" 0 || true
points=()
while read -r count name; do
  for ((k = 1; k <= count; k++)); do points+=("$name:$k"); done
done < <(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$work/scount.trace" | grep -xE "${calls//,/|}" | sort | uniq -c)
echo "${#points[@]} mutating system calls in one pass"
if [ ${#points[@]} -gt 0 ] && [ "$syscall_points" -gt 0 ]; then
  step=$(( (${#points[@]} + syscall_points - 1) / syscall_points ))
  for ((p = 0; p < ${#points[@]}; p += step)); do
    name=${points[p]%%:*}; k=${points[p]#*:}
    dev=$work/case
    rm -rf "$dev" "$dev".console.*
    cp -a "$work/template" "$dev"
    DEVROOT_WRAP="strace -qq -o /dev/null -e inject=$name:signal=KILL:when=$k" pass "$dev" 1 || true
    tried=$((tried + 1))
    finish_and_check "$dev" "$name#$k"
  done
fi
echo "flash operations: $flash_tried cut points; system calls: $((tried - flash_tried)) cut points"
echo "power-cut sweep: tried $tried cut points, $good reached the target"
[ "$tried" -gt 0 ] && [ "$good" = "$tried" ]
