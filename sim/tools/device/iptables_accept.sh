#!/bin/sh
# Applies the accept rule for the addresses in the set.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
count=$(grep -c . "$VELMOR_SIM_LOG/cnip.set" 2>/dev/null)
echo "accept rule applied for ${count:-0} addresses"
