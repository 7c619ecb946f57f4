#!/usr/bin/env bash
# The main job: builds everything, makes two sample firmware versions, builds
# the delta package with the package builder, signed with a key made for the
# run, creates a simulated device that holds the old firmware (one partition
# with a bad block, a file-system partition's tree) and the public key, and runs the installer's passes in the order the boot
# flags ask, as the device would across its reboots. Ends with a per-partition
# summary (a file system's tree compared with the new one) and the time taken.
#
#   scripts/demo.sh [--keep] [--json FILE]
#     --keep       keep the work folder (also FOTA_DEMO_KEEP=1)
#     --json FILE  also write the summary to FILE as JSON
set -euo pipefail
keep=${FOTA_DEMO_KEEP:-0} json=
while [ $# -gt 0 ]; do
  a=$1; shift
  case "$a" in
    --keep) keep=1 ;;
    --json) [ $# -gt 0 ] || { echo "demo.sh: --json needs a file" >&2; exit 2; }
            json=$(realpath -m "$1"); shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option '$a' (see --help)" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
bin=${FOTA_BUILD_DIR:-$top/build}/bin
devroot=$bin/devroot
. "$top/simdevice/sample_device.sh"
start=$(date +%s%N)

work=$(mktemp -d "${TMPDIR:-/tmp}/fota-demo.XXXXXX")
# The work folder (firmware, package, the device with its log in
# device/cache/kovo_fota/ulo.log) stays when the demo fails or is asked to.
trap 'rc=$?; if [ $rc != 0 ] || [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi; exit $rc' EXIT
say() { printf '\n== %s\n' "$*"; }

say "sample firmware (old and new) in $work/fw"
"$bin/fota_samplefw" "$work/fw"
cat "$work/fw/manifest.json"

say "a signing key for this run (never kept in the repository)"
"$bin/fota_pkgbuild" keygen "$work/vendor"

say "building the delta package, signed"
"$bin/fota_pkgbuild" "$work/fw/manifest.json" -o "$work/delta.package" --sign "$work/vendor.key"
"$bin/fota_pkgbuild" verify "$work/delta.package" --key "$work/vendor.pub"

say "dry run: every payload applied to the old firmware on the host, as the device would"
"$bin/fota_pkgbuild" dryrun "$work/delta.package" --images "$work/fw/old" --layout "$work/fw/layout.json"

say "creating a simulated device holding the old firmware, as $work/fw/layout.json lays it out, and the public key"
cat "$work/fw/layout.json"
dev=$work/device
sample_layout "$work/fw"
"$devroot" create "$dev" --layout "$work/fw/layout.json" --bin-dir "$bin" --package "$work/delta.package" \
  --file "$work/vendor.pub:/etc_ro/fota_keys/vendor.pub"
cat "$dev/proc/mtd"
"$bin/flashimg" info "$dev/dev/mtd2" | sed 's/^/cpuap: /'

run_on_device() {
  say "device# $*"
  set +e
  "$devroot" run "$dev" -- "$@" > "$work/console" 2>&1
  local rc=$?
  set -e
  # The full console is in the device's log; show its outline here.
  grep -E 'begin  Upgrade|end  Upgrade|already upgraded|verify delta|package signature|Success  Upgrade|Fail  Upgrade|update_status|ulo_reboot enter' \
    "$work/console" | sed -E 's/^\[[0-9:]+\]\[fota_ulo\] //' || true
  echo "== exit status $rc"
  return 0
}

run_on_device /usr/bin/fota_ulo -v
run_on_device /usr/bin/fota_ulo -u verify
if [ "$(cat "$dev/tmp/check_fota_package" 2>/dev/null)" != 1 ]; then
  echo "verification refused the package"; exit 1
fi
run_on_device /usr/bin/fota_ulo -u recovery
for boot in 1 2 3 4; do
  target=$(sample_boot_target "$dev")
  say "reboot $boot: boot flag asks for the $target system"
  [ "$target" = recovery ] || break
  run_on_device /usr/bin/fota_ulo -u system
done

say "summary"
printf '%-18s %-8s %-10s %s\n' partition device bytes "equal to new firmware"
all=yes rows=()
for i in "${!PART_NAMES[@]}"; do
  name=${PART_NAMES[i]}
  if [ "${PART_KINDS[i]}" = fs ]; then
    # The mounted tree: content, modes, link targets, no extra or missing entry.
    new=$work/fw/new/$name
    if sample_fs_holds "$dev" "$name" "$new" > "$work/treecmp" 2>&1; then same=yes; else same=no; all=no; fi
    printf '%-18s %-8s %-10s %s\n' "$name" fs "$(find "$new" | wc -l) entries" "$same"
    rows+=("{\"partition\": \"$name\", \"kind\": \"fs\", \"entries\": $(find "$new" | wc -l), \"equal\": $([ $same = yes ] && echo true || echo false)}")
    [ "$same" = yes ] || sed 's/^/    /' "$work/treecmp"
    continue
  fi
  new=$work/fw/new/$name.img
  [ -f "$new" ] || continue
  if sample_holds "$bin" "$dev" "$i" "$new"; then same=yes; else same=no; all=no; fi
  printf '%-18s %-8s %-10s %s\n' "$name" "${PART_KINDS[i]}" "$(stat -c %s "$new")" "$same"
  rows+=("{\"partition\": \"$name\", \"kind\": \"${PART_KINDS[i]}\", \"bytes\": $(stat -c %s "$new"), \"equal\": $([ $same = yes ] && echo true || echo false)}")
done
status_name() {
  local names=(verify_success verify_fail system_success system_fail recovery_success recovery_fail
               no_need_update need_update)
  if [[ $1 =~ ^[0-7]$ ]]; then echo "$1 (${names[$1]})"; else echo "$1"; fi
}
status=$(cat "$dev/cache/kovo_fota/update_status" 2>/dev/null || echo none)
work_folder=$([ -d "$dev/cache/kovo_fota/upgrade_temp" ] && echo kept || echo removed)
reboots=$(grep -c '^reboot' "$dev/.sim/calls" 2>/dev/null || echo 0)
ms=$(( ($(date +%s%N) - start) / 1000000 ))
printf 'update status %s, work folder %s, reboots requested %s\n' "$(status_name "$status")" "$work_folder" "$reboots"
printf 'done in %d ms\n' "$ms"
if [ -n "$json" ]; then
  status_json=$([[ $status =~ ^[0-9]+$ ]] && echo "$status" || echo null)
  { echo "{\"partitions\": [$(IFS=,; echo "${rows[*]}")],"
    echo " \"update_status\": $status_json, \"update_status_name\": \"$(status_name "$status" | sed -E 's/^[0-9]+ \((.*)\)$/\1/')\","
    echo " \"work_folder\": \"$work_folder\", \"reboots_requested\": $reboots, \"all_equal\": $([ $all = yes ] && echo true || echo false),"
    echo " \"milliseconds\": $ms}"; } > "$json"
fi
[ "$all" = yes ]
