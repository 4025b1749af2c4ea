#!/bin/bash
# Builds velmor-device-sim, a test-only package that turns the booted test system into the
# simulated device: the device's tool scripts under /opt/tool, the IPFS command line at
# /usr/bin/ipfs with its daemon as a service, and the old-form interface listing and the
# management command found by bare name. It comes from sim/tools with an empty sim root, so the
# paths are the device's own. Never part of the product package.
#   usage: make-sim-deb.sh OUTDIR LAN_IP      prints the package's path
set -euo pipefail
OUT=${1:?output folder}; LAN_IP=${2:?the device address}
TOP=$(cd "$(dirname "$0")/../.." && pwd)
TOOLS=$TOP/sim/tools
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/velmor-device-sim.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT

# configure_file's substitution, done here for the device's root: the sim root is "/" (empty
# prefix) and the device's LAN address is the test system's.
put() {  # put SOURCE DEST MODE
  mkdir -p "$(dirname "$STAGE/$2")"
  sed -e 's|@VELMOR_SIM_ROOT@||g' -e "s|192\.168\.1\.23|$LAN_IP|g" "$1" > "$STAGE/$2"
  chmod "$3" "$STAGE/$2"
}
put "$TOOLS/common.sh.in" usr/lib/velmor-sim/common.sh 0644
for tool in "$TOOLS"/device/*.sh; do put "$tool" "opt/tool/${tool##*/}" 0755; done
put "$TOOLS/bin/ipfs" usr/bin/ipfs 0755
# ps, df, free and ping are the system's own; reboot stays the real one.
for tool in ifconfig manage; do put "$TOOLS/bin/$tool" "usr/local/bin/$tool" 0755; done
mkdir -p "$STAGE/opt/storage/download" "$STAGE/lib/systemd/system" "$STAGE/DEBIAN"

cat > "$STAGE/lib/systemd/system/velmor-sim-ipfs.service" <<'UNIT'
[Unit]
Description=The simulated device's IPFS node (a process listed as "ipfs daemon")
Before=velmor-monitor.service

[Service]
Environment=VELMOR_SIM_DAEMON_SECONDS=86400
ExecStart=/usr/bin/ipfs daemon
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
version=$(sed -En 's/^project\(velmor-monitor VERSION ([0-9.]+).*/\1/p' "$TOP/CMakeLists.txt")
cat > "$STAGE/DEBIAN/control" <<CONTROL
Package: velmor-device-sim
Version: ${version:-0}
Architecture: all
Maintainer: Velmor device team <devices@velmor.example>
Depends: bash, perl-base, procps, iputils-ping
Description: simulated device tools for the device test (test only)
 The device's tool scripts, an IPFS stand-in and its daemon, as the agent expects them.
CONTROL
printf '#!/bin/sh\nset -e\nsystemctl enable velmor-sim-ipfs.service\nsystemctl start velmor-sim-ipfs.service\n' \
  > "$STAGE/DEBIAN/postinst"
chmod 0755 "$STAGE/DEBIAN/postinst"
mkdir -p "$OUT"
deb=$OUT/velmor-device-sim_${version:-0}_all.deb
dpkg-deb --root-owner-group -Zgzip -b "$STAGE" "$deb" >/dev/null
echo "$deb"
