#!/usr/bin/env bash
# The configure step refuses a build setting not in its documented form, naming the setting and
# the form, and a package tree refuses the placeholder defaults unless asked for on purpose.
#   tests/package/check-settings.sh SOURCE_DIR SCRATCH_DIR
# Each case is a configure of the real tree (stopped by the check before anything is built).
set -uo pipefail
top=$1
scratch=$2
failures=0

# configure_fails WHAT EXPECTED -DNAME=VALUE...: the configure must fail and print EXPECTED.
configure_fails() {
  local what=$1 expected=$2 out
  shift 2
  rm -rf "$scratch/tree"
  if out=$(cmake -S "$top" -B "$scratch/tree" -G Ninja -DBUILD_TESTING=OFF "$@" 2>&1); then
    echo "FAIL: $what: the configure went through"
    failures=$((failures + 1))
  elif [[ "$(tr -s ' \n' ' ' <<<"$out")" != *"$expected"* ]]; then
    echo "FAIL: $what: no '$expected' in:"
    echo "$out" | grep -v '^--'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# configure_passes WHAT -DNAME=VALUE...: the configure must go through.
configure_passes() {
  local what=$1 out
  shift
  rm -rf "$scratch/tree"
  if out=$(cmake -S "$top" -B "$scratch/tree" -G Ninja -DBUILD_TESTING=OFF "$@" 2>&1); then
    echo "ok: $what"
  else
    echo "FAIL: $what: refused:"
    echo "$out" | grep -v '^--'
    failures=$((failures + 1))
  fi
}

ok_token=abcdefghijklmnopqrstuvwxyz01-abcdefghijklmnopqrstuvwxyz012
label63=$(printf 'b%.0s' $(seq 63))
configure_passes "the ends of the ranges: ports 1 and 65535, a 63-character label, a 253-character name" \
  "-DMONITOR_IGD_URL=http://$label63.lan:65535/rootDesc.xml" -DMONITOR_ALLOW_PLACEHOLDERS=on \
  "-DMONITOR_REACHABILITY_HOST=$(printf '%s.' $(seq 1000 1049))abc"
configure_passes "port 1" -DMONITOR_IGD_URL=http://192.168.1.1:1/
# The cases of the issue's report first, then one per form; every bad setting is named at once.
configure_fails "a host name, a short token and 2 digits" \
  "MONITOR_SERVER_ADDRESS is 'mgmt.example.com': expected an IPv4 address such as 203.0.113.10 MONITOR_TACTICS_TOKEN is 'short': expected 58 characters: lower-case letters, digits and one hyphen MONITOR_TACTICS_EQUIPMENT_ID is '12': expected 9 decimal digits" \
  -DMONITOR_SERVER_ADDRESS=mgmt.example.com -DMONITOR_TACTICS_TOKEN=short -DMONITOR_TACTICS_EQUIPMENT_ID=12
configure_fails "an address part above 255" "MONITOR_BOOTSTRAP_PEER_ADDRESS is '203.0.113.256': expected an IPv4 address" \
  -DMONITOR_BOOTSTRAP_PEER_ADDRESS=203.0.113.256
configure_fails "a token of 58 characters with a capital" "MONITOR_TACTICS_TOKEN is '${ok_token^}': expected 58 characters" \
  "-DMONITOR_TACTICS_TOKEN=${ok_token^}"
configure_fails "an operation code without @" "MONITOR_TACTICS_OPERATION is 'OPERATION00000000000000000': expected 26 characters" \
  -DMONITOR_TACTICS_OPERATION=OPERATION00000000000000000
configure_fails "a peer identity with a shell character" "MONITOR_BOOTSTRAP_PEER_ID is '12D3KooW|reboot" \
  '-DMONITOR_BOOTSTRAP_PEER_ID=12D3KooW|reboot0000000000000000000000000000000000000'
configure_fails "a reachability host that ping would take as an option" "MONITOR_REACHABILITY_HOST is '-f': expected an IPv4 address or a host name" \
  -DMONITOR_REACHABILITY_HOST=-f
configure_fails "an https router URL" "MONITOR_IGD_URL is 'https://192.168.1.1/rootDesc.xml': expected empty, or an http URL" \
  -DMONITOR_IGD_URL=https://192.168.1.1/rootDesc.xml
configure_fails "a router URL with port 0" "MONITOR_IGD_URL is 'http://192.168.1.1:0/rootDesc.xml': expected empty, or an http URL" \
  -DMONITOR_IGD_URL=http://192.168.1.1:0/rootDesc.xml
configure_fails "a router URL with port 99999" "MONITOR_IGD_URL is 'http://192.168.1.1:99999/rootDesc.xml': expected empty, or an http URL" \
  -DMONITOR_IGD_URL=http://192.168.1.1:99999/rootDesc.xml
configure_fails "a router URL with port 65536" "MONITOR_IGD_URL is 'http://router:65536/d.xml'" -DMONITOR_IGD_URL=http://router:65536/d.xml
configure_fails "a router URL whose host starts with -" "MONITOR_IGD_URL is 'http://-x/d.xml'" -DMONITOR_IGD_URL=http://-x/d.xml
long_label=$(printf 'a%.0s' $(seq 64))
configure_fails "a host name label of 64 characters" "MONITOR_REACHABILITY_HOST is '$long_label.example': expected" \
  "-DMONITOR_REACHABILITY_HOST=$long_label.example"
configure_fails "a host name of 254 characters" "MONITOR_REACHABILITY_HOST is '" \
  "-DMONITOR_REACHABILITY_HOST=$(printf '%s.' $(seq 1000 1050))a"
configure_fails "placeholders allowed as 'maybe'" "MONITOR_ALLOW_PLACEHOLDERS is 'maybe': expected ON or OFF" \
  -DMONITOR_ALLOW_PLACEHOLDERS=maybe
configure_fails "a NAT-PMP gateway name" "MONITOR_NATPMP_GATEWAY is 'router.lan': expected empty, or an IPv4 address" \
  -DMONITOR_NATPMP_GATEWAY=router.lan
configure_fails "an unknown sanitizer" "MONITOR_SANITIZE is 'memory': expected empty, address, thread or fuzzer" -DMONITOR_SANITIZE=memory
configure_fails "a relative root" "MONITOR_ROOT is 'simroot': expected empty, or an absolute path" -DMONITOR_ROOT=simroot
configure_fails "a package with placeholders" \
  "a package with placeholder settings reports to no server: set MONITOR_SERVER_ADDRESS, MONITOR_TACTICS_TOKEN" \
  -DMONITOR_PACKAGE=ON -DMONITOR_BOOTSTRAP_PEER_ADDRESS=203.0.113.20 \
  -DMONITOR_BOOTSTRAP_PEER_ID=12D3KooWVendorPeer1111111111111111111111111111111111 -DMONITOR_TACTICS_EQUIPMENT_ID=123456789 \
  -DMONITOR_TACTICS_OPERATION=VENDOR@1234567890123456789
rm -rf "$scratch/tree"
[ "$failures" = 0 ] || { echo "$failures settings check(s) failed"; exit 1; }
