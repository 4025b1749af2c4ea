#!/bin/bash
# Builds the device test's Debian 12 arm64 system: an ext4 root image plus the kernel and initrd
# for direct boot, into a cache folder named by a hash of this script, the guest files baked in
# and the apt sources. A later run with the same key reuses it; a changed key builds a new one.
#   usage: build-image.sh CACHE_BASE     prints the image folder on its last line
# Needs root, mmdebstrap, e2fsprogs, qemu-user-static with binfmt_misc (the arm64 maintainer
# scripts run through it). About 5 minutes.
set -euo pipefail
BASE=${1:?cache base folder}
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCES=/etc/apt/sources.list.d/debian.sources
[ -e "$SOURCES" ] || SOURCES=/etc/apt/sources.list
# The system, the agent's Depends and the shared libraries of the simulated world the
# end-to-end test programs link (cpp-httplib with OpenSSL and brotli).
PACKAGES=systemd,systemd-sysv,udev,kmod,linux-image-arm64,iproute2,iputils-ping,procps
PACKAGES+=,libminiupnpc17,libnatpmp1,libnettle8
PACKAGES+=,libcpp-httplib0.11,libssl3,libbrotli1,zlib1g
CONSOLE=ttyAMA0

key=$(cat "$HERE/build-image.sh" "$HERE"/guest/* "$SOURCES" | sha256sum | cut -c1-16)
IMG=$BASE/arm64-$key
if [ -e "$IMG/done" ]; then echo "$IMG"; exit 0; fi
mkdir -p "$BASE"
# One builder at a time: a second run waits for the first and then takes its image.
exec 9>"$BASE/.lock"
flock -w 1800 9 || { echo "device image: lock on $BASE held for 30 minutes" >&2; exit 1; }
if [ -e "$IMG/done" ]; then echo "$IMG"; exit 0; fi

WORK=$BASE/.build-$key
ROOT=$WORK/rootfs
# An interrupted mmdebstrap can leave proc/sys/dev mounted in the tree: never rm -rf over them.
if grep -q " $ROOT/" /proc/mounts; then echo "device image: mounts left under $ROOT: umount them first" >&2; exit 1; fi
rm -rf "$WORK"; mkdir -p "$WORK"

if [ "$(dpkg --print-architecture)" != arm64 ]; then
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable qemu-aarch64 2>/dev/null || true
  arch-test arm64 >/dev/null || { echo "device image: arm64 programs do not run here (binfmt_misc, qemu-user-static)" >&2; exit 1; }
fi

start=$(date +%s)
# The essential hooks run before the kernel is installed: its initrd then holds only the modules
# that mount the root disk (MODULES=list), not the default "most", which under qemu-user takes
# more than 10 minutes to build.
mmdebstrap --arch=arm64 --variant=minbase --include="$PACKAGES" \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
  --essential-hook='echo MODULES=list > "$1/etc/initramfs-tools/conf.d/vmtest.conf"' \
  --essential-hook='printf "%s\n" virtio_pci virtio_blk ext4 crc32c_generic > "$1/usr/share/initramfs-tools/modules.d/vmtest"' \
  --customize-hook='echo vmtest > "$1/etc/hostname"; echo "127.0.1.1 vmtest" >> "$1/etc/hosts"' \
  --customize-hook='echo "LABEL=vmroot / ext4 rw,errors=remount-ro 0 1" > "$1/etc/fstab"' \
  --customize-hook='passwd --root "$1" -d root' \
  --customize-hook="mkdir -p \"\$1/etc/systemd/system/serial-getty@$CONSOLE.service.d\"" \
  --customize-hook="printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin root --noclear --keep-baud 115200,57600,38400,9600 %%I \$TERM\n' > \"\$1/etc/systemd/system/serial-getty@$CONSOLE.service.d/autologin.conf\"" \
  --customize-hook='printf "[Match]\nType=ether\n\n[Network]\nAddress=203.0.113.2/24\nGateway=203.0.113.1\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n" > "$1/etc/systemd/network/10-vmtest.network"' \
  --customize-hook='systemctl --root="$1" enable systemd-networkd.service systemd-networkd-wait-online.service' \
  --customize-hook="install -m 0755 '$HERE/guest/vmtest-runner' \"\$1/usr/local/sbin/vmtest-runner\"" \
  --customize-hook="install -m 0644 '$HERE/guest/vmtest.service' \"\$1/etc/systemd/system/vmtest.service\"" \
  --customize-hook='systemctl --root="$1" enable vmtest.service' \
  --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_Packages' \
  bookworm "$ROOT" "$SOURCES" >&2
mid=$(date +%s)
cp -L "$ROOT"/boot/vmlinuz-* "$WORK/vmlinuz"
cp -L "$ROOT"/boot/initrd.img-* "$WORK/initrd.img"
mkfs.ext4 -q -L vmroot -d "$ROOT" "$WORK/root.img" 2G
rm -rf "$ROOT"
end=$(date +%s)
echo "mmdebstrap $((mid-start)) s, mkfs $((end-mid)) s" > "$WORK/build-time"
echo "device image: built in $((end-start)) s (mmdebstrap $((mid-start)) s, mkfs $((end-mid)) s)" >&2
touch "$WORK/done"
rm -rf "$IMG"; mv "$WORK" "$IMG"
echo "$IMG"
