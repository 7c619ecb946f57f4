#!/usr/bin/env bash
# Power-cut sweep of a file-list upgrade: a system pass that turns a mounted
# tree into the new one with every kind of line (folders and files added and
# deleted, links added, changed and removed, a kind change, a mode change, a
# bsdiff file, a ".lzma" file re-encoded, one file grown and one shrunk through
# several segments). The tree and /cache sit on the power-loss layer, so a cut
# also drops what was not synced. Cut points: every mutating system call of
# the installer that is not a write to its log or console (strace kills it on
# entering the call), and every numbered checkpoint of the segmented rewrite
# (the log write of "**N**"). After each cut:
#   - at most one file of the tree is neither its old nor its new version (the
#     line in progress, which its backup or its segment record can finish);
#   - the pass is run again (every fifth case takes a second cut in the rerun)
#     until it ends; the tree must then be exactly the new tree, status 2, the
#     work folder gone (or holding only the finished record), the boot flag
#     asking for the main system.
#
#   fs_powercut.sh BINDIR [--sample K] [--from P] [--jobs N]
#     --sample K   every K-th cut point only (default 1: all)
#     --from P     start at the P-th cut point (cases keep their numbers); with
#                  --sample, P is taken modulo K and defaults to FOTA_SWEEP_FROM
#                  (else 1), so that the sample can move along
#     --jobs N     cases at once (default: number of cores)
set -euo pipefail

if [ "${1:-}" = --case ]; then shift; MODE=case; else MODE=main; fi
bin=$(cd "$1" && pwd); shift
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$bin/devroot
treecmp=$top/simdevice/treecmp
. "$top/simdevice/sample_device.sh"
self=$top/tests/e2e/fs_powercut.sh
fs=userfs

pass() { # DEVICE LOG [WRAP]
  DEVROOT_WRAP=${3:-} "$devroot" run "$1" -- /usr/bin/fota_ulo -u system > "$2" 2>&1 || true
}

