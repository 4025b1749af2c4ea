#!/usr/bin/env bash
# Two builds of one commit give the same .deb: the amd64 package is built again in a tree of
# its own (build/package-amd64-again, configured afresh; its objects may come from the compiler
# cache, its link-time optimization and the packaging are done anew) and must be the same bytes.
#   tests/package/check-reproducible.sh DEB [-DNAME=VALUE...]   the settings DEB was built with
# On a difference, names the members and files that differ.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "$1")
shift
tree=$top/build/package-amd64-again
jobs=${JOBS:-$(nproc)}
rm -rf "$tree"
cmake --preset package-amd64 -B "$tree" "$@" > "$tree.log" 2>&1 &&
  cmake --build "$tree" -j "$jobs" --target velmor-monitor >> "$tree.log" 2>&1 &&
  cpack --config "$tree/CPackConfig.cmake" -B "$tree/packages" >> "$tree.log" 2>&1 ||
  { tail -n 30 "$tree.log"; echo "reproducible: the second build failed (whole output in $tree.log)"; exit 1; }
again=$(ls "$tree"/packages/velmor-monitor_*_amd64.deb)
if cmp -s "$deb" "$again"; then
  echo "reproducible: $(basename "$deb") built twice, the same $(stat -c %s "$deb") bytes"
  exit 0
fi
echo "reproducible: FAIL: $deb and $again differ"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for side in first second; do
  file=$deb
  [ "$side" = second ] && file=$again
  mkdir -p "$work/$side/data" "$work/$side/control"
  (cd "$work/$side" && ar x "$file" && ar tv "$file" > members &&
    tar -xf data.tar.* -C data && tar -tvf data.tar.* > data.list &&
    tar -xf control.tar.* -C control && tar -tvf control.tar.* > control.list)
done
diff "$work/first/members" "$work/second/members"
diff "$work/first/data.list" "$work/second/data.list"
diff "$work/first/control.list" "$work/second/control.list"
diff -r "$work/first/data" "$work/second/data"
diff -r "$work/first/control" "$work/second/control"
exit 1
