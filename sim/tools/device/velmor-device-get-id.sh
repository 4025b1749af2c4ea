#!/bin/sh
# Prints the device serial number.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
sim_serial
echo
