#!/usr/bin/env bash
# ".lzma" corpus: which lzma_alone 9.22 settings give files that the file-list
# builder can carry as a patch ("M" line). The device writes the new file itself,
# re-encoding the new content with the old file's header settings (lc, lp, pb,
# dictionary) and its own coder (level 9: normal mode, bt4, 273 fast bytes), so a
# pair qualifies only when that re-encoding is the new file byte for byte.
#
#   bench/filelist/lzma_corpus.sh [BUILD_DIR]
#
# BUILD_DIR (default ./build-bench) holds bin/bench_lzma_check and bin/fota_treediff:
#   FOTA_BUILD_DIR=$PWD/build-bench FOTA_CONFIGURE_ONLY=1 scripts/build.sh
#   ninja -C build-bench bench_lzma_check fota_treediff
# Inputs: text (made here), machine code (the .text section of fota_treediff) and
# already-compressed data (gzip output), about 16-96 KiB and 1 MiB each; each has a
# new version with small edits, coded with the same switches. Every pair goes
# through the builder's check (bench_lzma_check), and all of them at once through
# fota_treediff as two trees, whose M and A lines must agree with the check.
# Not part of ctest or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
check=$build/bin/bench_lzma_check treediff=$build/bin/fota_treediff
for p in "$check" "$treediff"; do
  [ -x "$p" ] || { echo "build $(basename "$p") first (see the head of this script)"; exit 1; }
done
command -v lzma_alone >/dev/null || { echo "lzma_alone missing: run bench/filelist/setup.sh"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fota-lzma-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/old" "$work/new"

# ---------------------------------------------------------------- inputs
# text SEED BYTES: lines of words (frequent ones more often), numbers, settings.
text() {
  perl -e '
    srand($ARGV[0]);
    my @w = qw(the of and to in a is that for it as with was on be by at this from or are an which
      have not had but all were when we there can one been more if no out so what up their time
      about would into has them only other new some could these two may first then do any like
      my now over such our man me even most made after also did many before must through back
      years where much your way well down should because each just those people how too little
      state good very make world still own see men work long get here between both life being
      under never day same another know while last might us great old year off come since against
      go came right used take three interface address route gateway modem signal band carrier
      network packet buffer timeout retry enable disable status config value default device
      firmware version update error warning info debug level channel power battery session);
    my $out = "";
    while (length($out) < $ARGV[1]) {
      my $r = rand();
      if ($r < 0.15) {
        $out .= sprintf("%s.%s = %d\n", $w[int(rand(40)) + 180], $w[int(@w * rand()**2)], int(rand(100000)));
      } else {
        my $n = 4 + int(rand(12));
        $out .= join(" ", map { $w[int(@w * rand()**3)] } 1 .. $n) . ".\n";
      }
    }
    print substr($out, 0, $ARGV[1]);' "$1" "$2"
}
# edit_text SEED: 5 lines replaced, 2 inserted, 1 removed.
edit_text() {
  perl -e '
    srand($ARGV[0]); my @l = <STDIN>;
    for (1 .. 5) { $l[int(rand(@l))] = "changed line " . int(rand(1e6)) . " of the new version.\n" }
    for (1 .. 2) { splice(@l, int(rand(@l)), 0, "inserted line " . int(rand(1e6)) . "\n") }
    splice(@l, int(rand(@l)), 1);
    print @l;' "$1"
}
# edit_bytes SEED: 12 words changed, 200 bytes from elsewhere inserted, 40 removed.
edit_bytes() {
  perl -e '
    srand($ARGV[0]); local $/; my $d = <STDIN>;
    for (1 .. 12) { substr($d, int(rand(length($d) - 4)), 4) = pack("V", int(rand(2**32))) }
    my $from = int(rand(length($d) - 200));
    substr($d, int(rand(length($d))), 0) = substr($d, $from, 200);
    substr($d, int(rand(length($d) - 40)), 40) = "";
    print $d;' "$1"
}

text 1 16384 > "$work/in/text-16k"
text 2 1048576 > "$work/in/text-1m"
objcopy -O binary --only-section=.text "$treediff" "$work/code.text"
head -c 1048576 "$work/code.text" > "$work/in/code-1m"
dd if="$work/code.text" of="$work/in/code-96k" bs=1024 skip=1536 count=96 status=none
[ "$(stat -c %s "$work/in/code-1m")" = 1048576 ] && [ "$(stat -c %s "$work/in/code-96k")" = 98304 ] ||
  { echo "the .text of fota_treediff is under 1.6 MiB"; exit 1; }
# Whole gzip streams first: head would end gzip early, which pipefail reports.
text 3 4194304 | gzip -9 -n > "$work/comp.gz"; head -c 1048576 "$work/comp.gz" > "$work/in/comp-1m"
text 4 131072 | gzip -9 -n > "$work/comp.gz"; head -c 32768 "$work/comp.gz" > "$work/in/comp-32k"
inputs=(text-16k text-1m code-96k code-1m comp-32k comp-1m)
for i in "${inputs[@]}"; do
  case $i in
    text-*) edit_text 5 < "$work/in/$i" > "$work/in/$i.new" ;;
    *) edit_bytes 6 < "$work/in/$i" > "$work/in/$i.new" ;;
  esac
done

