#!/bin/sh
# Sets a front-panel LED: --sys 0|1|2 or --net 0|1. The sim only records it.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
case "$1 $2" in
  "--sys 0" | "--sys 1" | "--sys 2" | "--net 0" | "--net 1") ;;
  *) echo "usage: ${0##*/} --sys 0|1|2 | --net 0|1" >&2; exit 2 ;;
esac
sim_fail_if_asked
