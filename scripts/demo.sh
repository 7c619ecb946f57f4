#!/usr/bin/env bash
# The main job: builds everything, then runs the installer on a fresh simulated
# device and shows what it printed and logged.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
bin=${FOTA_BUILD_DIR:-$top/build}/bin
start=$(date +%s.%N)

dev=$(mktemp -d "${TMPDIR:-/tmp}/fota-demo.XXXXXX")
trap 'rm -rf "$dev"' EXIT
echo "== creating a simulated device in $dev"
"$top/simdevice/devroot" create "$dev" --bin "$bin/fota_ulo"

step() {
  echo
  echo "== device# $*"
  set +e
  "$top/simdevice/devroot" run "$dev" -- "$@"
  echo "== exit status $?"
  set -e
}
step /usr/bin/fota_ulo -v
step /usr/bin/fota_ulo --help

echo
echo "== /cache/kovo_fota/ulo.log on the device"
cat "$dev/cache/kovo_fota/ulo.log"
echo
printf '== done in %.1f s\n' "$(echo "$(date +%s.%N) - $start" | bc 2>/dev/null || echo 0)"
