#!/bin/bash
# Runs INSIDE the booted arm64 test system (tests/device/run with this script as its guest
# script; argument: the share's mount point). The agent's package under systemd, as on the
# device, and Debian's collectd (collectd-core, the bench's five plugins at a 10 s interval)
# under systemd beside it, both sampled once a second from the start of the agent's 2nd pass to
# the start of its 4th, with the readings of bench/probe.sh. Each package in variants/ on the
# share is measured in turn (one boot for several builds; without variants/, the package in
# pkg/), its figures in results/NAME/, collectd's beside each. Powers off at the end.
S=${1:?share}
R=$S/results
mkdir -p "$R" "$S/state" "$S/device"
exec > >(tee -a "$R/log") 2>&1
say() { echo "VMTEST: $*"; }
pass() { say "PASS $*"; echo "PASS $*" >>"$R/summary"; }
fail() { say "FAIL $*"; echo "FAIL $*" >>"$R/summary"; }
finish() {
  echo done >"$S/state/phase"
  sync
  say "powering off"
  systemctl --no-block poweroff
  exit 0
}
# shellcheck source=../probe.sh
. "$S/probe.sh"
SVC=velmor-monitor
ticks=$(getconf CLK_TCK)
systemctl is-system-running --wait >/dev/null
say "boot: $(journalctl -b -o cat _PID=1 | grep -m1 'Startup finished')"
{
  echo "kernel $(uname -r) $(uname -m)"
  echo "pagesize $(getconf PAGESIZE)"
  echo "cpus $(nproc)"
  echo "thp $(cat /sys/kernel/mm/transparent_hugepage/enabled)"
} >"$R/machine"

# The simulated device (its tools log their calls to the share), then collectd.
ln -sfn "$S/device" /var/log/sim
dpkg -i "$S"/pkg/velmor-device-sim_*.deb >/dev/null || { fail "device package installed"; finish; }
# collectd-core brings a collectd.service of its own: the install starts nothing (policy-rc.d
# answering 101), so the one collectd is the bench's.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
DEBIAN_FRONTEND=noninteractive dpkg -i "$S"/pkg/collectd-core_*_arm64.deb >/dev/null || { fail "collectd-core installed"; finish; }
rm -f /usr/sbin/policy-rc.d
C=/var/lib/velmor-bench
mkdir -p "$C"
cat >"$C/collectd.conf" <<EOF
BaseDir "$C"
PIDFile "$C/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval 10
LoadPlugin load
LoadPlugin memory
LoadPlugin df
LoadPlugin cpu
LoadPlugin csv
<Plugin csv>
  DataDir "$C/csv"
</Plugin>
EOF
systemd-run -q --unit=bench-collectd /usr/sbin/collectd -f -C "$C/collectd.conf" || { fail "collectd started"; finish; }

variants=("$S"/variants/*.deb)
[ -e "${variants[0]}" ] || variants=("$S"/pkg/velmor-monitor_*_arm64.deb)
for deb in "${variants[@]}"; do
  name=$(basename "$deb" .deb)
  [ "$deb" = "$(ls "$S"/pkg/velmor-monitor_*_arm64.deb 2>/dev/null)" ] && name=agent
  out=$R/$name
  mkdir -p "$out"
  dpkg -i "$deb" >/dev/null || { fail "$name: dpkg -i"; continue; }
  # A fresh start for every build, also when dpkg found the same version installed; its passes
  # are counted in the lines of this start only.
  systemctl restart $SVC
  run_id=$(systemctl show -P InvocationID $SVC)
  passes() { journalctl _SYSTEMD_INVOCATION_ID="$run_id" -o cat | grep -c -- '执行成功'; }
  end=$((SECONDS + 300))
  until [ "$(passes)" -ge 2 ]; do
    ((SECONDS < end)) || break
    sleep 0.5
  done
  agent=$(systemctl show -P MainPID $SVC) collectd=$(systemctl show -P MainPID bench-collectd)
  if [ "$(passes)" -lt 2 ] || [ "$agent" = 0 ] || [ "$collectd" = 0 ]; then
    fail "$name: the agent's 2nd pass (or collectd) within 300 s"
    continue
  fi
  t0=$EPOCHREALTIME
  read -r a_own0 a_kids0 <<<"$(probe_cpu "$agent")"
  read -r c_own0 _ <<<"$(probe_cpu "$collectd")"
  : >"$out/samples"
  : >"$out/stacks"
  while [ "$(passes)" -lt 4 ] && ((SECONDS < end + 120)); do
    kill -0 "$agent" 2>/dev/null && kill -0 "$collectd" 2>/dev/null || break
    probe_sample agent "$agent" "$out/samples"
    probe_sample collectd "$collectd" "$out/samples"
    probe_stacks "$agent" "$out/stacks"
    sleep 1
  done
  t1=$EPOCHREALTIME
  if [ "$(passes)" -lt 4 ] || [ "$agent" != "$(systemctl show -P MainPID $SVC)" ]; then
    fail "$name: the agent ran passes 2 and 3 without a restart"
    continue
  fi
  read -r a_own1 a_kids1 <<<"$(probe_cpu "$agent")"
  read -r c_own1 _ <<<"$(probe_cpu "$collectd")"
  {
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "all window %.1f\n", b - a }'
    echo "all passes 2"
    echo "agent cpu_ms $(((a_own1 - a_own0) * 1000 / ticks))"
    echo "agent commands_cpu_ms $(((a_kids1 - a_kids0) * 1000 / ticks))"
    echo "collectd cpu_ms $(((c_own1 - c_own0) * 1000 / ticks))"
    echo "agent size $(stat -c %s /usr/sbin/velmor-monitor)"
    echo "collectd size $(stat -c %s /usr/sbin/collectd /usr/lib/collectd/{load,memory,df,cpu,csv}.so | awk '{s += $1} END {print s}')"
    echo "agent rss_by_mapping $(probe_breakdown "$agent" Rss)"
    echo "agent pss_by_mapping $(probe_breakdown "$agent" Pss)"
    echo "collectd rss_by_mapping $(probe_breakdown "$collectd" Rss)"
  } >"$out/facts"
  probe_facts agent "$agent" "$out/facts"
  probe_binary_blocks agent "$agent" "$out/facts"
  cp "/proc/$agent/smaps" "$out/agent.smaps"
  cp "/proc/$collectd/smaps" "$out/collectd.smaps"
  probe_facts collectd "$collectd" "$out/facts"
  pass "$name: $(grep -c '^agent' "$out/samples") samples of the agent and collectd over passes 2 and 3"
done
finish
