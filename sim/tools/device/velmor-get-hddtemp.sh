#!/bin/sh
# Hard disk temperatures: one disk on the K7M model, four on the LVM model.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
if sim_is_k7m; then echo "${VELMOR_SIM_HDD_TEMPS:-38}"; else echo "${VELMOR_SIM_HDD_TEMPS:-38 39 37 40}"; fi
