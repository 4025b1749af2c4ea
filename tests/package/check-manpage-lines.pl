#!/usr/bin/perl
# Every line the agent writes is listed in its manual page, on the stream it goes to.
#   tests/package/check-manpage-lines.pl SOURCE_DIR PAGE
# Reads every log::Out / log::Err call in SOURCE_DIR/src, rebuilds the line it writes from the
# named constants and literals it joins (a value such as an error text stands for any text),
# and wants a tag line of the page, "stdout: LINE" or "stderr: LINE", that the line fits.
# Prints each line the page lacks and exits 1; with --list, prints every line it found.
#
# A fixed text that reaches a call through a parameter or a member (not a constant of its own
# file or a literal) is named in %indirect below: a new line written that way needs a row there.
use strict;
use warnings;
use File::Find;

my $list = @ARGV && $ARGV[0] eq '--list' ? shift @ARGV : undef;
die "usage: $0 [--list] SOURCE_DIR PAGE\n" unless @ARGV == 2;
my ($top, $page) = @ARGV;

my @files;
find(sub { push @files, $File::Find::name if /\.(cpp|h)$/ }, "$top/src");
@files = sort @files;
my %source;
for my $f (@files) {
  open my $in, '<:raw', $f or die "$f: $!\n";
  local $/;
  my $text = <$in>;
  $text =~ s{//[^\n]*}{}g;    # comments (no literal here holds "//")
  $source{$f} = $text;
}
my $all = join "\n", map { $source{$_} } @files;

my $literal = qr/"(?:[^"\\]|\\.)*"/;
sub unquote {
  my $s = shift;
  my $out = '';
  while ($s =~ /"((?:[^"\\]|\\.)*)"/g) { $out .= $1 }
  $out =~ s/\\n/\n/g;
  $out =~ s/\\t/\t/g;
  $out =~ s/\\(["\\])/$1/g;
  return $out;
}

# Named text constants: kName = "..." (adjacent literals joined).
my %constant;
while ($all =~ /\b(k[A-Z]\w*)(?:\[\])?\s*(?:=|\{)\s*((?:$literal\s*)+)[;},]/g) { $constant{$1} = unquote($2) }

# The texts behind parameters and members.
sub ports_column {
  my $column = shift;    # 0: what, 1: turn, 2: alarm name, 3: try line, 4: done line
  my ($table) = $all =~ /kAgentPorts\{\{(.*?)\}\};/s or die "no kAgentPorts table\n";
  my @texts;
  while ($table =~ /\{\s*k\w+Port\s*,(.*?)\}/sg) {
    my @fields = map { s/^\s+|\s+$//gr } split /,(?=(?:[^"]*"[^"]*")*[^"]*$)/, $1;
    push @texts, unquote($fields[$column]) if $fields[$column] =~ /^"/;
  }
  return @texts;
}
my %indirect = (
  try_line => [ports_column(3)],
  done_line => [ports_column(4)],
  activity_ => [map { unquote($_) } $all =~ /FailureStreak\s+\w+\(($literal)/g],
  name => [map { unquote($_) } $all =~ /RunLogged\(\w+,\s*($literal)/g],
);

# Splits TEXT at the top-level occurrences of CHAR (outside brackets and literals).
sub split_top {
  my ($text, $char) = @_;
  my @parts;
  my ($depth, $cur) = (0, '');
  while ($text =~ /\G($literal|[()\[\]{}]|.)/sg) {
    my $t = $1;
    $depth++ if $t =~ /^[(\[{]$/;
    $depth-- if $t =~ /^[)\]}]$/;
    if ($depth == 0 && $t eq $char) { push @parts, $cur; $cur = ''; next }
    $cur .= $t;
  }
  push @parts, $cur;
  return map { s/^\s+|\s+$//gr } @parts;
}

# One term of a written line: a list of the fixed texts it may be, or undef for a value.
sub term {
  my ($t, $file, $depth) = @_;
  $depth //= 0;
  return [unquote($t)] if $t =~ /^(?:$literal\s*)+$/;
  return term($1, $file, $depth) if $t =~ /^std::(?:string|string_view)\((.*)\)$/s;
  if ($t =~ /^\*?(?:[\w:]+(?:\.|->))*(\w+)$/) {
    my $name = $1;
    return [$constant{$name}] if defined $constant{$name};
    return $indirect{$name} if $indirect{$name};
    # A local of the same file set to a line built of texts, once or in several places (e.g.
    # the keeper's events): each assignment is one line it may hold.
    my @built;
    if ($t eq $name) {
      for my $value ($source{$file} =~ /(?<![.>\w])\Q$name\E\s*=(?!=)\s*([^;]*);/g) {
        push @built, texts($value, $file, $depth + 1) if $value =~ /"/ && $depth < 3;
      }
    }
    return \@built if @built;
    # A local of the same file set from constants (e.g. one of three heads).
    if ($source{$file} =~ /\b\Q$name\E\s*=\s*([^;]*);/) {
      my @texts = map { $constant{$_} } grep { defined $constant{$_} } $1 =~ /\b(k[A-Z]\w*)\b/g;
      # Appended to later: a value follows.
      @texts = map { "$_\0" } @texts if $source{$file} =~ /\b\Q$name\E\s*\+=/;
      return \@texts if @texts;
    }
  }
  return undef;
}

# The texts an expression joined with + may be ("\0" for a value): one per choice of each term
# that has several.
sub texts {
  my ($expr, $file, $depth) = @_;
  my @variants = ('');
  for my $part (split_top($expr, '+')) {
    my $choice = term($part, $file, $depth);
    my @first = defined $choice ? @{$choice} : ("\0");
    @variants = map { my $v = $_; map { $v . $_ } @first } @variants;
  }
  return @variants;
}

# Why the agent ends for a restart: the texts its callers build (after the table: they use
# its rows).
$indirect{why} = [
  map {
    my $f = $_;
    map { texts($_, $f, 0) } grep { /"/ && !/[{}]/ } $source{$f} =~ /\bEndForRestart\(([^;]*)\);/g
  } @files
];

# A line as [stream, pattern, shown, file]; "\0" in TEXT stands for any value.
sub line {
  my ($stream, $text, $f) = @_;
  my $pattern = join '.*', map { quotemeta } split /\0/, $text, -1;
  (my $shown = $text) =~ s/\0/VALUE/g;
  return [$stream, qr/^\Q$stream\E: $pattern$/, $shown, $f =~ s{^\Q$top\E/}{}r];
}

# Each call becomes one or more lines: [stream, pattern, shown, file].
my @lines;
for my $f (@files) {
  my $text = $source{$f};
  while ($text =~ /\blog::(Out|Err)\s*\(/g) {
    my $stream = $1 eq 'Out' ? 'stdout' : 'stderr';
    my $start = pos($text);
    my ($depth, $end) = (1, $start);
    while ($depth > 0 && $text =~ /\G($literal|[()]|[^"()]+)/sg) {
      $depth++ if $1 eq '(';
      $depth-- if $1 eq ')';
    }
    $end = pos($text) - 1;
    my $args = substr($text, $start, $end - $start);
    next if $f =~ m{/platform/log\.(cpp|h)$};
    for my $joined (texts($args, $f, 0)) {
      $joined =~ s/\n$//;
      for my $piece (split /\n/, $joined) {
        next if $piece !~ /[^\0\s]/;
        push @lines, line($stream, $piece, $f);
      }
    }
  }
}
# Texts handed to FailureStreak::Failed, which writes "<activity> failed: <what>": a literal
# beside the streak it fails, and a text returned to the pass's caller (named here).
for my $f (@files) {
  my %streaks = $source{$f} =~ /FailureStreak\s+(\w+)\(($literal)/g;
  for my $streak (sort keys %streaks) {
    my $activity = unquote($streaks{$streak});
    for my $what ($source{$f} =~ /\b\Q$streak\E\.Failed\(($literal)\)/g) {
      push @lines, line('stderr', "$activity failed: " . unquote($what), $f);
    }
  }
}
for my $through (['stderr', 'supervision pass failed: ', 'kAllFailedHere', "\0", 'src/agent/cycle.cpp']) {
  my ($stream, $head, $name, $tail, $f) = @$through;
  die "$name is no longer a text constant: the table of texts passed on is out of step\n"
    unless defined $constant{$name} && $source{"$top/$f"} && $source{"$top/$f"} =~ /\b$name\b/;
  push @lines, line($stream, $head . $constant{$name} . $tail, "$top/$f");
}
die "no log line found under $top/src: the reader is out of step with the code\n" if @lines < 20;

if ($list) {
  printf "%s: %s    (%s)\n", @$_[0, 2, 3] for @lines;
  exit 0;
}

# The page's text: the roff escapes it uses undone, font changes dropped.
open my $in, '<:raw', $page or die "$page: $!\n";
my @text;
while (<$in>) {
  chomp;
  next if /^[.']/;
  s/\\f[BIRP]//g;
  s/\\&//g;
  s/\\-/-/g;
  s/\\e/\\/g;
  s/\\\(dq/"/g;
  s/\\ / /g;
  push @text, $_;
}

my $missing = 0;
for my $l (@lines) {
  next if grep { $_ =~ $l->[1] } @text;
  print "not in the manual page: $l->[0]: $l->[2]    (written in $l->[3])\n";
  $missing++;
}
if ($missing) {
  print "$missing line(s) the agent writes are missing from $page\n";
  exit 1;
}
printf "all %d lines the agent writes are in the manual page\n", scalar @lines;
