#!/usr/bin/env bash
# Two real file trees to upgrade: the installed files of a fixed set of Debian
# packages at the lowest and at the highest version the machine's apt sources
# offer, chosen at run time so that the pair follows the mirror.
#
#   debian_trees.sh OUTDIR
#
# Writes OUTDIR/old.tar and OUTDIR/new.tar: the packages' data unpacked in list
# order into one tree per version, archived with numeric owners, the packages'
# modes, links and hard links, names sorted and times fixed, so that the same
# downloads give the same bytes. The .debs stay in OUTDIR/debs and are not
# fetched again. OUTDIR/versions lists "package old new" per line.
#   DEBIAN_TREES_PACKAGES  space-separated list replacing the default one
#   DEBIAN_TREES_MIN       packages with two versions needed (default 5)
set -euo pipefail

[ $# = 1 ] || { echo "usage: debian_trees.sh OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
read -r -a packages <<< "${DEBIAN_TREES_PACKAGES:-libc6 libssl3 openssl perl-base tzdata ca-certificates libcurl4 curl python3.11-minimal libpython3.11-minimal systemd}"
min=${DEBIAN_TREES_MIN:-5}
# Any fixed time: only the bytes of the archives are to depend on the downloads.
epoch=1700000000

die() { echo "debian_trees: $*" >&2; exit 1; }
for tool in apt-cache apt-get dpkg dpkg-deb tar; do
  command -v "$tool" >/dev/null || die "$tool is not on PATH (a Debian-based machine with apt sources is needed)"
done

scratch=$(mktemp -d "$out/.scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$out/debs"

# "package version" for every binary version the sources offer, in one query.
apt-cache madison "${packages[@]}" 2>/dev/null |
  awk -F'|' '$3 !~ /Sources/ { gsub(/ /, "", $1); gsub(/ /, "", $2); if ($2 != "") print $1, $2 }' |
  sort -u > "$scratch/offered"
versions_of() { awk -v p="$1" '$1 == p { print $2 }' "$scratch/offered"; }

# Debian version order (epochs, "~"), which sort -V does not know.
extreme() { # lt|gt VERSION...
  local op=$1 best=$2 v; shift 2
  for v in "$@"; do dpkg --compare-versions "$v" "$op" "$best" && best=$v; done
  echo "$best"
}

# The .deb of PACKAGE at VERSION already here, or nothing.
have_deb() { # PACKAGE VERSION
  # apt writes an epoch's ":" as "%3a" in the file name.
  ls "$out/debs/${1}_${2//:/%3a}_"*.deb 2>/dev/null | head -n 1 || true
}

# The cached .deb of PACKAGE at VERSION, downloaded if missing.
deb_of() { # PACKAGE VERSION
  local pkg=$1 ver=$2 found try
  found=$(have_deb "$pkg" "$ver")
  if [ -n "$found" ]; then echo "$found"; return 0; fi
  local tmp=$scratch/download
  for try in 1 2 3 4; do
    rm -rf "$tmp"; mkdir -p "$tmp"
    chmod 777 "$tmp"  # apt's download user writes here
    if (cd "$tmp" && apt-get download -q "$pkg=$ver" >"$scratch/apt.log" 2>&1); then
      found=$(ls "$tmp"/*.deb 2>/dev/null | head -n 1 || true)
      if [ -n "$found" ] && dpkg-deb --info "$found" >/dev/null 2>&1; then
        mv "$found" "$out/debs/"
        echo "$out/debs/$(basename "$found")"
        return 0
      fi
    fi
    echo "debian_trees: download of $pkg=$ver failed (try $try): $(tail -n 1 "$scratch/apt.log")" >&2
    [ "$try" = 4 ] || sleep $((try * 5))
  done
  return 1
}

# Every .deb not yet here, in one apt-get call (each call reads the package
# lists again, which takes longer than most downloads); what it misses,
# deb_of fetches one by one.
prefetch() { # PACKAGE=VERSION...
  local want=() w f tmp=$scratch/prefetch
  for w in "$@"; do
    [ -n "$(have_deb "${w%%=*}" "${w#*=}")" ] || want+=("$w")
  done
  [ ${#want[@]} -gt 0 ] || return 0
  rm -rf "$tmp"; mkdir -p "$tmp"; chmod 777 "$tmp"
  (cd "$tmp" && apt-get download -q "${want[@]}" >"$scratch/apt.log" 2>&1) || true
  for f in "$tmp"/*.deb; do
    [ -e "$f" ] && dpkg-deb --info "$f" >/dev/null 2>&1 && mv "$f" "$out/debs/"
  done
  rm -rf "$tmp"
}

# ---------------------------------------------------------------- choice
declare -A old_of=() new_of=()
wanted=()
for pkg in "${packages[@]}"; do
  mapfile -t offered < <(versions_of "$pkg")
  if [ "${#offered[@]}" -lt 2 ]; then
    echo "debian_trees: $pkg: ${#offered[@]} version(s) offered, left out" >&2
    continue
  fi
  old_of[$pkg]=$(extreme lt "${offered[@]}")
  new_of[$pkg]=$(extreme gt "${offered[@]}")
  wanted+=("$pkg=${old_of[$pkg]}" "$pkg=${new_of[$pkg]}")
done
prefetch "${wanted[@]}"
chosen=()
: > "$scratch/versions"
for pkg in "${packages[@]}"; do
  [ -n "${old_of[$pkg]:-}" ] || continue
  old=${old_of[$pkg]} new=${new_of[$pkg]}
  if ! old_deb=$(deb_of "$pkg" "$old") || ! new_deb=$(deb_of "$pkg" "$new"); then
    echo "debian_trees: $pkg: cannot download both versions, left out" >&2
    continue
  fi
  chosen+=("$pkg")
  echo "$pkg $old $new $(basename "$old_deb") $(basename "$new_deb")" >> "$scratch/versions"
done
if [ "${#chosen[@]}" -lt "$min" ]; then
  die "only ${#chosen[@]} of ${#packages[@]} packages (${chosen[*]:-none}) have two versions that could be downloaded; $min are needed.
Check the apt sources (apt-cache madison PACKAGE should list two versions; apt-get update may be due) and the network."
fi

# ---------------------------------------------------------------- the trees
awk '{ print $1, $2, $3 }' "$scratch/versions" > "$scratch/versions.short"
if [ -f "$out/old.tar" ] && [ -f "$out/new.tar" ] && cmp -s "$scratch/versions.short" "$out/versions"; then
  echo "debian_trees: old.tar and new.tar already hold these versions" >&2
else
  rm -f "$out/versions"
  # Owners come through extraction, which only root (or fakeroot) keeps.
  as_root=()
  if [ "$(id -u)" != 0 ]; then
    command -v fakeroot >/dev/null || die "owners need root or fakeroot to unpack"
    as_root=(fakeroot --)
  fi
  # tree SIDE COLUMN: unpack every package's .deb of that side, then archive.
  tree() {
    local side=$1 column=$2 dir=$scratch/$1
    mkdir -p "$dir"
    awk -v c="$column" '{ print $c }' "$scratch/versions" > "$scratch/$side.debs"
    "${as_root[@]}" bash -c '
      set -euo pipefail
      dir=$1 list=$2 epoch=$3 archive=$4 debs=$5
      while read -r deb; do
        dpkg-deb --fsys-tarfile "$debs/$deb" | tar -x -p --same-owner --numeric-owner -C "$dir"
      done < "$list"
      # GNU format: no pax headers with access times that would change the bytes.
      tar -c --format=gnu --sort=name --numeric-owner --mtime="@$epoch" -C "$dir" -f "$archive.part" .
      mv "$archive.part" "$archive"' tree "$dir" "$scratch/$side.debs" "$epoch" "$out/$side.tar" "$out/debs"
    rm -rf "$dir"
  }
  tree old 4
  tree new 5
  mv "$scratch/versions.short" "$out/versions"
fi

summary() { # SIDE: from the archive's listing (a hard link is a file of no bytes of its own)
  tar -tvf "$out/$1.tar" | awk -v side="$1" -v size="$(stat -c %s "$out/$1.tar")" '
    $1 ~ /^[-h]/ { files++; bytes += $3 } $1 ~ /^l/ { links++ } $1 ~ /^d/ && $6 != "./" { folders++ }
    END { printf "%s tree: %d files (%d bytes), %d links, %d folders; %s.tar %d bytes\n",
                 side, files, bytes, links, folders, side, size }'
}
printf '%-24s %-24s %s\n' package old new
while read -r pkg old new; do printf '%-24s %-24s %s\n' "$pkg" "$old" "$new"; done < "$out/versions"
summary old
summary new
