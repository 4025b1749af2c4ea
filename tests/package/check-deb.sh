#!/usr/bin/env bash
# Checks built .deb files from the outside, as a device would see them: control fields and
# Depends, the files and their modes, the stripped binary of the right machine, the systemd
# unit, the maintainer scripts, and that the unpacked agent starts (its first start-up line).
#   tests/package/check-deb.sh build/packages/velmor-monitor_*.deb
# The agent is started inside a network namespace of its own with an empty /opt and a ping
# that fails, so nothing leaves this machine and no device script of this machine runs. An
# arm64 package is started through qemu-user when it is there.
set -uo pipefail
cd "$(dirname "$0")/../.."

[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }

failures=0
fail() { echo "FAIL: $deb: $*" >&2; failures=$((failures + 1)); }
skip() { echo "SKIP: $deb: $*" >&2; }

version=$(sed -nE 's/^project\(velmor-monitor VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
first_line='开始初始化程序.....'
unit_path=usr/lib/systemd/system/velmor-monitor.service
agent_path=usr/sbin/velmor-monitor
# What Debian's tools want beside them (lintian checks them), and the build's settings.
doc=usr/share/doc/velmor-monitor
doc_files=("$doc/copyright" "$doc/changelog.gz" "$doc/build-settings" "$doc/velmor-monitor.8.txt"
  usr/share/man/man8/velmor-monitor.8.gz)

scratch=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

field() { dpkg-deb -f "$deb" "$1"; }

check_control() {
  [ "$(field Package)" = velmor-monitor ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "Version '$(field Version)' is not the project's $version"
  for f in Maintainer Section Priority Description; do
    [ -n "$(field "$f")" ] || fail "no $f"
  done
  # What the agent does over the router, all of it.
  for word in "UPnP IGD" PCP NAT-PMP IPv6 pinhole; do
    [[ "$(field Description)" == *"$word"* ]] || fail "the description does not name $word"
  done
  local depends
  depends=$(field Depends)
  # Every library the agent links as a shared object (glibc, and miniupnpc for its security
  # fixes), each from dpkg-shlibdeps (so with its version floor when the library has one); none
  # of those linked from their archives (libstdc++, libgcc, nettle, libnatpmp: README,
  # Performance), nor of what only the tests and the simulator use.
  for lib in libc6 libminiupnpc17; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
  done
  [[ "$depends" == *"libc6 (>= "* ]] || fail "Depends has no libc6 version floor: $depends"
  for lib in libstdc++6 libgcc-s1 libnatpmp1 libnettle8 libcpp-httplib libgtest libgmock libssl libcurl libboost libz libbrotli; do
    [[ "$depends" != *"$lib"* ]] || fail "Depends names $lib, which the agent must not link: $depends"
  done
}

check_files() {
  local listing expected
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  expected=$(printf -- '-rw-r--r-- root/root ./%s\n' "$unit_path" "${doc_files[@]}" | sort)
  expected=$(printf '%s\n' "$expected" "-rwxr-xr-x root/root ./$agent_path" | sort)
  [ "$listing" = "$expected" ] || fail "files are
$listing
expected
$expected"
  for d in "$root"/usr "$root"/usr/sbin "$root"/usr/lib/systemd/system "$root/$doc"; do
    [ -d "$d" ] || fail "missing folder ${d#"$root"}"
  done
  local entry
  entry=$(gzip -dc "$root/$doc/changelog.gz" 2>/dev/null | head -n 1)
  [[ "$entry" == "velmor-monitor ($version) "* ]] || fail "changelog's first entry '$entry' is not version $version"
  # Machine-readable (copyright format 1.0), every file under one licence.
  head -n 1 "$root/$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
  grep -q '^Files: \*$' "$root/$doc/copyright" || fail "the copyright file has no 'Files: *' paragraph"
  # The manual page as text, for a device without man-db: rendered, not the roff source.
  grep -q '^NAME$' "$root/$doc/velmor-monitor.8.txt" && grep -q 'WATCHDOG_PID' "$root/$doc/velmor-monitor.8.txt" &&
    ! grep -q '^\.TH' "$root/$doc/velmor-monitor.8.txt" || fail "velmor-monitor.8.txt is not the rendered page"
  [ -f "$root/$agent_path" ] || return 0
  local machine
  machine=$(readelf -h "$root/$agent_path" 2>/dev/null | sed -n 's/^ *Machine: *//p')
  case "$arch:$machine" in
    amd64:*X86-64* | arm64:AArch64) ;;
    *) fail "binary is for '$machine', package says $arch" ;;
  esac
  readelf -S "$root/$agent_path" 2>/dev/null | grep -q '\.symtab' && fail "binary is not stripped"
  readelf -S "$root/$agent_path" 2>/dev/null | grep -q '\.debug_' && fail "binary carries debug sections"
  local needed
  needed=$(readelf -d "$root/$agent_path" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  for lib in libstdc++ libgcc_s libnatpmp libnettle libcpp-httplib libgtest libgmock libssl libcurl; do
    [[ "$needed" != *"$lib"* ]] || fail "binary links $lib: $needed"
  done
}

check_scripts() {
  local control="$scratch/$arch-control"
  dpkg-deb -e "$deb" "$control"
  for s in postinst prerm postrm; do
    [ -x "$control/$s" ] || { fail "no executable $s"; continue; }
    sh -n "$control/$s" || fail "$s does not parse"
  done
}

check_unit() {
  local unit="$root/$unit_path"
  [ -f "$unit" ] || return 0
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = "/$agent_path" ] || fail "ExecStart '$exec_start' is not the packaged /$agent_path"
  if ! command -v systemd-analyze >/dev/null; then
    skip "no systemd-analyze here: the unit is not verified"
    return 0
  fi
  # verify wants ExecStart to exist: point it at the unpacked binary. Unknown keys and bad
  # values are only warnings to verify, so any word about the unit counts as a failure. It
  # also opens the manual page Documentation= names: the package's own, through MANPATH.
  local copy="$scratch/$arch-unit/velmor-monitor.service" out
  mkdir -p "${copy%/*}"
  sed "s|^ExecStart=/$agent_path|ExecStart=$root/$agent_path|" "$unit" > "$copy"
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$copy" 2>&1) || fail "systemd-analyze verify failed: $out"
  [ -z "$(grep -F velmor-monitor <<< "$out")" ] || fail "systemd-analyze verify: $out"
  # The sandboxing directives (README, Sandboxing) keep the exposure score at the one measured.
  out=$(systemd-analyze security --offline=yes --threshold=83 "$copy" 2>&1) ||
    fail "exposure above 8.3: $(grep -F 'Overall exposure' <<< "$out")"
}

