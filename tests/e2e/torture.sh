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
# The device scenarios run the whole update of the sample firmware
# (fota_samplefw: raw NAND image diffs, a KFTL overwrite, a file-list tree) as
# the device would: -u verify, the recovery pass, then system passes while the
# boot flag asks for recovery (at most 8 passes). Each is one row of the second
# table, its cases counted by outcome:
#   local-file     one file of the tree edited before the update (grown, or
#                  bytes changed), for each way the package changes a file
#   local-image    a few bytes of one image partition changed before the update
#   verify-failed  the same, with the passes run although -u verify failed
#   cache-size     /cache from smaller than the package to roomy
#   damaged        one payload damaged (a whole file, a file patch of each
#                  kind, an image patch, an overwrite image), every digest
#                  of the package made to hold again (repack_package)
#   package-gone   a cut in the system pass while it works through its file
#                  list (M of its system calls, each numbered checkpoint of its
#                  segmented rewrite, the boot flag's flash operations right
#                  after it), then delta.package deleted before the next boot
#   volguard-cut   a volume that does not mount, volguard cut at each flash
#                  operation of its rebuild, then run again (the next boot)
# and judged against the content the device held before the update ("old":
# the old firmware, or the locally changed file or partition) and the new one:
#   reached   main system, status 2, every partition and every file new
#   gave up   main system, every partition old or new, every entry of the tree
#             (kind, mode, content, link target) old or new; not status 2
#   stuck     still asking for recovery after 8 passes (counts as bricked)
#   bricked   anything else
# volguard-cut: reached when the second run ends with status 0, the volume
# mounts, holds the factory image (erased past it), is no longer marked for a
# rebuild and the other volume is untouched; bricked otherwise.
#
#   torture.sh BINDIR [--sample K] [--from P] [--syscalls M] [--jobs N] [--scenario LIST] [--variants LIST]
#     --sample K     every K-th cut point of each kind only (default 1: all);
#                    a device scenario: every K-th of its cases
#     --from P       with --sample: start at the P-th point of each kind (taken
#                    modulo the step, so every scenario keeps its cut points;
#                    default FOTA_SWEEP_FROM, else 1)
#     --syscalls M   cut points over the system calls per scenario (default 40)
#     --jobs N       cases run at once (default: number of cores)
#     --scenario LIST  only these scenarios (comma- or space-separated): image-diff,
#                    overwrite, kftl, recovery, chain, mixed, the device scenarios
#                    above, or "cuts" (the first six), "device" (the others)
#     --only NAME    the same as --scenario
#     --variants LIST  only these variants (space-separated), e.g. "plain second-cut";
#                    of a device scenario, its case names (e.g. "bsdiff-append")
# Prints one table row per scenario and variant, then one per device scenario;
# exits 1 when a device bricked or is stuck, or a case gave no result.
set -euo pipefail

if [ "${1:-}" = --case ]; then shift; MODE=case; else MODE=main; fi
bin=$(cd "$1" && pwd); shift
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$bin/devroot
self=$top/tests/e2e/torture.sh
repack=$bin/repack_package
cut_scenarios="image-diff overwrite kftl recovery chain mixed"
device_scenarios="local-file local-image verify-failed cache-size damaged package-gone volguard-cut"

