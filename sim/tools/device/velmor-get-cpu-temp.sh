#!/bin/sh
# CPU temperatures in degrees Celsius, one line, blank-separated.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
echo "${VELMOR_SIM_CPU_TEMPS:-45 46}"
