#!/bin/sh
# Stand-in for the UBI mount script: "to_mnt_ubifs.sh MOUNTPOINT PARTITION"
# attaches the partition's UBI volume and mounts it at MOUNTPOINT.
. /.sim/standin.sh
standin_begin to_mnt_ubifs.sh "$@"
[ $# -eq 2 ] || { echo "usage: to_mnt_ubifs.sh MOUNTPOINT PARTITION" >&2; standin_end 1; }
dir=$1; name=$2
index=$(awk -v n="\"$name\"" '$4 == n && $1 ~ /^mtd[0-9]+:$/ { print substr($1, 4, length($1) - 4); exit }' /proc/mtd)
[ -n "$index" ] || { echo "to_mnt_ubifs.sh: no partition $name" >&2; standin_end 1; }
[ -d "$dir" ] || { echo "to_mnt_ubifs.sh: $dir does not exist" >&2; standin_end 1; }
standin_attach_tree "$name" "$dir"
standin_add_mount "ubi$index:$name" "$dir" ubifs rw,relatime
standin_end 0
