#!/usr/bin/env bash
# A file-list upgrade of a real tree that no one here made: the installed files
# of a set of Debian packages (debian_trees.sh), from their oldest to their
# newest version on the mirror. The package builder diffs the two archives, a
# simulated device holding the old tree runs the passes its boot flags ask, and
# the mounted tree must then be the new one: every file's bytes, modes and
# link targets, no entry extra or missing, status 2, the work folder gone, the
# boot flag back on the main system.
#
# Then power cuts on a second device, whose /cache and tree sit on the
# power-loss layer: strace kills the pass on entering an fsync of the file an
# "M" line is patching, first half-way through the segments of the largest
# in-place rewrite (its last segment write not durable), then, in the rerun,
# right after the new content of a whole-file patch half-way down the M lines
# (its line still in progress). Each cut must land on its line and leave every
# other file old or new; the runs after the last cut must reach the end state
# above.
#
#   realtree.sh BINDIR [WORK]
#     WORK keeps the downloaded .debs and the two archives across runs
#     (default: BINDIR/../realtree); each run's devices go in a temporary
#     folder under it, removed at the end unless REALTREE_KEEP is set.
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: realtree.sh BINDIR [WORK]" >&2; exit 2; }
bin=$(cd "$1" && pwd)
mkdir -p "${2:-$bin/../realtree}"
keep=$(cd "${2:-$bin/../realtree}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
devroot=$bin/devroot
treecmp=$top/simdevice/treecmp
fs=userfs
mount_point=/mnt/$fs
start=$(date +%s)

for tool in strace perl; do
  command -v "$tool" >/dev/null || { echo "realtree: $tool is not on PATH" >&2; exit 1; }
done

work=$(mktemp -d "$keep/run.XXXXXX")
[ -n "${REALTREE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# strace's options reach devroot as words of one variable.
[[ $work != *[[:space:]]* ]] || { echo "realtree: WORK must have no blanks in its path: $work" >&2; exit 2; }

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
status_of() { cat "$1/cache/kovo_fota/update_status" 2>/dev/null || echo none; }
boot_target() { "$bin/devstate" "$1" --boot-flag; }
on_device() { # DEVICE CONSOLE CMD...: a run is a boot; its status is the device's business
  local dev=$1 console=$2; shift 2
  "$devroot" run "$dev" -- "$@" > "$console" 2>&1 || true
}
# The last file-list line a console shows the installer starting.
last_line() { grep -o 'file_list:.*' "$1" | tail -n 1 | cut -c 11-; }

# End state: "" or why not.
end_state() { # DEVICE
  local dev=$1 diff
  if [ "$(status_of "$dev")" != 2 ]; then echo "status $(status_of "$dev")"; return; fi
  if [ -d "$dev/cache/kovo_fota/upgrade_temp" ]; then echo "work folder left"; return; fi
  if [ -e "$dev/tmp/$fs" ] || [ -e "$dev/tmp/$fs.zip" ]; then echo "unpacked payload left in /tmp"; return; fi
  if [ "$(boot_target "$dev")" != main ]; then echo "boot flag not on the main system"; return; fi
  if ! diff=$("$treecmp" --max 10 "$dev/.sim/fs/$fs" "$new_want" 2>&1); then echo "tree: $diff"; return; fi
}

# ---------------------------------------------------------------- trees, package
echo "== Debian package trees"
"$top/tests/e2e/debian_trees.sh" "$keep/trees" | tee "$work/trees.report"
old_tar=$keep/trees/old.tar new_tar=$keep/trees/new.tar
new_want=$new_tar
ln -s "$old_tar" "$work/old.tar"
ln -s "$new_tar" "$work/new.tar"

cat > "$work/manifest.json" <<EOF
{
  "src_version": "ROUTER_V1.0.0", "dst_version": "ROUTER_V1.0.1",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": "$fs", "kind": "fs", "size": "1M"}]},
  "recovery": [],
  "system": [{"name": "$fs", "type": "fs"}],
  "mounts": [{"name": "$fs", "mount_point": "$mount_point", "mount_type": "jffs2"}],
  "partitions": [
    {"name": "$fs", "method": "file_list", "old": "old.tar", "new": "new.tar", "memory_budget": 8388608}
  ]
}
EOF
echo "== package"
t=$(date +%s%N)
"$bin/fota_pkgbuild" "$work/manifest.json" -o "$work/delta.package" | tee "$work/build.report"
build_ms=$(ms_since "$t")
kinds=$(grep -o 'lines: .*;' "$work/build.report" | sed 's/^lines: //; s/;$//')
ways=$(grep -o 'changed files: .*' "$work/build.report" | sed 's/^changed files: //')
[ -n "$kinds" ] || { echo "realtree: the builder's report has no line counts"; exit 1; }

# A device holding the old tree, the package in /cache, the checks of the
# verify pass satisfied; the recovery pass leaves the boot flag on recovery.
make_device() { # DIR [devroot create options]
  local dev=$1; shift
  "$devroot" create "$dev" --bin "$bin/fota_ulo" --bin "$bin/nvserviced:/sbin/nvserviced" --fotaflag \
    --nv "cfg:cr_inner_version=ROUTER_V1.0.0" --nv "cfg:fota_update_space_threshold=1024" \
    --file "$work/delta.package:/cache/kovo_fota/delta.package" --mtd updateflag:256K --mtd "$fs:1M" \
    --fs "$fs:$old_tar" "$@" > "$dev.create" 2>&1 || { cat "$dev.create"; return 1; }
  if ! "$treecmp" --max 5 "$dev/.sim/fs/$fs" "$old_tar"; then
    echo "realtree: the new device does not hold the old tree"; return 1
  fi
  on_device "$dev" "$dev.verify" /usr/bin/fota_ulo -u verify
  if [ "$(cat "$dev/tmp/check_fota_package" 2>/dev/null)" != 1 ]; then
    echo "realtree: verification refused the package"; tail -n 20 "$dev.verify"; return 1
  fi
  on_device "$dev" "$dev.recovery" /usr/bin/fota_ulo -u recovery
}

# ---------------------------------------------------------------- the upgrade
echo "== upgrade on the device"
dev=$work/device
make_device "$dev"
# Every fsync the pass makes, with its file: the cut points below come from it.
pass_ms=0 passes=0
while [ "$(boot_target "$dev")" = recovery ] && [ "$passes" -lt 4 ]; do
  passes=$((passes + 1))
  t=$(date +%s%N)
  DEVROOT_WRAP="strace -qq -y -o $work/fsync.$passes -e trace=fsync" \
    on_device "$dev" "$work/system.$passes" /usr/bin/fota_ulo -u system
  pass_ms=$((pass_ms + $(ms_since "$t")))
done
why=$(end_state "$dev")
if [ -n "$why" ]; then
  echo "FAILED: the upgrade does not reach the new tree: $why"
  tail -n 30 "$work/system.$passes"
  exit 1
fi
echo "upgrade: $passes system pass(es), $pass_ms ms, tree equal to the new one"

# ---------------------------------------------------------------- power cuts
# "PATH K" per cut, in list order: the K-th fsync of PATH, from the M lines the
# console shows and the fsyncs the trace shows for each file.
grep -o 'file_list:M;[^;]*' "$work/system.1" | cut -c 13- > "$work/m_paths"
cut_points=$(perl -e '
  my ($top, $trace, $mlist) = @ARGV;
  my %n;
  open(my $t, "<", $trace) or die "$trace: $!";
  while (<$t>) { $n{$1}++ if m{^fsync\(\d+<\Q$top\E/(.*)>\)} }
  open(my $m, "<", $mlist) or die "$mlist: $!"; chomp(my @m = <$m>);
  my %at; @at{@m} = 0 .. $#m;
  my @cuts;
  # In place: the file with the most synced segments, half-way through them.
  my ($big) = sort { ($n{$b} // 0) <=> ($n{$a} // 0) || $a cmp $b } @m;
  push @cuts, [$big, int(($n{$big} + 1) / 2)] if ($n{$big} // 0) >= 3;
  # Whole-file patch: the middle one of the files synced once, right after its write.
  my @once = grep { ($n{$_} // 0) == 1 } @m;
  push @cuts, [$once[int(@once / 2)], 1] if @once;
  print "$_->[0] $_->[1]\n" for sort { $at{$a->[0]} <=> $at{$b->[0]} } @cuts;' \
  "$dev$mount_point" "$work/fsync.1" "$work/m_paths")
n_cuts=$(printf '%s\n' "$cut_points" | grep -c . || true)
if [ "$n_cuts" -lt 2 ]; then
  echo "FAILED: no cut points in the middle of the M lines (have: $cut_points)"; exit 1
fi

# Regular files of TREE whose bytes are neither those of OLD nor those of NEW.
files_between() { # OLD NEW TREE
  perl -MFile::Find -e '
    my ($old, $new, $tree) = @ARGV;
    my $seen = 0;
    sub slurp { open(my $f, "<:raw", $_[0]) or return undef; local $/; my $d = <$f>; $d // "" }
    find({ no_chdir => 1, wanted => sub {
      return if -l $_ || ! -f _;
      $seen++;
      my $rel = substr($_, length($tree) + 1);
      my $size = -s _;
      my $d;
      for my $side ($old, $new) {
        my $p = "$side/$rel";
        next if -l $p || ! -f _ || -s _ != $size;
        $d //= slurp($_);
        return if slurp($p) eq $d;
      }
      print "$rel\n";
    } }, $tree);
    $seen or die "files_between: no files in $tree\n";' "$@"
}

echo "== power cuts"
mkdir "$work/old" "$work/new"
tar -xpf "$old_tar" --numeric-owner -C "$work/old"
tar -xpf "$new_tar" --numeric-owner -C "$work/new"
new_want=$work/new
cut=$work/cut
make_device "$cut" --powerloss "$bin/powerfs"
t=$(date +%s%N)
run=0 cuts_done=0
mapfile -t points <<< "$cut_points"
for point in "${points[@]}"; do
  path=${point% *} k=${point##* }
  run=$((run + 1))
  DEVROOT_WRAP="strace -qq -o $cut.strace.$run -P $cut$mount_point/$path -e trace=fsync -e inject=fsync:signal=KILL:when=$k" \
    on_device "$cut" "$cut.run.$run" /usr/bin/fota_ulo -u system
  stopped_at=$(last_line "$cut.run.$run")
  if [ "$(status_of "$cut")" = 2 ] || [[ $stopped_at != "M;$path;"* ]]; then
    echo "FAILED: run $run was not cut at fsync $k of $path (status $(status_of "$cut"), last line ${stopped_at:0:100})"
    exit 1
  fi
  # Every file but the one of the line cut (and its hard links) is old or new.
  between=$(files_between "$work/old" "$work/new" "$cut/.sim/fs/$fs")
  stray=
  while IFS= read -r f; do
    [ -z "$f" ] || [ "$cut/.sim/fs/$fs/$f" -ef "$cut/.sim/fs/$fs/$path" ] || stray="$stray $f"
  done <<< "$between"
  if [ -n "$stray" ]; then
    echo "FAILED: after the cut at fsync $k of $path, files neither old nor new:$stray"; exit 1
  fi
  echo "run $run: cut at fsync $k of $path; files neither old nor new: $(printf '%s' "$between" | grep -c . || true)"
  cuts_done=$((cuts_done + 1))
done
while [ "$(boot_target "$cut")" = recovery ] && [ "$run" -lt $((n_cuts + 3)) ]; do
  run=$((run + 1))
  on_device "$cut" "$cut.run.$run" /usr/bin/fota_ulo -u system
done
why=$(end_state "$cut")
if [ -n "$why" ]; then
  echo "FAILED: after $cuts_done cuts and $((run - cuts_done)) more run(s): $why"
  tail -n 30 "$cut.run.$run"
  exit 1
fi
cut_ms=$(ms_since "$t")
echo "power cuts: $cuts_done cuts, then $((run - cuts_done)) run(s) to the end; tree equal to the new one ($cut_ms ms)"

# ---------------------------------------------------------------- summary
echo "== summary"
sed 's/^/  /' "$work/trees.report"
echo "  package $(stat -c %s "$work/delta.package") bytes, built in $build_ms ms"
echo "  lines: $kinds"
echo "  changed files: $ways"
echo "  system pass: $pass_ms ms (traced for fsyncs)"
echo "  power cuts: $cuts_done, end state reached in $cut_ms ms"
echo "  whole test: $(( $(date +%s) - start )) s"
