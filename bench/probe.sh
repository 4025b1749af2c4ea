# The bench's readings of a running process, sourced by scripts/bench on the build machine and
# by bench/device/guest-bench.sh in the booted arm64 system, so both read the same counters.
# Rss and Pss come from /proc/PID/smaps_rollup, which walks the page tables: exact on every
# kernel. VmRSS (/proc/PID/status) is read only to be shown beside them: Linux keeps it in
# per-thread counters that it folds into the process's figure only now and then (6.1 does, as
# Debian 12 ships it), so it lags, most of all for a process of many threads.

# probe_sample NAME PID FILE: appends "NAME rss pss anonymous vmrss threads fds huge" (KiB,
# counts; huge: anonymous memory in transparent huge pages, 2 MiB each with 4 KiB pages, which a
# kernel set to "always" may give any large enough mapping).
probe_sample() {
  local key value unit rss=0 pss=0 anon=0 vmrss=0 threads=0 huge=0
  while read -r key value unit; do
    case "$key" in VmRSS:) vmrss=$value ;; Threads:) threads=$value ;; esac
  done <"/proc/$2/status"
  while read -r key value unit; do
    case "$key" in Rss:) rss=$value ;; Pss:) pss=$value ;; Anonymous:) anon=$value ;; AnonHugePages:) huge=$value ;; esac
  done <"/proc/$2/smaps_rollup"
  local fds=("/proc/$2/fd/"*)
  echo "$1 $rss $pss $anon $vmrss $threads ${#fds[@]} $huge" >>"$3"
}

# probe_cpu PID: "own children" in clock ticks (utime+stime, cutime+cstime).
probe_cpu() {
  local stat f
  stat=$(<"/proc/$1/stat")
  read -r -a f <<<"${stat##*) }"
  echo "$((f[11] + f[12])) $((f[13] + f[14]))"
}

# probe_stacks PID FILE: appends "deepest_kib its_size_kib stacks total_kib" for the thread
# stacks. glibc puts each thread's stack just above its guard page, so a writable anonymous
# mapping right after an inaccessible one is a stack; its Rss is how deep that thread went (the
# pages stay until they are given back), and a finished thread's stack stays cached for the next.
probe_stacks() {
  awk '/^[0-9a-f]+-[0-9a-f]+ /{split($1, a, "-"); guard = (prev_end == a[1] && prev_perm == "---p"); prev_end = a[2]; prev_perm = $2; cur = (guard && $2 == "rw-p" && NF == 5); if (cur) n++; next}
       cur && $1 == "Size:" {size = $2} cur && $1 == "Rss:" {total += $2; if ($2 > deep) {deep = $2; deep_size = size}}
       END {print deep + 0, deep_size + 0, n + 0, total + 0}' "/proc/$1/smaps" >>"$2"
}

# probe_breakdown PID FIELD: the process's Rss or Pss (FIELD) by mapping, largest first, as
# "name N KiB, ...".
probe_breakdown() {
  awk -v field="$2:" '/^[0-9a-f]+-[0-9a-f]+ / {name = NF >= 6 ? $6 : "anonymous"; sub(/.*\//, "", name); next}
    $1 == field {kib[name] += $2}
    END {for (n in kib) if (kib[n] > 0) printf "%d %s\n", kib[n], n}' "/proc/$1/smaps" |
    sort -rn | awk '{printf "%s%s %s KiB", (NR > 1 ? ", " : ""), $2, $1}'
}

# probe_facts NAME PID FILE: appends the end-of-window figures "NAME peak KiB" and "NAME libs N".
probe_facts() {
  echo "$1 peak $(awk '$1 == "VmHWM:" {print $2}' "/proc/$2/status")" >>"$3"
  echo "$1 libs $(awk '$6 ~ /\.so(\.[0-9]+)*$/ {print $6}' "/proc/$2/maps" | sort -u | wc -l)" >>"$3"
}

# probe_binary_blocks NAME PID FILE: appends "NAME binary_blocks PERM R/N: a b c, ..." for each
# mapping of the process's own binary: its pages present, by 64 KiB block of its addresses
# (/proc/PID/pagemap, bit 63), R the blocks with any page present of the N it spans. A read
# fault maps the pages around it that the page cache holds (fault-around, 64 KiB on Linux by
# default, within the mapping), so the binary counts in whole blocks: cutting code shows only
# when it leaves a block untouched.
probe_binary_blocks() {
  local exe
  exe=$(readlink "/proc/$2/exe")
  awk -v exe="$exe" '$6 == exe {print $1, $2}' "/proc/$2/maps" | perl -e '
    my ($name, $pid, $page) = @ARGV;
    open(my $map, "<:raw", "/proc/$pid/pagemap") or exit 0;
    my @out;
    while (my $line = <STDIN>) {
      my ($range, $perm) = split " ", $line;
      my ($lo, $hi) = map { hex } split /-/, $range;
      my (%present, %blocks);
      for (my $a = $lo; $a < $hi; $a += $page) {
        sysseek($map, ($a / $page) * 8, 0) or exit 0;
        sysread($map, my $entry, 8) == 8 or exit 0;
        my $block = int($a / 65536);
        $blocks{$block} = 1;
        $present{$block}++ if (unpack("Q<", $entry) >> 63) & 1;
      }
      my @order = sort { $a <=> $b } keys %blocks;
      my $touched = grep { $present{$_} } @order;
      push @out, sprintf("%s %d/%d: %s", $perm, $touched, scalar(@order), join(" ", map { $present{$_} // 0 } @order));
    }
    print "$name binary_blocks ", join(", ", @out), "\n" if @out;
  ' "$1" "$2" "$(getconf PAGESIZE)" >>"$3"
}
