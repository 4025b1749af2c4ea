#!/bin/sh
# The running system's version, then the backup system's.
. "@VELMOR_SIM_ROOT@/usr/lib/velmor-sim/common.sh"
sim_record "$@"
sim_fail_if_asked
echo "current:${VELMOR_SIM_CURRENT_VERSION:-2.1.3}"
echo "backup:${VELMOR_SIM_BACKUP_VERSION:-2.1.2}"
