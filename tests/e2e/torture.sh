#!/usr/bin/env bash
# Torture: every update scenario against every cut point, on devices whose work
# folder loses what a power loss loses (the power-loss layer over /cache), and
# with flash faults, a full work folder, a second cut during the rerun, and a
# failed run or the failure limit after the cut.
#
# A cut point is either the Nth erase or program of a raw NAND partition (the
# NAND model leaves it half done) or the Kth mutating system call of the
# installer (strace kills it on entering the call). After the cut the device is
# run on as its boot flag asks (the same pass again, recovery, then the system
# pass) until it boots the main system, and is then judged:
#   reached   main system, status 2, every partition holds the new firmware
#   gave up   main system, every partition whole (old or new), status 3 or 5
#   bricked   main system with a partition that is neither old nor new, or
#             still asking for recovery after 8 runs (no way forward)
#
#   torture.sh BINDIR [--sample K] [--from P] [--syscalls M] [--jobs N] [--only SCENARIO] [--variants LIST]
#     --sample K     every K-th cut point of each kind only (default 1: all)
#     --from P       with --sample: start at the P-th point of each kind (taken
#                    modulo the step, so every scenario keeps its cut points;
#                    default FOTA_SWEEP_FROM, else 1)
#     --syscalls M   cut points over the system calls per scenario (default 40)
#     --jobs N       cases run at once (default: number of cores)
#     --only NAME    one scenario: image-diff, overwrite, kftl, recovery, chain, mixed
#     --variants LIST  only these variants (space-separated), e.g. "plain second-cut"
# Prints one table row per scenario and variant; exits 1 when a device bricked.
set -euo pipefail

if [ "${1:-}" = --case ]; then shift; MODE=case; else MODE=main; fi
bin=$(cd "$1" && pwd); shift
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$top/simdevice/devroot
self=$top/tests/e2e/torture.sh

