#!/bin/sh
# Creates the allow-list set and its rules. The sim keeps the set in a file, no firewall.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
: >"$VELMOR_SIM_LOG/cnip.set"
echo "ipset cnip created, drop rule for port 5001 in place"
