#!/bin/sh
# Adds one address to the allow-list set.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
[ $# -eq 1 ] || { echo "usage: ${0##*/} ADDRESS" >&2; exit 2; }
printf '%s\n' "$1" >>"$VELMOR_SIM_LOG/cnip.set"
