#!/bin/sh
# Board temperatures at its four sensors.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
echo "${VELMOR_SIM_BOARD_TEMPS:-41 42 40 43}"