# Entries of TREE against the trees OLD and NEW (kind, mode, content, link
# target; a missing entry is an entry too): "N PATH" for one that is neither,
# "O PATH" for one that is old and not new.
tree_state() { # OLD NEW TREE
  perl -MFile::Find -e '
    my ($old, $new, $tree) = @ARGV;
    sub entry { my $p = shift; my @s = lstat $p or return "absent";
      return "link " . readlink($p) if -l _;
      return sprintf("dir %o", $s[2] & 07777) if -d _;
      return "other" unless -f _;
      open(my $f, "<:raw", $p) or return "unreadable"; local $/; my $d = <$f>;
      return sprintf("file %o ", $s[2] & 07777) . ($d // ""); }
    my %paths;
    for my $top ($old, $new, $tree) {
      find({ no_chdir => 1, wanted => sub { $paths{substr($_, length $top)} = 1 if length($_) > length $top } }, $top);
    }
    for my $rel (sort keys %paths) {
      my $e = entry("$tree$rel");
      if ($e eq entry("$new$rel")) { next }
      print(($e eq entry("$old$rel") ? "O" : "N"), " ", substr($rel, 1), "\n");
    }' "$@"
}

# Flips N bytes (XOR 0xa5) of FILE from OFFSET on, in place.
flip_bytes() { # FILE OFFSET N
  perl -e 'my ($p, $at, $n) = @ARGV; open(my $f, "+<:raw", $p) or die "$p: $!"; seek($f, $at, 0);
    read($f, my $b, $n) == $n or die "$p: short"; seek($f, $at, 0); print $f ($b ^ (chr(0xa5) x $n)); close $f' "$@"
}

# ---------------------------------------------------------------- one device case
# torture.sh --case BINDIR WORK SCENARIO VARIANT KIND ARG (a device scenario)
if [ "$MODE" = case ] && [[ " $device_scenarios " == *" $2 "* ]]; then
  work=$1 scenario=$2 variant=$3 kind=$4 arg=$5
  tdir=$work/$scenario
  [ "$scenario" != volguard-cut ] || tdir=$tdir/$variant
  . "$tdir/env"   # TEMPLATE, and for the update: FIRST (verify or system), FORCE
  dev=$(mktemp -d "$work/case.XXXXXX")
  trap 'rm -rf "$dev" "$dev".*' EXIT
  cp -a "$TEMPLATE/." "$dev/"
  log=$dev.log; : > "$log"
  label="$scenario $variant $kind:$arg"
  outcome= why=
  keep() {
    if { [ "$outcome" = bricked ] || [ "$outcome" = stuck ]; } && [ -n "${TORTURE_KEEP:-}" ]; then
      local k=$TORTURE_KEEP/$scenario-$variant-$kind-${arg//[#:\/@]/_}
      mkdir -p "$TORTURE_KEEP"; rm -rf "$k"; cp -a "$dev" "$k"; cp "$log" "$k.log"
    fi
  }
  armed() { getfattr -n user.nand.powercut "$1" >/dev/null 2>&1; }

  if [ "$scenario" = volguard-cut ]; then
    # VOL_INDEX, OTHER_INDEX, WANT (the volume's good blocks once rebuilt)
    vg_run() { echo "== volguard" >> "$log"; "$devroot" run "$dev" -- /usr/bin/volguard >> "$log" 2>&1 && rc=0 || rc=$?; }
    "$bin/flashimg" powercut "$dev/dev/mtd$VOL_INDEX" "$arg" >/dev/null
    vg_run
    if armed "$dev/dev/mtd$VOL_INDEX"; then echo "$label unreached"; exit 0; fi
    [ "$rc" = 137 ] || { outcome=bricked; echo "$label bricked (the cut did not stop volguard: status $rc)"; keep; exit 0; }
    vg_run
    outcome=reached
    "$bin/flashimg" dump "$dev/dev/mtd$VOL_INDEX" > "$dev.dump"
    if [ "$rc" != 0 ]; then outcome=bricked why="the next boot's volguard ended with status $rc: $(grep volguard "$log" | tail -n 1)"
    elif ! "$devroot" run "$dev" -- /bin/mount -t jffs2 "/dev/mtdblock$VOL_INDEX" "/mnt/$variant" >> "$log" 2>&1; then
      outcome=bricked why="$variant does not mount"
    elif ! cmp -s "$dev.dump" "$WANT"; then
      at=$(cmp "$dev.dump" "$WANT" 2>&1 | sed -n 's/.* byte \([0-9]*\).*/\1/p' || true)
      outcome=bricked why="$variant holds neither its factory image nor an erased rest (first difference at byte $at)"
    elif [ -e "$dev/cache/volguard_rebuild_$variant" ]; then
      outcome=bricked why="still marked for a rebuild: the next boot erases it again"
    elif ! cmp -s "$dev/dev/mtd$OTHER_INDEX" "$TEMPLATE/dev/mtd$OTHER_INDEX"; then
      outcome=bricked why="the other volume changed"
    fi
    echo "$label $outcome${why:+ ($why)}"
    keep; exit 0
  fi

  . "$work/sample/env"   # FW, IMAGES (name:index:kind), FS (the file-list partition)
  status_of() { cat "$dev/cache/kovo_fota/update_status" 2>/dev/null || echo none; }
  boot_target() { "$bin/devstate" "$dev" --boot-flag; }
  run_pass() { # PASS [WRAP]: one boot's pass, its console appended to the case log
    echo "== fota_ulo -u $1${2:+ ($2)}" >> "$log"
    DEVROOT_WRAP=${2:-} "$devroot" run "$dev" -- /usr/bin/fota_ulo -u "$1" >> "$log" 2>&1 && rc=0 || rc=$?
    echo "== exit status $rc, update status $(status_of), boot flag $(boot_target)" >> "$log"
  }
  image_at() { # NAME: index and kind of an image partition
    local p; for p in $IMAGES; do [ "${p%%:*}" = "$1" ] && { echo "${p#*:}" | tr : ' '; return; }; done; return 1
  }
  # What the device holds before the update where it is not the old firmware.
  ref=$dev.ref; mkdir -p "$ref"
  case "$scenario" in
    local-file)
      # The file as the old firmware has it, then grown or with bytes changed.
      cp -a "$FW/old/$FS" "$ref/$FS"
      f=$dev/.sim/fs/$FS/$arg
      case "${variant##*-}" in
        append) printf 'changed on the device\n' >> "$f" ;;
        flip) [ -s "$f" ] || printf 'x' >> "$f"; flip_bytes "$f" $(( $(stat -c %s "$f") / 2 )) 1 ;;
      esac
      cp -a "$f" "$ref/$FS/$arg"
      # A case that cannot be set up gives no result, which fails the run.
      if cmp -s "$f" "$FW/old/$FS/$arg" || cmp -s "$f" "$FW/new/$FS/$arg"; then
        echo "torture: $label: the edit left an old or new file" >&2; exit 1
      fi ;;
    local-image|verify-failed)
      name=${arg%@*} pos=${arg#*@}
      read -r index pkind < <(image_at "$name")
      cp "$FW/old/$name.img" "$ref/$name.img"
      size=$(stat -c %s "$ref/$name.img")
      case "$pos" in first) at=0 ;; middle) at=$((size / 2)) ;; last) at=$((size - 4)) ;; esac
      flip_bytes "$ref/$name.img" "$at" 4
      if [ "$pkind" = kftl ]; then
        dd if="$ref/$name.img" of="$dev/dev/kftl$index" bs=1 skip="$at" seek="$at" count=4 conv=notrunc status=none
      else
        "$bin/flashimg" write "$dev/dev/mtd$index" "$ref/$name.img" >/dev/null
      fi ;;
    cache-size) echo "--capacity $arg" > "$dev/.sim/powerloss" ;;
    damaged) cp "$tdir/$variant.package" "$dev/cache/kovo_fota/delta.package" ;;
  esac

  # The update as the device runs it.
  pass=$FIRST runs=0 rc=0 go=1 cut=
  if [ "$FIRST" = verify ]; then
    run_pass verify
    if [ "$(status_of)" != 0 ] || [ "$(cat "$dev/tmp/check_fota_package" 2>/dev/null)" != 1 ]; then
      go=$FORCE; echo "== -u verify refused the package" >> "$log"
    fi
    pass=recovery
  fi
  case "$kind" in
    call) cut="strace -qq -o /dev/null -e inject=${arg%%:*}:signal=KILL:when=${arg#*:}" ;;
    flash) "$bin/flashimg" powercut "$dev/dev/mtd${arg%%#*}" "${arg#*#}" >/dev/null ;;
  esac
  while [ "$go" = 1 ] && [ $runs -lt 8 ]; do
    run_pass "$pass" "$cut"
    runs=$((runs + 1))
    if [ "$scenario" = package-gone ] && [ $runs = 1 ]; then
      if [ "$kind" = flash ] && armed "$dev/dev/mtd${arg%%#*}"; then echo "$label unreached"; exit 0; fi
      [ "$rc" = 137 ] || { echo "$label unreached"; exit 0; }
      cut=; rm -f "$dev/cache/kovo_fota/delta.package"
    fi
    [ "$rc" != 137 ] || continue   # a cut: the same pass at the next boot
    if [ "$(boot_target)" = recovery ]; then pass=system
    elif [ "$pass" = recovery ] && [ "$(status_of)" = 5 ] && [ -d "$dev/cache/kovo_fota/upgrade_temp" ]; then
      pass=recovery   # the main system tries its recovery pass again
    else break; fi
  done

  # Judge.
  st=$(status_of)
  if [ "$(boot_target)" != main ] || [ "$rc" = 137 ]; then
    outcome=stuck why="boots recovery after $runs passes, status $st"
  else
    notnew=()
    for p in $IMAGES; do
      name=${p%%:*} rest=${p#*:}; index=${rest%%:*} pkind=${rest#*:}
      if [ "$pkind" = kftl ]; then src=$dev/dev/kftl$index; else "$bin/flashimg" dump "$dev/dev/mtd$index" > "$dev.dump"; src=$dev.dump; fi
      before=$FW/old/$name.img; [ ! -f "$ref/$name.img" ] || before=$ref/$name.img
      if cmp -s -n "$(stat -c %s "$FW/new/$name.img")" "$src" "$FW/new/$name.img"; then continue; fi
      if cmp -s -n "$(stat -c %s "$before")" "$src" "$before"; then notnew+=("$name"); continue; fi
      outcome=bricked why="$name neither old nor new"; break
    done
    if [ -z "$outcome" ]; then
      before=$FW/old/$FS; [ ! -d "$ref/$FS" ] || before=$ref/$FS
      tree_state "$before" "$FW/new/$FS" "$dev/.sim/fs/$FS" > "$dev.tree"
      neither=$(grep -c '^N' "$dev.tree" || true) olds=$(grep -c '^O' "$dev.tree" || true)
      [ "$olds" = 0 ] || notnew+=("$FS ($olds entries)")
      if [ "$neither" != 0 ]; then
        outcome=bricked why="$FS: $neither neither old nor new: $(grep '^N' "$dev.tree" | head -n 3 | cut -c3- | paste -sd' ')"
      elif [ ${#notnew[@]} = 0 ]; then
        if [ "$st" = 2 ]; then outcome=reached; else outcome=gaveup why="new firmware, status $st"; fi
      elif [ "$st" = 2 ]; then
        outcome=bricked why="status 2 (success) with old ${notnew[*]}"
      else
        outcome=gaveup why="old ${notnew[*]}, status $st"
      fi
    fi
  fi
  # Why, from the last pass's log: its first complaint and how it ended.
  if [ "$outcome" = bricked ] || [ "$outcome" = stuck ]; then
    last=$(awk '/^== fota_ulo/ { n = NR } END { print n + 0 }' "$log")
    tail -n +"$last" "$log" | sed -E 's/^\[[0-9:]+\]\[fota_ulo\] \[[^]]*\]: //' > "$dev.last"
    said=$(grep -E 'fail|neither|refused|error|illegal|mismatch|not match|No such' "$dev.last" |
           grep -vE '^==|[Ll][Ee][Dd]|fail count|upgrade_private_info_sha|<<<<' | head -n 1 | cut -c1-120 || true)
    ended=$(grep -E '<<<<.*(Fail|Success)' "$dev.last" | tail -n 1 | tr -d '<>' | cut -c1-100 || true)
    [ -z "$said$ended" ] || why+="; last pass: ${said:-}${said:+${ended:+ / }}${ended:-}"
  fi
  echo "$label $outcome${why:+ ($why)}"
  keep; exit 0
fi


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
  boot_target() { "$bin/devstate" "$dev" --boot-flag; }
  first_mtd() { local p; for p in $PARTS; do [ "${p##*:}" = mtd ] && { echo "$p"; return; }; done; return 0; }
  poke_count() { "$bin/devstate" "$dev" --set-fail-count 2; }  # both record copies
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
    --only|--scenario) only+=" ${2//,/ }"; shift 2 ;;
    --variants) only_variants=" $2 "; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
# A sample's start comes from the environment when not given (CI moves it along).
[ -n "$from" ] || { [ "$sample" = 1 ] && from=1 || from=${FOTA_SWEEP_FROM:-1}; }
[[ $from =~ ^[1-9][0-9]{0,8}$ ]] || { echo "torture: --from (or FOTA_SWEEP_FROM) takes a number from 1, not '$from'" >&2; exit 2; }
chosen=
for n in $only; do
  if [ "$n" = cuts ]; then chosen+=" $cut_scenarios"
  elif [ "$n" = device ]; then chosen+=" $device_scenarios"
  elif [[ " $cut_scenarios $device_scenarios " == *" $n "* ]]; then chosen+=" $n"
  else echo "torture: no such scenario: $n" >&2; exit 2; fi
done
only=$chosen
wanted() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }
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
  wanted "$name" || return 0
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
touch "$work/scenarios"

