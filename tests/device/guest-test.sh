#!/bin/bash
# Runs INSIDE the booted arm64 test system, started by vmtest.service from the 9p share (argument:
# the share's mount point). The host side of the tap (203.0.113.1) runs the simulated management
# server and router; their records are world/server.jsonl and world/router.jsonl on the share,
# and a file ctl/hup asks the host to make the server read its reply files ctl/*.json again.
# Phase 1: the simulated device, the agent's package, its job under systemd, then a reboot.
# Phase 2 (a fresh QEMU on the same disk): the agent back after network-online.target, then the
# end-to-end test programs of the cross-built tree; power off.
# Results: results/log (all output), results/summary (PASS/FAIL lines); also on the console.
S=${1:?share}; R=$S/results; mkdir -p "$R" "$S/state" "$S/device"
SVC=velmor-monitor
SERVER=$S/world/server.jsonl ROUTER=$S/world/router.jsonl CALLS=$S/device/calls.log
exec > >(tee -a "$R/log") 2>&1
say() { echo "VMTEST: $*"; }
pass=0; fail=0
ok()  { say "PASS $*"; echo "PASS $*" >> "$R/summary"; pass=$((pass+1)); }
bad() { say "FAIL $*"; echo "FAIL $*" >> "$R/summary"; fail=$((fail+1)); }
check() { local name=$1; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }
prop() { systemctl show -P "$2" "$1"; }
since() { awk -v a="$EPOCHREALTIME" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
# wait_for SECONDS COMMAND...: every 0.5 s until it succeeds; false when the time is up.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS >= end)) && return 1; sleep 0.5; done
}
count() { grep -c -- "$1" "$2" 2>/dev/null || true; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }
agent_lines() { journalctl -b _SYSTEMD_UNIT=$SVC.service -o cat --no-pager; }
boot_facts() {
  systemctl is-system-running --wait >/dev/null
  say "boot $1: $(journalctl -b -o cat _PID=1 | grep -m1 'Startup finished')"
}
finish() { say "phase $1 done: $pass passed, $fail failed"; echo "phase $1: $pass passed, $fail failed" >> "$R/summary"; }
# Ask the host to make the server read ctl/devops.json and ctl/version.json again.
reload_server() { touch "$S/ctl/hup"; wait_for 10 test ! -e "$S/ctl/hup"; }
order() {  # order EXECUTE: the devops reply the server gives from now on
  printf '{"datas":{"ipfs_id":"%s","hard_ser_num":"WD-WCC4E5HF2NL7","internet_ip":"198.51.100.1","execute":%d}}\n' \
    "$peer" "$1" > "$S/ctl/devops.json"
  reload_server
}
# Internal ports of the mappings the router made for this system (UPnP adds or NAT-PMP maps
# that succeeded), and the ports of its removals, counted from line FROM of its record.
mapped_ports() {
  tail -n +"${1:-1}" "$ROUTER" | grep -E '"action":"(AddPortMapping|AddAnyPortMapping|Map)"' | grep '"outcome":"ok"' |
    grep '"internal_client":"203.0.113.2"' | sed -E 's/.*"internal_port":([0-9]+).*/\1/' | sort -un | paste -sd' '
}
all_mapped() { [ "$(mapped_ports "$1")" = "2222 4001 5001" ]; }  # all_mapped FROM
removed_ports() {  # UPnP deletes name the external port, NAT-PMP unmaps the internal one
  tail -n +"${1:-1}" "$ROUTER" | grep '"outcome":"ok"' | sed -nE \
    -e 's/.*"action":"DeletePortMapping".*"external_port":([0-9]+).*/\1/p' \
    -e 's/.*"action":"Unmap".*"internal_port":([0-9]+).*/\1/p' | sort -un | paste -sd' '
}
# The deletions asked, whatever the answer: over UPnP a port never mapped (8080) is asked about
# by reading its entry, and deleted only when the entry names the device.
asked_ports() {
  tail -n +"${1:-1}" "$ROUTER" | sed -nE \
    -e 's/.*"action":"(DeletePortMapping|GetSpecificPortMappingEntry)".*"external_port":([0-9]+).*/\2/p' \
    -e 's/.*"action":"Unmap".*"internal_port":([0-9]+).*/\1/p' | sort -un | paste -sd' '
}
phase=$(cat "$S/state/phase" 2>/dev/null || echo 1)
say "phase $phase start, uptime $(cut -d' ' -f1 /proc/uptime) s, kernel $(uname -r) $(uname -m)"