# ---------------------------------------------------------------- one case
# torture.sh --case BINDIR WORK SCENARIO VARIANT KIND ARG
#   KIND flash: ARG is PART#N (cut at the Nth flash operation of PART's device)
#   KIND call:  ARG is NAME:K (cut at the Kth call NAME)
#   KIND none:  no cut (the variant alone)
if [ "$MODE" = case ]; then
  work=$1 scenario=$2 variant=$3 kind=$4 arg=$5
  tdir=$work/$scenario
  dev=$(mktemp -d "$work/case.XXXXXX")
  trap 'rm -rf "$dev"' EXIT
  cp -a "$tdir/template/." "$dev/"
  . "$tdir/env"   # PARTS (name:index:kind), PASS
  flash() { "$bin/flashimg" "$@" >/dev/null; }
  run_pass() { # PASS [WRAP]
    DEVROOT_WRAP=${2:-} "$devroot" run "$dev" -- /usr/bin/fota_ulo -u "$1" > "$dev.out" 2>&1 && rc=0 || rc=$?
    return 0
  }
  boot_target() { if [ "$(head -c 13 "$dev/dev/mtd0")" = FOTA-RECOVERY ]; then echo recovery; else echo main; fi; }
  first_mtd() { local p; for p in $PARTS; do [ "${p##*:}" = mtd ] && { echo "$p"; return; }; done; return 0; }
  poke_count() { # the failure count of both record copies (sha form) set to 2
    local f
    for f in "$dev/cache/kovo_fota/upgrade_temp/ulo_fota_private_info" \
             "$dev/cache/kovo_fota/upgrade_temp/ulo_fota_private_info_bak"; do
      if [ -f "$f" ]; then printf '\002\000\000\000' | dd of="$f" bs=1 seek=412 conv=notrunc status=none; fi
    done
    return 0
  }
  flip_backup() {
    local f=$dev/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup b
    [ -s "$f" ] || return 0
    b=$(od -An -tu1 -j100 -N1 "$f" | tr -d ' ')
    printf "\\$(printf %o $(( b ^ 64 )))" | dd of="$f" bs=1 seek=100 conv=notrunc status=none
  }

  # Faults present from the start.
  fm=$(first_mtd)
  fm_name=${fm%%:*}; fm_rest=${fm#*:}; fm_index=${fm_rest%%:*}
  [ -n "$fm" ] && case "$variant" in
    program-fail) flash fault "$dev/dev/mtd$fm_index" "program-fail=$FAULT_BLOCK" ;;
    wear) flash fault "$dev/dev/mtd$fm_index" "wear=$FAULT_BLOCK@$WEAR_AT" ;;
    euclean) flash fault "$dev/dev/mtd$fm_index" "euclean=0/$FAULT_BLOCK" ;;
  esac

  # The cut.
  pass=$PASS
  case "$kind" in
    flash)
      part=${arg%%#*} n=${arg#*#}
      flash powercut "$dev/dev/mtd$part" "$n"
      run_pass "$pass"
      if getfattr -n user.nand.powercut "$dev/dev/mtd$part" >/dev/null 2>&1; then
        echo "$scenario $variant $kind:$arg unreached"; exit 0
      fi ;;
    call)
      run_pass "$pass" "strace -qq -o /dev/null -e inject=${arg%%:*}:signal=KILL:when=${arg#*:}" ;;
    none) run_pass "$pass" ;;
  esac

  # What happens after the cut.
  after_first=
  case "$variant" in
    second-cut) [ -n "$fm" ] && flash powercut "$dev/dev/mtd$fm_index" 3 ;;
    failed-run) rm -f "$dev/mnt/imagefs/fotaflag"; after_first='touch "$dev/mnt/imagefs/fotaflag"' ;;
    fail-limit) poke_count; flip_backup; after_first=flip_backup ;;
  esac

  # Run on as the device would, until it boots the main system.
  runs=0
  while [ $runs -lt 8 ]; do
    st=$(cat "$dev/cache/kovo_fota/update_status" 2>/dev/null || echo none)
    target=$(boot_target)
    if [ "$rc" != 137 ]; then
      # The pass ended: the boot flag chooses the next step.
      if [ "$target" = recovery ]; then pass=system
      elif [ "$pass" = recovery ] && [ "$st" = 5 ] && [ -d "$dev/cache/kovo_fota/upgrade_temp" ]; then
        pass=recovery   # the main system tries its recovery pass again
      else break; fi
    fi
    run_pass "$pass"
    runs=$((runs + 1))
    if [ -n "$after_first" ]; then eval "$after_first"; after_first=; fi
  done

  # Judge.
  st=$(cat "$dev/cache/kovo_fota/update_status" 2>/dev/null || echo none)
  outcome=reached why=
  if [ "$(boot_target)" != main ] || [ "$rc" = 137 ]; then
    outcome=bricked why="no way forward after $runs runs (status $st)"
  else
    for p in $PARTS; do
      name=${p%%:*} rest=${p#*:}; index=${rest%%:*} pkind=${rest#*:}
      if [ "$pkind" = kftl ]; then src=$dev/dev/kftl$index; else "$bin/flashimg" dump "$dev/dev/mtd$index" > "$dev.dump"; src=$dev.dump; fi
      if cmp -s -n "$(stat -c %s "$tdir/new/$name.img")" "$src" "$tdir/new/$name.img"; then continue; fi
      if cmp -s -n "$(stat -c %s "$tdir/old/$name.img")" "$src" "$tdir/old/$name.img"; then
        [ "$outcome" = reached ] && outcome=gaveup why="$name old"
        continue
      fi
      outcome=bricked why="$name neither old nor new"
      break
    done
    # New firmware everywhere after a failed run (e.g. a cut after the last partition, then a
    # failed preparation) is whole: the pass gave up on a device that holds the new version.
    if [ "$outcome" = reached ] && [ "$st" != 2 ]; then outcome=gaveup why="new firmware, status $st"; fi
    if [ "$outcome" = gaveup ] && [ "$st" != 3 ] && [ "$st" != 5 ]; then outcome=bricked why="mixed firmware with status $st"; fi
  fi
  echo "$scenario $variant $kind:$arg $outcome${why:+ ($why)}"
  if [ "$outcome" = bricked ] && [ -n "${TORTURE_KEEP:-}" ]; then
    mkdir -p "$TORTURE_KEEP"; cp -a "$dev" "$TORTURE_KEEP/$scenario-$variant-${kind}-${arg//[#:\/]/_}"
    cp "$dev.out" "$TORTURE_KEEP/$scenario-$variant-${kind}-${arg//[#:\/]/_}.out"
  fi
  rm -f "$dev.out" "$dev.dump"
  exit 0
fi

# ---------------------------------------------------------------- main
sample=1 from= syscalls=40 jobs=$(nproc) only= only_variants=
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --syscalls) syscalls=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --variants) only_variants=" $2 "; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
# A sample's start comes from the environment when not given (CI moves it along).
[ -n "$from" ] || { [ "$sample" = 1 ] && from=1 || from=${FOTA_SWEEP_FROM:-1}; }
[[ $from =~ ^[1-9][0-9]{0,8}$ ]] || { echo "torture: --from (or FOTA_SWEEP_FROM) takes a number from 1, not '$from'" >&2; exit 2; }
[ -x "$bin/powerfs" ] || { echo "torture: $bin/powerfs missing" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-torture.XXXXXX")
trap '[ -n "${TORTURE_DEBUG:-}" ] || rm -rf "$work"' EXIT
start=$SECONDS

# Old and new images: code-like runs with scattered changes and a grown middle.
image() { # SEED SIZE VERSION OUT
  perl -e 'my ($seed, $size, $ver) = @ARGV; my $x = $seed; my $b = "";
    while (length($b) < $size) { $x = ($x * 1103515245 + 12345) & 0x7fffffff;
      $b .= (($x >> 8) % 5) ? pack("V", ($x >> 4) & 0x00ff0fff) : substr("ldr r0, [pc, #4]; bl func;", ($x >> 3) % 20, 8); }
    $b = substr($b, 0, $size);
    if ($ver) { for (my $i = 777; $i < $size; $i += 9001) { substr($b, $i, 1) = chr((ord(substr($b, $i, 1)) + 1) & 255) }
                substr($b, int($size / 2), 0) = "new code " x 300; }
    print $b' "$1" "$2" "$3" > "$4"
}

# scenario NAME PASS "RECOVERY LIST" "SYSTEM LIST" PART...
#   PART: name:blocks:bad:method:device:size
scenario() {
  local name=$1 pass=$2 rec=$3 sys=$4; shift 4
  [ -z "$only" ] || [ "$only" = "$name" ] || return 0
  local d=$work/$name p pname blocks bad method device size index=1 parts_json= mtd=() parts=() seed=1
  local layout_json='{"name": "updateflag", "kind": "mtd", "size": "512K"}'
  mkdir -p "$d/old" "$d/new"
  mtd+=(--mtd "updateflag:512K")
  for p in "$@"; do
    IFS=: read -r pname blocks bad method device size <<< "$p"
    image $((seed++)) "$size" 0 "$d/old/$pname.img"
    image $((seed++)) "$size" 1 "$d/new/$pname.img"
    local opt="$pname:$((blocks * 128))K:image=$d/old/$pname.img"
    [ -n "$bad" ] && opt+=",bad=$bad"
    mtd+=(--mtd "$opt")
    parts+=("$pname:$index:$device")
    parts_json+="${parts_json:+,}{\"name\": \"$pname\", \"method\": \"$method\", \"device\": \"$device\", \"old\": \"old/$pname.img\", \"new\": \"new/$pname.img\"}"
    layout_json+=", {\"name\": \"$pname\", \"kind\": \"$device\", \"size\": \"$((blocks * 128))K\"${bad:+, \"bad\": [${bad//\//, }]}}"
    index=$((index + 1))
  done
  cat > "$d/manifest.json" <<EOF
{"src_version": "V1", "dst_version": "V2", "delta_version": 3, "hash": "sha256",
 "layout": {"partitions": [$layout_json]},
 "recovery": [$rec], "system": [$sys], "partitions": [$parts_json]}
EOF
  "$bin/fota_pkgbuild" --quiet "$d/manifest.json" -o "$d/delta.package"
  "$devroot" create "$d/template" --bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag \
    --nv cfg:cr_inner_version=V1 --file "$d/delta.package:/cache/kovo_fota/delta.package" \
    --powerloss "$bin/powerfs" "${mtd[@]}" >/dev/null
  # Faults go on a block the first raw NAND partition's image uses.
  { echo "PARTS='${parts[*]}'"; echo "PASS=$pass"; echo "FAULT_BLOCK=1"; echo "WEAR_AT=6"; } > "$d/env"

  # How many flash operations and system calls one undisturbed pass makes.
  local count=$work/$name.count i n
  cp -a "$d/template" "$count"
  for p in "${parts[@]}"; do
    [ "${p##*:}" = mtd ] && "$bin/flashimg" powercut "$count/dev/mtd$(cut -d: -f2 <<< "$p")" 1000000 >/dev/null
  done
  local calls=write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,ftruncate,ioctl
  DEVROOT_WRAP="strace -qq -o $count.trace -e trace=$calls" "$devroot" run "$count" -- /usr/bin/fota_ulo -u "$pass" \
    > "$count.out" 2>&1 || true
  local k=0 ops=() first
  for p in "${parts[@]}"; do
    [ "${p##*:}" = mtd ] || continue
    index=$(cut -d: -f2 <<< "$p")
    left=$(getfattr --only-values -n user.nand.powercut "$count/dev/mtd$index" 2>/dev/null || echo 1000000)
    n=$((1000000 - left))
    for ((i = 1; i <= n; i++)); do ops+=("$index#$i"); done
  done
  if [ ${#ops[@]} -gt 0 ]; then
    first=$(( (from - 1) % sample % ${#ops[@]} ))
    for ((k = first; k < ${#ops[@]}; k += sample)); do echo "flash ${ops[k]}" >> "$d/points"; done
  fi
  local points=() count_name total step
  while read -r total count_name; do
    for ((i = 1; i <= total; i++)); do points+=("$count_name:$i"); done
  done < <(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$count.trace" | grep -xE "${calls//,/|}" | sort | uniq -c)
  if [ ${#points[@]} -gt 0 ] && [ "$syscalls" -gt 0 ]; then
    step=$(( (${#points[@]} + syscalls - 1) / syscalls ))
    for ((i = (from - 1) % step; i < ${#points[@]}; i += step)); do echo "call ${points[i]}" >> "$d/points"; done
  fi
  rm -rf "$count" "$count.trace" "$count.out"
  echo "$name" >> "$work/scenarios"
}

# The partitions of each scenario; block sizes are 128 KiB.
# Each raw NAND partition has one spare good block, so that one block failing for
# good still leaves room for the image.
scenario image-diff system '' '"kern", "rootfs"' \
  kern:5:2:image_diff:mtd:300000 rootfs:5::image_diff:mtd:450000
scenario overwrite system '' '"appfs"' appfs:5:3:overwrite:mtd:330000
scenario kftl system '' '"mmi"' mmi:2::overwrite:kftl:150000
scenario recovery recovery '"rkern"' '' rkern:4::image_diff:mtd:350000
# Both passes: the recovery pass hands over to the system pass through the boot flag.
scenario chain recovery '"rkern"' '"kern"' rkern:4::image_diff:mtd:350000 kern:5:2:image_diff:mtd:300000
scenario mixed system '' '"kern", "appfs", "mmi"' \
  kern:5:2:image_diff:mtd:300000 appfs:3::overwrite:mtd:250000 mmi:2::overwrite:kftl:150000
[ -s "$work/scenarios" ] || { echo "torture: no such scenario: $only" >&2; exit 2; }

variants="plain second-cut failed-run fail-limit program-fail wear euclean"
cases=$work/cases
while read -r name; do
  vs=$variants
  # Flash faults need a raw NAND partition.
  grep -q ':mtd' "$work/$name/env" || vs="plain second-cut failed-run fail-limit"
  for v in $vs; do
    [ -z "$only_variants" ] || [[ "$only_variants" == *" $v "* ]] || continue
    while read -r kind arg; do echo "$name $v $kind $arg"; done < "$work/$name/points" >> "$cases"
  done
  # A work folder too small for the data backup, with cuts over the short run it makes.
  echo "$name full-cache none -" >> "$cases"
done < "$work/scenarios"
# The full-cache variant runs on a copy of the template with a small /cache.
while read -r name; do
  cp -a "$work/$name" "$work/$name-full"
  printf -- '--capacity %s\n' $(( $(stat -c %s "$work/$name/delta.package") + 200 * 1024 )) \
    > "$work/$name-full/template/.sim/powerloss"
done < "$work/scenarios"
sed -i 's/^\([a-z-]*\) full-cache/\1-full full-cache/' "$cases"

sampled=
[ "$sample" = 1 ] || sampled=" (a sample: 1 in $sample cut points of each kind, --from $from)"
echo "torture: $(wc -l < "$cases") cases over $(wc -l < "$work/scenarios") scenarios, $jobs at a time$sampled"
tr '\n' '\0' < "$cases" | xargs -0 -P "$jobs" -I{} sh -c "exec \"$self\" --case \"$bin\" \"$work\" {}" \
  > "$work/results" || { echo "torture: some cases could not run" >&2; }

# The table.
awk '
  { split($1, s, "-full"); sc = s[1]; v = $2; key = sc " " v
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if ($4 == "unreached") { next }
    tried[key]++; out[key, $4]++; total[$4]++; all++ }
  END {
    printf "%-12s %-13s %6s %8s %8s %8s\n", "scenario", "variant", "cuts", "reached", "gave-up", "bricked"
    for (i = 1; i <= n; i++) { k = order[i]; split(k, p, " ")
      printf "%-12s %-13s %6d %8d %8d %8d\n", p[1], p[2], tried[k], out[k, "reached"], out[k, "gaveup"], out[k, "bricked"] }
    printf "%-26s %6d %8d %8d %8d\n", "all", all, total["reached"], total["gaveup"], total["bricked"] }' "$work/results"
grep ' bricked' "$work/results" | head -n 20 || true
echo "torture: $((SECONDS - start)) s"
! grep -q ' bricked' "$work/results"