variants="plain second-cut failed-run fail-limit program-fail wear euclean"
cases=$work/cases
: > "$cases"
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

# ---------------------------------------------------------------- device scenarios
# pick FILE: the lines of FILE a sample takes (every K-th, from the start's place).
pick() {
  local n; n=$(wc -l < "$1")
  [ "$n" -gt 0 ] || return 0
  awk -v s="$sample" -v f="$(( (from - 1) % sample % n ))" 'NR - 1 >= f && (NR - 1 - f) % s == 0' "$1"
}
# add_cases NAME FILE: the picked cases of FILE ("VARIANT KIND ARG" lines) join the run.
add_cases() {
  local v kind arg
  if [ -n "$only_variants" ]; then
    awk -v keep="$only_variants" 'index(keep, " " $1 " ")' "$2" > "$2.v"; mv "$2.v" "$2"
  fi
  pick "$2" | while read -r v kind arg; do echo "$1 $v $kind $arg"; done >> "$cases"
  echo "$1" >> "$work/device-scenarios"
}
die_setup() { echo "torture: $*" >&2; exit 2; }
calls_fs=write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,ftruncate,truncate,symlink,symlinkat,chmod,fchmod,fchmodat
: > "$work/device-scenarios"
need_sample=
for n in local-file local-image verify-failed cache-size damaged package-gone; do wanted "$n" && need_sample=1; done
if [ -n "$need_sample" ]; then
  s=$work/sample fw=$work/sample/fw
  mkdir -p "$s"
  "$bin/fota_samplefw" "$fw" >/dev/null
  # Unsigned: a damaged payload then needs only its digests made again.
  "$bin/fota_pkgbuild" --quiet "$fw/manifest.json" -o "$s/delta.package"
  "$devroot" create "$s/template" --layout "$fw/layout.json" --bin-dir "$bin" --package "$s/delta.package" \
    --powerloss "$bin/powerfs" >/dev/null
  images= fsname=
  while IFS=$'\t' read -r i pname pkind; do
    case "$pkind" in
      mtd|kftl) [ -f "$fw/old/$pname.img" ] && images+="${images:+ }$pname:$i:$pkind" ;;
      fs) fsname=$pname ;;
    esac
  done < <(jq -r '.partitions | to_entries[] | [.key, .value.name, .value.kind] | @tsv' "$fw/layout.json")
  jq -e '.partitions[0].name == "updateflag"' "$fw/layout.json" >/dev/null || die_setup "the sample layout does not start with the boot flag"
  [ -n "$images" ] && [ -n "$fsname" ] || die_setup "the sample firmware has no image or no file-list partition"
  { echo "FW=$fw"; echo "IMAGES='$images'"; echo "FS=$fsname"; } > "$s/env"
  # The package's file list, and its payload unpacked.
  "$repack" get "$s/delta.package" "$fsname" > "$s/payload.zip"
  mkdir "$s/payload"; (cd "$s/payload" && unzip -q ../payload.zip)
  # WAY PATH MEMBER: the first changed file of each way (plain names only; MEMBER
  # is what carries it in the payload, "-" for none).
  perl -e '
    my ($dir, $old, $new) = @ARGV; my %seen;
    sub magic { open(my $p, "<:raw", $_[0]) or return ""; read($p, my $m, 8); $m // "" }
    sub plain_file { my $p = "$old/$_[0]"; $_[0] =~ m{^[A-Za-z0-9._/+-]+$} && -f $p && ! -l $p }
    sub same { system("cmp", "-s", @_) == 0 }
    sub say1 { my ($way, $path, $member) = @_; print "$way $path $member\n" unless $seen{$way}++ }
    open(my $f, "<", "$dir/filelist") or die "filelist: $!";
    while (<$f>) {
      chomp; my @l = split /;/;
      next unless defined $l[1] && $l[1] =~ m{^[A-Za-z0-9._/+-]+$};
      # A whole file: changed, its mode alone changed, or added.
      if ($l[0] eq "A") { say1(!plain_file($l[1]) ? "added" : same("$old/$l[1]", "$new/$l[1]") ? "mode" : "whole", $l[1], $l[1]) }
      elsif ($l[0] eq "M") { my $m = magic("$dir/$l[2]");
        say1($l[1] =~ /\.lzma$/ ? "lzma" : $m eq "BSDIFF40" ? "bsdiff" : $m eq "IMGDIFF2" ? "inplace" : "patch", $l[1], $l[2]) }
      elsif ($l[0] eq "D" && plain_file($l[1])) { say1("deleted", $l[1], "-") }
    }' "$s/payload" "$fw/old/$fsname" "$fw/new/$fsname" > "$s/ways"
  for w in whole bsdiff inplace deleted; do grep -q "^$w " "$s/ways" || die_setup "the sample package changes no file the $w way"; done
  sample_scenario() { # NAME FIRST FORCE [TEMPLATE]
    mkdir -p "$work/$1"
    { echo "TEMPLATE=${4:-$s/template}"; echo "FIRST=$2"; echo "FORCE=$3"; } > "$work/$1/env"
  }
fi

# A file of the tree edited on the device: each way the package changes a file
# that the old firmware has.
if wanted local-file; then
  sample_scenario local-file verify 0
  grep -v '^added ' "$s/ways" | while read -r way path _; do
    for edit in append flip; do echo "$way-$edit file $path"; done
  done > "$work/local-file/cases"
  add_cases local-file "$work/local-file/cases"
fi
# A few bytes of an image partition changed: at its first, middle and last bytes.
for n in local-image verify-failed; do
  wanted "$n" || continue
  sample_scenario "$n" verify "$([ "$n" = verify-failed ] && echo 1 || echo 0)"
  for p in $images; do for pos in first middle last; do echo "${p%%:*}-$pos image ${p%%:*}@$pos"; done; done \
    > "$work/$n/cases"
  add_cases "$n" "$work/$n/cases"
done
# /cache from too small for the package to roomy. The sizes that matter: the
# package, the 200 KiB floor and the layout's free-space threshold (1 MiB) of
# -u verify, then room for the largest data backup (an image of 1.4 MiB), the
# file list's unpacked payload and the log.
if wanted cache-size; then
  sample_scenario cache-size verify 0
  pkg=$(stat -c %s "$s/delta.package")
  for k in -64 128 512 1088 1280 1536 1792 2048 3072 4096 8192 32768; do
    printf 'package%sK size %d\n' "$([ "$k" -lt 0 ] && echo "$k" || echo "+$k")" $(( pkg + k * 1024 ))
  done > "$work/cache-size/cases"
  add_cases cache-size "$work/cache-size/cases"
fi
# One payload damaged in its middle, every digest of the package made to hold.
if wanted damaged; then
  sample_scenario damaged verify 0
  d=$work/damaged
  { grep -E '^(whole|added|bsdiff|lzma|inplace) ' "$s/ways" | while read -r way _ member; do echo "$way payload $member"; done
    # Image patches of both passes and an overwrite image (in its zip).
    jq -r '.partitions[] | select(.method != "file_list") | [.name, .method] | @tsv' "$fw/manifest.json" |
      while IFS=$'\t' read -r pname method; do echo "$pname-$method payload $pname"; done
  } > "$d/cases"
  add_cases damaged "$d/cases"
  damage_member() { # FILE: its middle 8 bytes flipped (all of a short one)
    local n; n=$(stat -c %s "$1"); [ "$n" -gt 0 ] || die_setup "empty payload member $1"
    if [ "$n" -ge 8 ]; then flip_bytes "$1" $(( n / 2 - 4 )) 8; else flip_bytes "$1" 0 "$n"; fi
  }
  while read -r _ v _ member; do
    rm -rf "$d/x"; mkdir -p "$d/x"
    case "$v" in
      whole|added|bsdiff|lzma|inplace)
        cp -a "$s/payload" "$d/x/p"; damage_member "$d/x/p/$member"
        (cd "$d/x/p" && zip -q -X -D -r ../payload.zip .)
        "$repack" put "$s/delta.package" "$fsname" "$d/x/payload.zip" "$d/$v.package" ;;
      *)
        "$repack" get "$s/delta.package" "$member" > "$d/x/payload"
        if unzip -Z1 "$d/x/payload" > "$d/x/members" 2>/dev/null; then
          mkdir "$d/x/z"; (cd "$d/x/z" && unzip -q ../payload)
          damage_member "$d/x/z/$(head -n 1 "$d/x/members")"
          rm "$d/x/payload"; (cd "$d/x/z" && zip -q -X -D -r ../payload.zip .); mv "$d/x/payload.zip" "$d/x/payload"
        else
          damage_member "$d/x/payload"
        fi
        "$repack" put "$s/delta.package" "$member" "$d/x/payload" "$d/$v.package" ;;
    esac
    # The digests hold, and the damage is real: the host's dry run finds it.
    "$bin/fota_pkgbuild" inspect "$d/$v.package" >/dev/null || die_setup "damaged package $v: its digest does not hold"
    ! "$bin/fota_pkgbuild" dryrun "$d/$v.package" --images "$fw/old" --layout "$fw/layout.json" > "$d/x/dryrun" 2>&1 ||
      die_setup "damaged package $v: the dry run finds nothing wrong"
  done < <(grep '^damaged ' "$cases")
  rm -rf "$d/x"