# Regular files of TREE whose content is neither that of OLD nor that of NEW.
files_between() { # OLD NEW TREE
  perl -MFile::Find -e '
    my ($old, $new, $tree) = @ARGV;
    sub slurp { open(my $f, "<", $_[0]) or return undef; local $/; my $d = <$f>; $d // "" }
    find({ no_chdir => 1, wanted => sub {
      return if -l $_ || ! -f $_;
      my $rel = substr($_, length($tree) + 1);
      my $d = slurp($_);
      for my $side ($old, $new) {
        my $p = "$side/$rel";
        return if ! -l $p && -f $p && slurp($p) eq $d;
      }
      print "$rel\n";
    } }, $tree);' "$@"
}

status_of() { cat "$1/cache/kovo_fota/update_status" 2>/dev/null || echo none; }

# ---------------------------------------------------------------- one case
# fs_powercut.sh --case BINDIR WORK NUMBER NAME:K
if [ "$MODE" = case ]; then
  work=$1 number=$2 point=$3
  dev=$(mktemp -d "$work/case.XXXXXX")
  trap 'rm -rf "$dev" "$dev".log.*' EXIT
  cp -a "$work/template/." "$dev/"
  name=${point%%:*} k=${point#*:}
  pass "$dev" "$dev.log.1" "strace -qq -o /dev/null -e inject=$name:signal=KILL:when=$k"
  # Right after the cut: every file is old or new, but for the line in progress.
  odd=$(files_between "$work/old" "$work/new" "$dev/.sim/fs/$fs")
  n_odd=$(printf '%s' "$odd" | grep -c . || true)
  if [ "$n_odd" -gt 1 ]; then
    echo "BROKEN $point: $n_odd files neither old nor new after the cut: $(echo $odd)"; exit 0
  fi
  # The device reboots into recovery, and so runs the pass again, for as long
  # as the boot flag asks for it.
  for run in 2 3 4 5; do
    [ "$(sample_boot_target "$dev")" = recovery ] || break
    wrap=
    # A second cut early in the first rerun, at the same kind of call.
    if [ "$run" = 2 ] && [ $((number % 5)) = 0 ]; then wrap="strace -qq -o /dev/null -e inject=$name:signal=KILL:when=$(( (k + 1) / 2 ))"; fi
    pass "$dev" "$dev.log.$run" "$wrap"
  done
  why=
  [ "$(status_of "$dev")" = 2 ] || why="status $(status_of "$dev")"
  [ -z "$why" ] && left=$(sample_work_left "$dev") && [ -n "$left" ] && why="work folder left: $(echo $left)"
  [ -z "$why" ] && [ "$(sample_boot_target "$dev")" != main ] && why="boot flag not main"
  if [ -z "$why" ] && ! diff=$("$treecmp" --max 5 "$dev/.sim/fs/$fs" "$work/new" 2>&1); then why="tree: $(echo $diff)"; fi
  if [ -n "$why" ]; then
    echo "FAILED $point: $why"
    tail -n 15 "$(ls "$dev".log.* | sort | tail -n 1)" | sed 's/^/    /'
  else
    echo "REACHED $point"
  fi
  exit 0
fi

# ---------------------------------------------------------------- the sweep
sample=1 from= jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
# A sample's start comes from the environment when not given (CI moves it along).
[ -n "$from" ] || { [ "$sample" = 1 ] && from=1 || from=${FOTA_SWEEP_FROM:-1}; }
[[ $from =~ ^[1-9][0-9]{0,8}$ ]] || { echo "fs_powercut: --from (or FOTA_SWEEP_FROM) takes a number from 1, not '$from'" >&2; exit 2; }
[ "$sample" = 1 ] || from=$(( (from - 1) % sample + 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/fota-fspowercut.XXXXXX")
[ -n "${FS_POWERCUT_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# Deterministic bytes: N of them from seed S.
bytes() { perl -e 'srand($ARGV[1]); my $s = ""; $s .= chr(int rand 256) for 1 .. $ARGV[0]; print $s' "$1" "$2"; }
# The same bytes with every K-th byte from position P replaced.
edited() { perl -e 'local $/; my $d = <STDIN>; for (my $i = $ARGV[1]; $i < length $d; $i += $ARGV[0]) { substr($d, $i, 1) = "z" } print $d' "$1" "$2"; }

old=$work/old new=$work/new
mkdir -p "$old"/{bin,etc,old/deep,lib,share} "$new"/{bin,etc/newdir/inner,lib,share,swap}
bytes 60000 1 > "$old/bin/tool";            bytes 60000 1 | edited 997 10 > "$new/bin/tool"
bytes 3000 2 > "$old/bin/keep";             cp "$old/bin/keep" "$new/bin/keep"
bytes 9000 3 > "$new/bin/newtool"
printf 'mode=1\nname=router\n' > "$old/etc/conf"; printf 'mode=2\nname=router\nwan=on\n' > "$new/etc/conf"
echo gone > "$old/etc/gone"
echo deep > "$old/old/deep/x"
echo inner > "$new/etc/newdir/inner/f"
echo was-a-file > "$old/swap"
echo now-a-folder > "$new/swap/f"
# Settings text: large enough that the decoded content's patch beats the whole file.
perl -e 'srand(7); printf "key%05d=%d\n", $_, int rand 1e9 for 1 .. 20000' > "$work/plain.old"
perl -pe 'srand(8); s/=\d+/"=" . int(rand 1e9)/e if $. % 1000 == 0' "$work/plain.old" > "$work/plain.new"
"$bin/patchgen" lzma "$work/plain.old" "$old/share/data.lzma" --dict 65536 >/dev/null
"$bin/patchgen" lzma "$work/plain.new" "$new/share/data.lzma" --dict 65536 >/dev/null
# Neither fits the memory budget whole (old + new); both fit it in segments
# (the whole current file, the patch, two segments and the dictionaries).
# big.bin grows by text: its segments past the old end travel coded, with no source.
bytes 300000 4 > "$old/share/big.bin"
{ bytes 300000 4 | edited 5003 7; perl -e 'srand(5); printf "entry %06d %s\n", $_, int rand 1e6 for 1 .. 6000'; } > "$new/share/big.bin"
bytes 600000 6 > "$old/share/shrink.bin";   bytes 250000 6 | edited 3001 1 > "$new/share/shrink.bin"
ln -s tool "$old/bin/link1";                ln -s keep "$new/bin/link1"
ln -s ../etc/conf "$old/lib/link2"
ln -s ../share/data.lzma "$new/lib/link3"
ln -s /tmp/run "$new/lib/abs"
chmod 755 "$old/bin/tool" "$new/bin/tool" "$new/bin/keep" "$old/etc/newdir" 2>/dev/null || true
chmod 4755 "$new/bin/newtool"; chmod 644 "$old/bin/keep"; chmod 700 "$new/etc/newdir"; chmod 600 "$new/etc/conf"

cat > "$work/manifest.json" <<EOF
{
  "src_version": "ROUTER_V1.0.0", "dst_version": "ROUTER_V1.0.1",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": "$fs", "kind": "fs", "size": "1M"}]},
  "recovery": [],
  "system": [{"name": "$fs", "type": "fs"}],
  "mounts": [{"name": "$fs", "mount_point": "/mnt/$fs", "mount_type": "jffs2"}],
  "partitions": [
    {"name": "$fs", "method": "file_list", "old": "old", "new": "new", "memory_budget": 800000}
  ]
}
EOF
"$bin/fota_pkgbuild" "$work/manifest.json" -o "$work/delta.package" | tee "$work/build.report"
# The sweep covers every way a changed file travels, or it proves less than it says.
grep -Eq 'changed files: [0-9]+ whole, [1-9][0-9]* lzma, [1-9][0-9]* bsdiff, 2 in place' "$work/build.report" ||
  { echo "the package does not hold every way of changing a file"; exit 1; }
"$devroot" create "$work/template" --bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag \
  --file "$work/delta.package:/cache/kovo_fota/delta.package" --mtd updateflag:256K --mtd "$fs:1M" \
  --fs "$fs:$old" --powerloss "$bin/powerfs" >/dev/null

# One pass without cuts, traced: it must reach the new tree, and its trace
# gives the cut points.
calls=write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,ftruncate,truncate,symlink,symlinkat,chmod,fchmod,fchmodat
# The boot flag as the recovery pass leaves it: the system pass runs from recovery.
"$devroot" run "$work/template" -- /usr/bin/fota_ulo -b 0 > "$work/flag.log" 2>&1
[ "$(sample_boot_target "$work/template")" = recovery ] || { echo "cannot set the boot flag"; cat "$work/flag.log"; exit 1; }
cp -a "$work/template" "$work/count"
pass "$work/count" "$work/count.log" "strace -qq -y -s 256 -o $work/count.trace -e trace=$calls"
if [ "$(status_of "$work/count")" != 2 ] || ! "$treecmp" --max 10 "$work/count/.sim/fs/$fs" "$new"; then
  echo "the pass without power cuts does not reach the new tree"; tail -n 30 "$work/count.log"; exit 1
fi
# NAME:K for every call but writes to the log and the console; the log writes
# of the checkpoints too.
perl -ne '
  next unless /^(\w+)\((.*)/;
  my ($name, $args) = ($1, $2);
  my $k = ++$seen{$name};
  if ($name eq "write" && $args =~ /^\d+<[^>]*ulo\.log>/) { print "$name:$k\n" if $args =~ /\*\*\d+\*\*/; next }
  next if $name eq "write" && $args =~ /^[12]</;
  print "$name:$k\n";' "$work/count.trace" > "$work/points.all"
checkpoints=$(grep -c 'ulo\.log>.*\*\*[0-9]*\*\*' "$work/count.trace" || true)
[ "$checkpoints" -gt 0 ] || { echo "no checkpoint of the segmented rewrite was traced"; exit 1; }
awk -v s="$sample" -v f="$from" 'NR >= f && (NR - f) % s == 0 { print (s == 1 ? NR : ++i), $0 }' \
  "$work/points.all" > "$work/points"
echo "fs power-cut sweep: $(wc -l < "$work/points.all") cut points ($checkpoints checkpoints), running $(wc -l < "$work/points") from --from $from, $jobs at a time"
tr '\n' '\0' < "$work/points" | xargs -0 -P "$jobs" -I{} sh -c "exec \"$self\" --case \"$bin\" \"$work\" {}" \
  > "$work/results"
reached=$(grep -c '^REACHED' "$work/results" || true)
tried=$(wc -l < "$work/points")
grep -v '^REACHED' "$work/results" || true
echo "fs power-cut sweep: tried $tried cut points, $reached reached the new tree"
[ "$reached" = "$tried" ]
