#!/bin/sh
# Stages an OS image for the next boot: -path IMAGE. The sim checks the file and records it.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
[ "$1" = "-path" ] && [ $# -eq 2 ] || { echo "usage: ${0##*/} -path IMAGE" >&2; exit 2; }
[ -f "$2" ] || { echo "${0##*/}: no image at $2" >&2; exit 1; }
echo "image $2 staged for the backup system"