fi
# A cut while the system pass works through its file list, then the package deleted.
if wanted package-gone; then
  g=$work/package-gone
  mkdir -p "$g"
  cp -a "$s/template" "$g/template"
  for p in verify recovery; do "$devroot" run "$g/template" -- /usr/bin/fota_ulo -u $p > "$g/$p.out" 2>&1 || true; done
  [ "$("$bin/devstate" "$g/template" --boot-flag)" = recovery ] || die_setup "package-gone: the recovery pass did not hand over to the system pass"
  sample_scenario package-gone system 0 "$g/template"
  cp -a "$g/template" "$g/count"
  "$bin/flashimg" powercut "$g/count/dev/mtd0" 1000000 >/dev/null
  DEVROOT_WRAP="strace -qq -y -s 200 -o $g/count.trace -e trace=$calls_fs" "$devroot" run "$g/count" -- \
    /usr/bin/fota_ulo -u system > "$g/count.out" 2>&1 || true
  [ "$(cat "$g/count/cache/kovo_fota/update_status" 2>/dev/null)" = 2 ] || die_setup "package-gone: the system pass without cuts fails"
  # NAME:K of each call between the file list's begin and end lines, but for
  # the writes to the console and the log ("P"), and of the log writes of the
  # segmented rewrite's numbered checkpoints ("C").
  FS=$fsname perl -ne '
    next unless /^(\w+)\((.*)/; my ($name, $args) = ($1, $2); my $k = ++$seen{$name};
    print "early flash\n" if $name eq "pwrite64" && $args =~ m{/dev/mtd0>} && !$done;
    if ($name eq "write" && $args =~ /^[12]<|^\d+<[^>]*ulo\.log>/) {
      $in = 1 if $args =~ /begin  Upgrade \Q$ENV{FS}\E>/;
      ($in, $done) = (0, 1) if $args =~ /end  Upgrade \Q$ENV{FS}\E,/;
      print "C $name:$k\n" if $in && $args =~ /ulo\.log>.*\*\*\d+\*\*/; next }
    print "P $name:$k\n" if $in;' "$g/count.trace" > "$g/points.both"
  ! grep -q '^early' "$g/points.both" || die_setup "package-gone: the pass writes the boot flag before its file list"
  sed -n 's/^P //p' "$g/points.both" > "$g/points.all"
  sed -n 's/^C /checkpoint call /p' "$g/points.both" > "$g/checkpoints"
  [ -s "$g/points.all" ] || die_setup "package-gone: no system call traced during the file list"
  [ -s "$g/checkpoints" ] || die_setup "package-gone: no checkpoint of the segmented rewrite traced"
  total=$(wc -l < "$g/points.all")
  : > "$g/cases"
  if [ "$syscalls" -gt 0 ]; then
    step=$(( (total + syscalls - 1) / syscalls ))
    awk -v s="$step" -v f="$(( (from - 1) % step ))" 'NR - 1 >= f && (NR - 1 - f) % s == 0 { print "cut call " $0 }' \
      "$g/points.all" >> "$g/cases"
  fi
  # The boot flag's flash operations, the pass's only ones after its file list.
  left=$(getfattr --only-values -n user.nand.powercut "$g/count/dev/mtd0" 2>/dev/null || echo 1000000)
  for ((i = 1; i <= 1000000 - left; i++)); do echo "flag flash 0#$i"; done > "$g/flash"
  pick "$g/checkpoints" >> "$g/cases"
  pick "$g/flash" >> "$g/cases"
  sample_saved=$sample; sample=1; add_cases package-gone "$g/cases"; sample=$sample_saved
  rm -rf "$g/count" "$g/count.trace"
fi
# volguard's rebuild of a volume that does not mount (the user-data volume with
# its factory image, the read-only one erased only), cut at each flash operation.
if wanted volguard-cut; then
  : > "$work/volguard.cases"
  for vol in userdata nvrofs; do
    v=$work/volguard-cut/$vol
    mkdir -p "$v"
    "$devroot" create "$v/template" --bin "$bin/volguard" --mtd updateflag:256K --mtd userdata:1M:bad=2 \
      --mtd nvrofs:512K:bad=1 --nvarea --corrupt "$vol" --powerloss "$bin/powerfs" >/dev/null
    # A factory image of several blocks, so that the rebuild programs several.
    perl -e 'srand(11); print pack("C", int rand 256) for 1 .. 3.5 * 131072' > "$v/template/etc_ro/ap_userdata.img"
    index=$(awk -v n="\"$vol\"" '$4 == n { print substr($1, 4, length($1) - 4) }' "$v/template/proc/mtd")
    other=$(awk -v n="\"$vol\"" '$4 != n && ($4 == "\"userdata\"" || $4 == "\"nvrofs\"") { print substr($1, 4, length($1) - 4) }' \
            "$v/template/proc/mtd")
    # The good blocks once rebuilt: the image (none for the read-only volume), then erased bytes.
    size=$("$bin/flashimg" dump "$v/template/dev/mtd$index" | wc -c)
    factory=/dev/null; [ "$vol" != userdata ] || factory=$v/template/etc_ro/ap_userdata.img
    perl -e 'local $/; my $d = <STDIN> // ""; print $d, "\xff" x ($ARGV[0] - length $d)' "$size" < "$factory" > "$v/want.img"
    { echo "TEMPLATE=$v/template"; echo "VOL_INDEX=$index"; echo "OTHER_INDEX=$other"; echo "WANT=$v/want.img"; } > "$v/env"
    cp -a "$v/template" "$v/count"
    "$bin/flashimg" powercut "$v/count/dev/mtd$index" 1000000 >/dev/null
    "$devroot" run "$v/count" -- /usr/bin/volguard > "$v/count.out" 2>&1 || die_setup "volguard-cut: volguard fails without cuts"
    cmp -s <("$bin/flashimg" dump "$v/count/dev/mtd$index") "$v/want.img" ||
      die_setup "volguard-cut: the rebuild of $vol without cuts is not the factory image"
    left=$(getfattr --only-values -n user.nand.powercut "$v/count/dev/mtd$index" 2>/dev/null || echo 1000000)
    for ((i = 1; i <= 1000000 - left; i++)); do echo "$vol flash $i"; done >> "$work/volguard.cases"
    rm -rf "$v/count"
  done
  add_cases volguard-cut "$work/volguard.cases"
fi

sampled=
[ "$sample" = 1 ] || sampled=" (a sample: 1 in $sample cut points of each kind, --from $from)"
[ -s "$cases" ] || { echo "torture: no case to run" >&2; exit 2; }
n_scenarios=$(( $(wc -l < "$work/scenarios") + $(wc -l < "$work/device-scenarios") ))
echo "torture: $(wc -l < "$cases") cases over $n_scenarios scenarios, $jobs at a time$sampled"
tr '\n' '\0' < "$cases" | xargs -0 -P "$jobs" -I{} sh -c "exec \"$self\" --case \"$bin\" \"$work\" {}" \
  > "$work/results" || { echo "torture: some cases could not run" >&2; }
# A case that printed nothing was not judged: it counts against the run.
missing=$(( $(wc -l < "$cases") - $(wc -l < "$work/results") ))
awk -v d=" $device_scenarios " 'index(d, " " $1 " ") == 0' "$work/results" > "$work/results.cuts"
awk -v d=" $device_scenarios " 'index(d, " " $1 " ") > 0' "$work/results" > "$work/results.device"

# The tables.
[ ! -s "$work/scenarios" ] || awk '
  { split($1, s, "-full"); sc = s[1]; v = $2; key = sc " " v
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if ($4 == "unreached") { next }
    tried[key]++; out[key, $4]++; total[$4]++; all++ }
  END {
    printf "%-12s %-13s %6s %8s %8s %8s\n", "scenario", "variant", "cuts", "reached", "gave-up", "bricked"
    for (i = 1; i <= n; i++) { k = order[i]; split(k, p, " ")
      printf "%-12s %-13s %6d %8d %8d %8d\n", p[1], p[2], tried[k], out[k, "reached"], out[k, "gaveup"], out[k, "bricked"] }
    printf "%-26s %6d %8d %8d %8d\n", "all", all, total["reached"], total["gaveup"], total["bricked"] }' "$work/results.cuts"
grep ' bricked' "$work/results.cuts" | head -n 20 || true
[ ! -s "$work/device-scenarios" ] || awk '
  NR == FNR { order[++n] = $1; next }
  { if ($4 == "unreached") next
    tried[$1]++; out[$1, $4]++; total[$4]++; all++ }
  END {
    printf "%-14s %6s %8s %8s %8s %8s\n", "scenario", "cases", "reached", "gave-up", "bricked", "stuck"
    for (i = 1; i <= n; i++) { k = order[i]
      printf "%-14s %6d %8d %8d %8d %8d\n", k, tried[k], out[k, "reached"], out[k, "gaveup"], out[k, "bricked"], out[k, "stuck"] }
    printf "%-14s %6d %8d %8d %8d %8d\n", "all", all, total["reached"], total["gaveup"], total["bricked"], total["stuck"] }' \
  "$work/device-scenarios" "$work/results.device"
grep -E ' (bricked|stuck)( |$)' "$work/results.device" | head -n "${TORTURE_SHOW:-60}" || true
[ "$missing" = 0 ] || echo "torture: $missing cases gave no result"
echo "torture: $((SECONDS - start)) s"
[ "$missing" = 0 ] && ! grep -q ' bricked' "$work/results.cuts" && ! grep -qE ' (bricked|stuck)( |$)' "$work/results.device"