check_start() {
  [ -x "$root/$agent_path" ] || return 0
  local run=()
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    local qemu
    qemu=$(command -v qemu-aarch64-static || true)
    [ "$arch" = arm64 ] && [ -n "$qemu" ] || { skip "cannot run an $arch binary here: not started"; return 0; }
    run=("$qemu")
  fi
  if ! unshare --net --mount --pid --fork true 2>/dev/null; then
    skip "no network namespace permitted (needs root): the agent is not started"
    return 0
  fi
  local fake="$scratch/$arch-bin" err="$scratch/$arch-stderr"
  mkdir -p "$fake"
  printf '#!/bin/sh\nexit 1\n' > "$fake/ping"
  chmod +x "$fake/ping"
  # /opt hidden behind an empty tmpfs: the firewall script the agent runs first must not be
  # a real one of this machine; /run too, where the agent takes its lock and writes its status
  # (neither this machine's agent nor its folder is touched). A pid namespace whose first
  # process dies with unshare: one SIGKILL to unshare ends the agent and anything it started.
  PATH="$fake:/usr/sbin:/usr/bin:/sbin:/bin" unshare --net --mount --pid --fork --kill-child sh -c \
    '[ ! -d /opt ] || mount -t tmpfs -o mode=755 none /opt; mount -t tmpfs -o mode=755 none /run; exec "$@"' sh \
    "${run[@]}" "$root/$agent_path" </dev/null >/dev/null 2>"$err" &
  agent_pid=$!
  local tries=0
  while [ "$tries" -lt 200 ] && ! grep -qs . "$err" && kill -0 "$agent_pid" 2>/dev/null; do
    sleep 0.1
    tries=$((tries + 1))
  done
  # Still in its start-up (waiting for a network it will not get): SIGKILL is fine.
  local alive=yes
  kill -0 "$agent_pid" 2>/dev/null || alive=no
  kill -KILL "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=
  local expected="$scratch/$arch-expected" got
  printf '%s\n' "$first_line" > "$expected"
  got=$(head -n 1 "$err")
  cmp -s -n "$(stat -c %s "$expected")" "$expected" "$err" || fail "first line on standard error is '$got', expected '$first_line' (alive: $alive)"
  [ "$alive" = yes ] || fail "the agent ended during its start-up: $(cat "$err")"
}

for deb in "$@"; do
  if [ ! -f "$deb" ]; then
    echo "FAIL: $deb: no such file" >&2
    failures=$((failures + 1))
    continue
  fi
  arch=$(field Architecture)
  root="$scratch/$arch-root"
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  before=$failures
  check_control
  check_files
  check_scripts
  check_unit
  check_start
  [ "$failures" = "$before" ] && echo "ok: $deb ($arch)"
done
[ "$failures" = 0 ] || { echo "$failures package check(s) failed" >&2; exit 1; }