# ---------------------------------------------------------------- settings
# name|switches. The device's coder is "-a1 -fb273" (bt4 and the match-finder
# cycles that follow from fb are lzma_alone's defaults too).
settings=(
  "default|"
  "a1-fb273|-a1 -fb273"
  "a1-fb273-bt4|-a1 -fb273 -mfbt4"
  "a1-fb273-mt1|-a1 -fb273 -mt1"
  "a1-fb273-mt2|-a1 -fb273 -mt2"
  "d16|-a1 -fb273 -d16"
  "d18|-a1 -fb273 -d18"
  "d20|-a1 -fb273 -d20"
  "d22|-a1 -fb273 -d22"
  "d24|-a1 -fb273 -d24"
  "d25|-a1 -fb273 -d25"
  "d27|-a1 -fb273 -d27"
  "d28|-a1 -fb273 -d28"
  "default-d16|-d16"
  "default-d20|-d20"
  "default-d25|-d25"
  "fb5|-a1 -fb5"
  "fb32|-a1 -fb32"
  "fb64|-a1 -fb64"
  "fb128|-a1 -fb128"
  "fb272|-a1 -fb272"
  "a0|-a0"
  "a0-fb273|-a0 -fb273"
  "bt2|-a1 -fb273 -mfbt2"
  "bt3|-a1 -fb273 -mfbt3"
  "hc4|-a1 -fb273 -mfhc4"
  "lc0-lp0-pb0|-a1 -fb273 -lc0 -lp0 -pb0"
  "lc1-lp1-pb1|-a1 -fb273 -lc1 -lp1 -pb1"
  "lc4|-a1 -fb273 -lc4"
  "lc8|-a1 -fb273 -lc8"
  "lc0-lp2|-a1 -fb273 -lc0 -lp2"
  "pb0|-a1 -fb273 -pb0"
  "pb4|-a1 -fb273 -pb4"
  "mc152|-a1 -fb273 -mc152"
  "mc32|-a1 -fb273 -mc32"
  "mc1000|-a1 -fb273 -mc1000"
  "eos|-a1 -fb273 -eos"
  "default-eos|-eos"
)

start=$(date +%s)
pairs=()
for s in "${settings[@]}"; do
  name=${s%%|*} switches=${s#*|}
  for i in "${inputs[@]}"; do
    read -r -a sw <<< "$switches"
    lzma_alone e "$work/in/$i" "$work/old/$name.$i.lzma" "${sw[@]}" > /dev/null 2>&1 ||
      { echo "lzma_alone e $i $switches failed"; exit 1; }
    lzma_alone e "$work/in/$i.new" "$work/new/$name.$i.lzma" "${sw[@]}" > /dev/null 2>&1 ||
      { echo "lzma_alone e $i.new $switches failed"; exit 1; }
    pairs+=("$work/old/$name.$i.lzma" "$work/new/$name.$i.lzma")
  done
done
"$check" "${pairs[@]}" > "$work/checks"
# The builder itself on the whole corpus as two trees.
"$treediff" "$work/old" "$work/new" --mount-point /mnt/userfs > "$work/list"
took=$(( $(date +%s) - start ))

# ---------------------------------------------------------------- report
printf '%-13s %-30s' setting switches
for i in "${inputs[@]}"; do printf ' %-8s' "$i"; done
printf ' %s\n' "why not"
k=0 yes=0 total=0 disagree=0
: > "$work/details"
for s in "${settings[@]}"; do
  name=${s%%|*} switches=${s#*|}
  printf '%-13s %-30s' "$name" "${switches:-(none)}"
  whys=()
  for i in "${inputs[@]}"; do
    k=$((k + 1)); total=$((total + 1))
    IFS=$'\t' read -r ok way why < <(sed -n "${k}p" "$work/checks")
    printf ' %-8s' "$ok"
    [ "$ok" = yes ] && yes=$((yes + 1))
    # The builder's list: an M line for the file when it qualifies, an A line otherwise.
    kind=$(awk -F';' -v p="$name.$i.lzma" '$2 == p { print $1 }' "$work/list")
    if { [ "$ok" = yes ] && [ "$kind" != M ]; } || { [ "$ok" = no ] && [ "$kind" != A ]; }; then
      disagree=$((disagree + 1)); echo "  $name $i: check says $ok ($way), fota_treediff wrote ${kind:-no line}" >> "$work/details"
    fi
    if [ "$ok" = no ]; then
      # The kind of reason, without the offsets.
      whys+=("$(sed -e 's/ at byte [0-9]*//' -e 's/ from byte .*//' <<< "$why")")
      grep -q "^  $name:" "$work/details" || echo "  $name: $i: $why" >> "$work/details"
    fi
  done
  printf ' %s\n' "$(printf '%s\n' "${whys[@]}" | sort -u | grep . | paste -sd';' || true)"
done
echo
echo "$yes of $total pairs qualify for an M line (lzma_alone 9.22 coded both files; the device re-encodes)"
echo "fota_treediff on the corpus: $(grep -c '^M;' "$work/list" || true) M lines, $(grep -c '^A;' "$work/list" || true) A lines;" \
  "disagreements with the check: $disagree"
echo "first reason per setting that does not always qualify (and any disagreement):"
cat "$work/details"
echo "inputs: $(for i in "${inputs[@]}"; do printf '%s %d/%d  ' "$i" "$(stat -c %s "$work/in/$i")" "$(stat -c %s "$work/in/$i.new")"; done)"
echo "time: ${took} s"
