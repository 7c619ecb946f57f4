#!/usr/bin/env bash
# Checks of the layering that anyone can run (scripts/test-arm.sh runs them):
#  - the layers below the installer (devices, runner, nvclient, common) include
#    nothing of the installer, the host tools, the simulated device or the tests;
#  - no source of the router's programs includes the simulated device or the
#    tests, and no host tool the tests (test code apart: *_test.cpp and
#    fuzz_*.cpp); the dry run reads a simulated device through its library;
#  - test support lives in tests/support: no product folder holds a header of
#    it (one named *test*, or one that includes GoogleTest or the tests);
#  - the programs the router runs (the device build's release/) hold no NAND
#    model, and volguard does not carry the installer's log file.
#   FOTA_ARM_BUILD_DIR (default build-arm); it must have been built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arm=${FOTA_ARM_BUILD_DIR:-$top/build-arm}
fail=0
say() { echo "check-layers: $*"; fail=1; }

product="installer devices runner nvclient common volguard pendra netnudge hosttools"
# Product sources: not tests or fuzz targets.
sources() { (cd "$top" && find "$@" -name '*.cpp' -o -name '*.h' | grep -v -E '(_test\.cpp|/fuzz_[^/]*\.cpp)$' || true); }
includes() {  # FOLDERS... -- PATTERN
  local dirs=() pattern
  while [ "$1" != -- ]; do dirs+=("$1"); shift; done
  pattern=$2
  for f in $(sources "${dirs[@]}"); do
    grep -n -E "^#include \"($pattern)/" "$top/$f" | sed "s|^|  $f:|" || true
  done
}
up=$(includes devices runner nvclient common -- 'installer|hosttools|simdevice|tests')
[ -z "$up" ] || { say "the layers below the installer include one above them:"; echo "$up"; }
device="installer devices runner nvclient common volguard pendra netnudge"
# shellcheck disable=SC2086  # the folder lists split on purpose
sim=$(includes $device -- 'simdevice|tests')
[ -z "$sim" ] || { say "the router's code includes the simulated device or the tests:"; echo "$sim"; }
# The host tools read a simulated device through its library (the dry run), never the tests.
hosttests=$(includes hosttools -- 'tests')
[ -z "$hosttests" ] || { say "the host tools include the tests:"; echo "$hosttests"; }
# shellcheck disable=SC2086
helpers=$(cd "$top" && find $product -name '*.h' | sort | while read -r f; do
  case ${f##*/} in *test*) echo "  $f"; continue ;; esac
  if grep -q -E '^#include [<"](gtest/|gmock/|tests/)' "$f"; then echo "  $f"; fi
done)
[ -z "$helpers" ] || { say "test support outside tests/support:"; echo "$helpers"; }

for p in fota_ulo volguard; do
  f=$arm/release/$p
  [ -f "$f" ] || { echo "check-layers: no $f (scripts/build-arm.sh builds it)"; exit 2; }
  # The NAND model's functions and the names of its image attributes.
  model=$(arm-linux-gnueabihf-nm -C "$f" | grep -E ' (nand_[a-z_]+\(|flash_file_ops_model)' || true)
  [ -z "$model" ] || { say "$p carries the NAND model:"; sed -n '1,3s/^/  /p' <<< "$model"; }
  if strings "$f" | grep 'user\.nand' > /dev/null; then say "$p names the NAND model's attributes"; fi
done
if strings "$arm/release/volguard" | grep '/cache/kovo_fota/ulo\.log' > /dev/null; then
  say "volguard carries the installer's log file"
fi
[ $fail = 0 ] && echo "check-layers: layers point down; the router's programs hold no simulation code"
exit $fail
