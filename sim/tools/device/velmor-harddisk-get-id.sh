#!/bin/sh
# Prints the data disk's serial number; the argument picks the disk on the LVM model.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
echo "${VELMOR_SIM_DISK_SERIAL:-WD-WCC4E5HF2NL7}"
