#!/bin/sh
# Stand-in for the application monitor's control script: "app_monitor.sh on|off".
. /.sim/standin.sh
standin_begin app_monitor.sh "$@"
case "$1" in
  on|off) echo "$1" > "$SIM/app_monitor" ;;
  *) echo "usage: app_monitor.sh on|off" >&2; standin_end 1 ;;
esac
standin_end 0
