#!/usr/bin/env bash
# Installs what the file-list benchmarks need beyond scripts/setup.sh: the
# reference tools, GNU time, python3 and objcopy (binutils).
set -euo pipefail
"$(dirname "$0")/../../scripts/setup.sh" bsdiff zstd xz-utils lzma-alone time python3 binutils
