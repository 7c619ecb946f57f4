# Shared part of the stand-in device tools, sourced by each of them.
#
# Every call is appended to /.sim/calls as one line: the tool's name and its
# arguments, separated by single spaces. A tool is told to misbehave by a file
# /.sim/tools/<name> holding one line "MODE [CODE]":
#   fail [N]   exit N (default 1) without doing anything
#   exit N     do the work, then exit N anyway
#   noop       exit 0 without doing anything
PATH=/sbin:/usr/sbin:/bin:/usr/bin
export PATH
SIM=/.sim

standin_begin() { # NAME ARGS...
  standin_name=$1; shift
  mkdir -p "$SIM"
  { printf '%s' "$standin_name"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$SIM/calls"
  standin_mode=; standin_code=
  if [ -f "$SIM/tools/$standin_name" ]; then
    read -r standin_mode standin_code < "$SIM/tools/$standin_name" || true
  fi
  case "$standin_mode" in
    fail) exit "${standin_code:-1}" ;;
    noop) exit 0 ;;
  esac
}

standin_end() { # [STATUS]
  if [ "$standin_mode" = exit ]; then exit "${standin_code:-0}"; fi
  exit "${1:-0}"
}

# Partition name of MTD index N from /proc/mtd, empty when there is none.
standin_mtd_name() {
  sed -n "s/^mtd$1: [0-9a-fA-Fx]* [0-9a-fA-Fx]* \"\\(.*\\)\"\$/\\1/p" /proc/mtd | head -n 1
}

# Makes the simulated file system of NAME visible at DIR (the device keeps
# each file system's tree in /.sim/fs/NAME).
standin_attach_tree() { # NAME DIR
  mkdir -p "$SIM/fs/$1"
  /bin/busybox mount --bind "$SIM/fs/$1" "$2" 2>/dev/null || true
}

# Appends one line to /proc/mounts; the mount is noted in /.sim/mounted, as
# it lasts until the end of the run (the next run is a reboot).
standin_add_mount() { # DEVICE DIR TYPE OPTIONS
  printf '%s %s %s %s 0 0\n' "$1" "$2" "$3" "$4" >> /proc/mounts
  printf '%s %s\n' "$1" "$2" >> "$SIM/mounted"
}

# Run by devroot before each run: the mounts of earlier runs leave /proc/mounts.
standin_reboot() {
  [ -f "$SIM/mounted" ] || return 0
  awk 'NR == FNR { m[$1 " " $2] = 1; next } !(($1 " " $2) in m)' "$SIM/mounted" /proc/mounts > /proc/mounts.new &&
    cat /proc/mounts.new > /proc/mounts
  rm -f /proc/mounts.new "$SIM/mounted"
}

# A volume whose flash is corrupt does not mount: its raw flash /dev/mtdINDEX
# begins with the corruption stamp (devroot --corrupt; an erase clears it), or
# its partition name is a line of /.sim/unmountable (it never mounts).
standin_corrupt() { # INDEX NAME
  [ "$(head -c 16 "/dev/mtd$1" 2>/dev/null)" = 'SIM-CORRUPT-FS!!' ] && return 0
  [ -n "$2" ] && grep -qxF "$2" "$SIM/unmountable" 2>/dev/null
}