if [ "$phase" = 1 ]; then
  boot_facts 1
  check "guest has 203.0.113.2/24 on the tap's link" sh -c 'ip -4 -o addr | grep -q "203.0.113.2/24"'
  check "host side 203.0.113.1 answers a real ping" ping -c1 -W3 203.0.113.1

  # The simulated device: tools, IPFS stand-in and its daemon; their calls go to the share.
  ln -sfn "$S/device" /var/log/sim
  simdeb=$(ls "$S"/pkg/velmor-device-sim_*.deb) deb=$(ls "$S"/pkg/velmor-monitor_*_arm64.deb)
  check "test-only device package installed" dpkg -i "$simdeb"
  check "device tools under /opt/tool, ipfs at /usr/bin/ipfs" \
    test -x /opt/tool/iptables_ip_init.sh -a -x /opt/tool/velmor-system-update.sh -a -x /usr/bin/ipfs
  check "an 'ipfs daemon' process runs" wait_for 10 sh -c "ps aux | grep 'ipfs daemon' | grep -qv grep"
  check "the product package carries nothing of the simulated device" \
    sh -c "! dpkg-deb -c '$deb' | grep -E 'opt/tool|bin/ipfs|velmor-sim|local/bin'"

  t=$EPOCHREALTIME
  check "dpkg -i $(basename "$deb")" dpkg -i "$deb"
  say "dpkg -i took $(since "$t") s"
  check "is-enabled = enabled" test "$(systemctl is-enabled $SVC)" = enabled
  check "is-active = active" wait_for 10 systemctl -q is-active $SVC

  # Start-up: the first line byte for byte, the two banners once the network answered.
  wait_for 60 sh -c "journalctl -b _SYSTEMD_UNIT=$SVC.service -o cat | grep -q '初始化程序成功'"
  say "journal of the agent (first lines):"; agent_lines | head -8
  check "first journal line is exactly the start-up line" cmp -s <(agent_lines | head -1) <(printf '开始初始化程序.....\n')
  check "start-up banners follow, the version banner byte for byte" sh -c \
    "journalctl -b _SYSTEMD_UNIT=$SVC.service -o cat | grep -Fx -A1 '****************初始化程序成功********************' | tail -1 | cmp -s - '$S/expected/banner'"
  check "no device command failed at start-up" sh -c "! journalctl -b _SYSTEMD_UNIT=$SVC.service -o cat | grep -q 'failed with error'"

  # The sandbox (README, Sandboxing): the agent's own process, and a probe run by systemd with
  # the unit's own sandboxing lines, against the same probe run here without them. Each thing
  # the table forbids must be allowed here and denied there; what the commands use, allowed.
  pid=$(prop $SVC MainPID)
  check "agent runs with no_new_privs and a seccomp filter" \
    test "$(grep -cE '^(NoNewPrivs:\s+1|Seccomp:\s+2)$' /proc/$pid/status)" = 2
  check "agent shares the system's mount and UTS namespaces (the commands' mounts reach it)" \
    test "$(readlink /proc/$pid/ns/mnt /proc/$pid/ns/uts)" = "$(readlink /proc/1/ns/mnt /proc/1/ns/uts)"
  check "/run/velmor-monitor is there, mode 755" test "$(stat -c %a /run/$SVC 2>/dev/null)" = 755
  sandbox='NoNewPrivileges|RestrictNamespaces|LockPersonality|RestrictRealtime|MemoryDenyWriteExecute|RestrictAddressFamilies'
  lines=$(systemctl cat $SVC | grep -E "^($sandbox)=")
  check "the unit sets the table's six directives" test "$(wc -l <<< "$lines")" = 6
  # A one-shot service of those lines (systemd-run needs D-Bus, which the image lacks).
  probe=vmtest-sandbox-probe
  printf '[Service]\nType=oneshot\nExecStart=%s\nStandardOutput=truncate:/run/%s.out\n%s\n' \
    "$S/sandbox-probe" $probe "$lines" > /run/systemd/system/$probe.service
  systemctl daemon-reload
  plain=$("$S/sandbox-probe")
  boxed=$(timeout 60 systemctl start $probe && cat /run/$probe.out)
  rm -f /run/systemd/system/$probe.service /run/$probe.out; systemctl daemon-reload
  say "probe without | with the unit's sandbox:"; paste -d'|' <(echo "$plain") <(echo "$boxed")
  forbidden() {  # forbidden NAME...: each allowed without the sandbox and denied in it
    local name
    for name; do grep -qx "$name allowed" <<< "$plain" && grep -q "^$name denied" <<< "$boxed" || return 1; done
  }
  check "sandbox: no user namespace (RestrictNamespaces)" forbidden user-namespace
  check "sandbox: no other personality (LockPersonality)" forbidden personality
  check "sandbox: no real-time scheduling (RestrictRealtime)" forbidden realtime
  check "sandbox: no writable and executable memory (MemoryDenyWriteExecute)" \
    forbidden write-execute-mapping writable-made-executable
  check "sandbox: no kernel crypto socket (RestrictAddressFamilies)" forbidden socket-alg
  check "sandbox: unix, inet, inet6, netlink and packet sockets allowed" \
    test "$(grep -cxE 'socket-(unix|inet|inet6|netlink|packet) allowed' <<< "$boxed")" = 5
  check "sandbox: the probe ran with the agent's seccomp filters and no_new_privs" \
    test "$(grep -E '^(NoNewPrivs|Seccomp)' <<< "$boxed")" = "$(grep -E '^(NoNewPrivs|Seccomp)' /proc/$pid/status)"

  # The first pass, as the server on the host side received it.
  check "first pass ended (allow-list request received)" wait_for 120 more_than customNodeTactics "$SERVER" 0
  say "server saw: $(sed -E 's/.*"method":"([A-Z]+)","path":"([^"?]*).*/\1 \2/' "$SERVER" |
    sed -E 's#/(getDevopsInfo|getNodeInfo|check_version)/.*#/\1#' | sort | uniq -c | sed -E 's/ +/ /g' | paste -sd,)"
  for request in "POST /api/v1/alarm_info" "POST /api/v1/facility/update" "GET /api/v1/getDevopsInfo/" \
                 "PUT /api/cloud/v1/up_node_info" "GET /api/cloud/v1/getNodeInfo/"; do
    check "first pass sent $request" more_than "\"method\":\"${request% *}\",\"path\":\"${request#* }" "$SERVER" 0
  done
  check "status report carries the device's LAN address 203.0.113.2" more_than 'lan_ip\\": \\"203.0.113.2\\"' "$SERVER" 0

  # The three mappings on the router, made for this system.
  check "router holds the three mappings (internal ports 2222 4001 5001) for 203.0.113.2" \
    wait_for 60 all_mapped 1
  say "router: $(sed -E 's/.*"via":"([a-z]+)","action":"([A-Za-z]+)".*/\1 \2/' "$ROUTER" | sort | uniq -c | sed -E 's/ +/ /g' | paste -sd,)"

  # An OS image order: the server asks for it (execute 3), the agent fetches the image over
  # IPFS, checks its digest against the version reply and runs the update script.
  peer=$(VELMOR_SIM_LOG=/tmp ipfs id | sed -n 's/^[[:space:]]*"ID": "\(.*\)",$/\1/p')
  ref=QmVe1m0rOsImg220SimRef7Kq9XpL3wN5
  md5=$(VELMOR_SIM_LOG=/tmp ipfs cat "$ref" | md5sum | cut -d' ' -f1)
  printf '{"code":200,"data":{"soft_type":"velmor-device-os-img-1","version":"2.2.0","url":"%s","file_md5":"%s"},"message":"ok"}\n' \
    "$ref" "$md5" > "$S/ctl/version.json"
  t=$EPOCHREALTIME
  order 3
  check "OS image order: version check asked" wait_for 90 more_than '"GET","path":"/api/v1/check_version/' "$SERVER" 0
  check "OS image order: update script called" wait_for 150 more_than '^velmor-system-update.sh' "$CALLS" 0
  say "order carried out after $(since "$t") s:"; grep -E '^(ipfs get|velmor-system-update.sh)' "$CALLS"
  order 0
  check "OS image order: image fetched by ipfs get $ref" more_than "^ipfs get $ref" "$CALLS" 0
  img=/opt/storage/download/velmor-device-os-img-1-v2.2.0
  check "OS image order: fetched image has the ordered digest $md5" \
    test "$(md5sum "$img" 2>/dev/null | cut -d' ' -f1)" = "$md5"

  # kill -9: systemd starts it again.
  pid1=$(prop $SVC MainPID); n1=$(prop $SVC NRestarts); t=$EPOCHREALTIME
  adds=$(wc -l < "$ROUTER")
  kill -9 "$pid1"
  wait_for 30 sh -c "p=\$(systemctl show -P MainPID $SVC); [ \"\$(systemctl is-active $SVC)\" = active ] && [ \$p != 0 ] && [ \$p != $pid1 ]"
  pid2=$(prop $SVC MainPID)
  say "after kill -9: MainPID $pid1 -> $pid2, NRestarts $n1 -> $(prop $SVC NRestarts), back after $(since "$t") s"
  check "restarted after kill -9 (new PID, NRestarts+1)" \
    test "$(systemctl is-active $SVC)" = active -a "$pid2" != "$pid1" -a "$(prop $SVC NRestarts)" = $((n1 + 1))
  check "restarted agent maps the three ports again" wait_for 90 all_mapped $((adds + 1))

  # The watchdog under the real service manager. The shipped unit's 60 s is cut to 10 s by a
  # drop-in for this test only (removed afterwards), so that a few periods fit the run: a
  # healthy agent lives through more than two of them untouched; a stopped one is killed by
  # the watchdog and started again, and maps its ports again.
  check "shipped unit sets WatchdogSec=60" test "$(prop $SVC WatchdogUSec)" = 1min
  dropin=/etc/systemd/system/$SVC.service.d/watchdog-test.conf
  mkdir -p "${dropin%/*}"; printf '[Service]\nWatchdogSec=10\n' > "$dropin"
  systemctl daemon-reload; systemctl restart $SVC
  wait_for 30 systemctl -q is-active $SVC
  pid=$(prop $SVC MainPID); n=$(prop $SVC NRestarts); since_wd=$(date +%s)
  say "watchdog: WatchdogUSec=$(prop $SVC WatchdogUSec), MainPID $pid, NRestarts $n"
  sleep 25
  check "healthy agent through 2.5 watchdog periods of 10 s: same PID, NRestarts unchanged" \
    test "$(prop $SVC MainPID)" = "$pid" -a "$(prop $SVC NRestarts)" = "$n" -a "$(systemctl is-active $SVC)" = active
  check "no watchdog line in the journal meanwhile" \
    sh -c "! journalctl -b -u $SVC -o cat --no-pager --since @$since_wd | grep -qi watchdog"
  from=$(($(wc -l < "$ROUTER") + 1)); t=$EPOCHREALTIME; since_wd=$(date +%s)
  kill -STOP "$pid"
  check "SIGSTOPped agent: 'Watchdog timeout' in the journal" \
    wait_for 40 sh -c "journalctl -b -u $SVC -o cat --no-pager --since @$since_wd | grep -q 'Watchdog timeout'"
  wait_for 60 sh -c "p=\$(systemctl show -P MainPID $SVC); [ \"\$(systemctl is-active $SVC)\" = active ] && [ \$p != 0 ] && [ \$p != $pid ]"
  say "after SIGSTOP: MainPID $pid -> $(prop $SVC MainPID), NRestarts $n -> $(prop $SVC NRestarts), back after $(since "$t") s"
  journalctl -b -u $SVC -o cat --no-pager --since @$since_wd | grep -iE 'watchdog|main process' | head -4
  check "killed by the watchdog and started again (new PID, NRestarts+1)" \
    test "$(systemctl is-active $SVC)" = active -a "$(prop $SVC MainPID)" != "$pid" -a "$(prop $SVC NRestarts)" = $((n + 1))
  check "agent started after the watchdog maps the three ports again" wait_for 90 all_mapped $from
  # The running agent keeps the 10 s until its next start (phase 2 checks the 60 s again).
  rm -f "$dropin"; rmdir "${dropin%/*}" 2>/dev/null; systemctl daemon-reload

  # systemctl stop: the agent's own shutdown removes the four mappings and exits 0.
  tout=$(prop $SVC TimeoutStopUSec); tout=${tout%s}
  from=$(($(wc -l < "$ROUTER") + 1)); t=$EPOCHREALTIME
  systemctl stop $SVC; dt=$(since "$t")
  say "systemctl stop took $dt s (TimeoutStopSec ${tout} s); Result=$(prop $SVC Result)" \
      "ExecMainCode=$(prop $SVC ExecMainCode) ExecMainStatus=$(prop $SVC ExecMainStatus)"
  journalctl -b _SYSTEMD_UNIT=$SVC.service -o cat --no-pager -n 6
  check "stop within TimeoutStopSec, Result=success, inactive" \
    test "$(awk -v d="$dt" -v t="$tout" 'BEGIN { print (d < t) }')" = 1 -a "$(prop $SVC Result)" = success \
      -a "$(systemctl is-active $SVC)" = inactive
  check "clean exit: ExecMainCode=1 (exited) ExecMainStatus=0" \
    test "$(prop $SVC ExecMainCode)" = 1 -a "$(prop $SVC ExecMainStatus)" = 0
  removed=$(removed_ports $from)
  check "stop asked for the four removals (2222 4001 5001 8080) and removed the three mappings" \
    test "$(asked_ports $from)" = "2222 4001 5001 8080" -a "${removed% 8080}" = "2222 4001 5001"
  systemctl start $SVC
  count facility/update "$SERVER" > "$S/state/reports-before-reboot"
  finish 1
  echo 2 > "$S/state/phase"; sync
  say "rebooting"; systemctl --no-block reboot
else
  boot_facts 2
  svc_start=$(prop $SVC ExecMainStartTimestampMonotonic); net=$(prop network-online.target ActiveEnterTimestampMonotonic)
  say "after reboot: $SVC started at $((svc_start / 1000)) ms, network-online.target at $((net / 1000)) ms"
  check "is-active after reboot" test "$(systemctl is-active $SVC)" = active
  check "the watchdog test's drop-in is gone: WatchdogSec=60 again" test "$(prop $SVC WatchdogUSec)" = 1min
  check "started after network-online.target" test "$svc_start" -ge "$net" -a "$net" -gt 0
  check "reports again after the reboot" wait_for 120 more_than facility/update "$SERVER" "$(cat "$S/state/reports-before-reboot")"

  # The end-to-end tests, cross-built, from the checkout mounted at its own path (the programs
  # find the sim agent, router and tools by the build tree's absolute path).
  systemctl stop $SVC
  top=$(cat "$S/e2e/top" 2>/dev/null)
  if [ -n "$top" ] && mkdir -p "$top" && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 checkout "$top"; then
    while read -r prog; do
      t=$EPOCHREALTIME
      "$prog" --gtest_brief=1 > "$R/e2e-${prog##*/}.log" 2>&1; rc=$?
      say "${prog##*/}: exit $rc after $(since "$t") s; $(grep -E '^\[  (PASSED|FAILED)' "$R/e2e-${prog##*/}.log" | paste -sd' ')"
      check "end-to-end ${prog##*/} on arm64" test "$rc" = 0
    done < "$S/e2e/programs"
  else
    bad "end-to-end tests: no checkout share"
  fi
  finish 2
  echo done > "$S/state/phase"; sync
  say "powering off"; systemctl --no-block poweroff
fi
