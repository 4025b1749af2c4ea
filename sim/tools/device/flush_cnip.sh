#!/bin/sh
# Empties the allow-list set.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
: >"$VELMOR_SIM_LOG/cnip.set"
