#!/usr/bin/env bash
# The builder's method "auto" on every pair: the payload it stores against the
# image diff's and the whole image's (each zipped when that is smaller), and the
# check that auto never sends more than the smaller of the two.
#
#   [PAIRS='p15 p16'] bench/patch/auto.sh [PAIRS_DIR] [BUILD_DIR]
#
# The pairs are run.sh's (made when missing). Not part of ctest or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pairs=$(mkdir -p "${1:-$top/bench-pairs}" && cd "${1:-$top/bench-pairs}" && pwd)
pkgbuild=${2:-$top/build}/bin/fota_pkgbuild
[ -x "$pkgbuild" ] || { echo "build fota_pkgbuild first (scripts/build.sh)"; exit 1; }
[ -f "$pairs/p10_new.bin" ] || "$here/make-pairs.sh" "$pairs" >/dev/null
[ -f "$pairs/p17_new.bin" ] || "$here/make-update-pairs.sh" "$pairs" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# payload METHOD OLD NEW: "upgrade_type bytes" of the one partition's record.
payload() {
  local method=${1:+\"method\": \"$1\", }
  cat > "$work/m.json" <<JSON
{"src_version": "A", "dst_version": "B", "delta_version": 3, "hash": "sha256", "recovery": [], "system": ["img"],
 "partitions": [{"name": "img", $method"device": "mtd", "old": "$2", "new": "$3", "zipped": "auto"}]}
JSON
  "$pkgbuild" "$work/m.json" -o "$work/x.package" --quiet
  "$pkgbuild" inspect "$work/x.package" --json |
    python3 -c 'import json, sys; p = json.load(sys.stdin)["partitions"][0]; print(p["method"], p["payload_bytes"])'
}

printf '%-4s %10s %10s %10s  %-10s %s\n' pair new-B diff-B whole-B auto-sends auto-B
bad=0
for p in ${PAIRS:-$(cd "$pairs" && ls p*_old.bin | sed 's/_old.bin//' | sort -V)}; do
  old=$pairs/${p}_old.bin new=$pairs/${p}_new.bin
  read -r _ diff < <(payload image_diff "$old" "$new")
  read -r _ whole < <(payload overwrite "$old" "$new")
  read -r method chosen < <(payload "" "$old" "$new")
  smaller=$(( diff < whole ? diff : whole ))
  flag=""; [ "$chosen" -le "$smaller" ] || { flag="  MORE THAN THE SMALLER"; bad=1; }
  printf '%-4s %10d %10d %10d  %-10s %d%s\n' "$p" "$(stat -c %s "$new")" "$diff" "$whole" "$method" "$chosen" "$flag"
done
exit $bad
