#!/usr/bin/perl
# Every line the agent writes is listed in its manual page, on the stream it goes to.
#   tests/package/check-manpage-lines.pl SOURCE_DIR PAGE
# Reads every log::Out / log::Err call in SOURCE_DIR/src, rebuilds the line it writes from the
# named constants and literals it joins (a value such as an error text stands for any text),
# and wants a tag line of the page, "stdout: LINE" or "stderr: LINE", that the line fits.
# Prints each line the page lacks and exits 1; with --list, prints every line it found.
#
# The fixed texts are followed where the code takes them: a literal, a named constant (kName),
# a local of the same file (assigned, or a list of lines pushed and logged one by one), a
# function of the same file that returns a line's head, a parameter (the arguments of every
# call of its function), a member set by a constructor (the arguments of every object made), a
# field of a struct (the rows of every table of that struct). A value the code computes (an
# error, a number) stands for any text.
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
  return undef if $depth > 4;
  # A call of a function of the same file that returns a line's head (texts in its returns).
  if ($t =~ /^(\w+)\s*\((.*)\)$/s && $1 ne 'std') {
    my @built;
    for my $body (function_bodies($1, $source{$file})) {
      push @built, texts($_, $file, $depth + 1) for grep { /"/ } $body =~ /\breturn\s+([^;]*);/g;
    }
    return \@built if @built;
    return undef;
  }
  if ($t =~ /^\*?(?:\w+(?:\.|->|::))*(\w+)$/) {
    my $name = $1;
    return [$constant{$name}] if defined $constant{$name};
    if ($t =~ /(?:\.|->)\Q$name\E$/) {
      my $rows = field_texts($name, $depth);
      return $rows if @$rows;
    }
    if ($name =~ /_$/) {
      my $set = member_texts($name, $depth);
      return $set if @$set;
    }
    if ($t eq $name) {
      # A line of a list that is logged one by one: every line pushed onto the list.
      if ($source{$file} =~ /for\s*\([^:;()]*\b\Q$name\E\s*:\s*(\w+)\s*\)/) {
        my $list = $1;
        my @pushed = map { texts($_, $file, $depth + 1) }
          $source{$file} =~ /\b\Q$list\E\.(?:push_back|emplace_back)\(([^;]*)\);/g;
        return \@pushed if @pushed;
      }
      my $given = parameter_texts($name, $file, $depth);
      return $given if @$given;
    }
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

# The bodies of the definitions of function NAME in TEXT.
sub function_bodies {
  my ($name, $text) = @_;
  my @bodies;
  while ($text =~ /\b\Q$name\E\s*\([^;{}]*\)\s*(?:const\s*)?\{/g) {
    my $open = pos($text) - 1;
    my $body = balanced($text, $open, '{', '}');
    push @bodies, $body if defined $body;
  }
  return @bodies;
}

# The text between the bracket at AT and its match (literals skipped).
sub balanced {
  my ($text, $at, $open, $close) = @_;
  pos($text) = $at + 1;
  my $depth = 1;
  my $start = $at + 1;
  while ($depth > 0 && $text =~ /\G($literal|\Q$open\E|\Q$close\E|[^"\Q$open$close\E]+|")/sg) {
    $depth++ if $1 eq $open;
    $depth-- if $1 eq $close;
  }
  return undef if $depth;
  return substr($text, $start, pos($text) - 1 - $start);
}

# The arguments of every call of function NAME in the sources, each with its file: [file,
# [args]]. A member function of CLASS is called on an object of it (a variable declared of
# that class); the objects made of CLASS are its constructor's calls ("Class name(...)").
sub calls {
  my ($name, $class) = @_;
  my @calls;
  for my $f (@files) {
    my $text = $source{$f};
    my $call = qr/(?<![\w.>])(?:\w+::)*\Q$name\E\s*\(/;
    if ($class) {
      my @objects = $text =~ /\b\Q$class\E\s+(\w+)\s*[({]/g;
      next unless @objects;
      my $object = join '|', map { quotemeta } @objects;
      $call = qr/\b($object)(?:\.|->)\Q$name\E\s*\(/;
    } elsif ($name =~ /^[A-Z]/) {
      # a constructor: "Class name(" as well as "Class("
      $call = qr/(?<![\w.>])(?:\w+::)*\Q$name\E(?:\s+\w+)?\s*\(/;
    }
    while ($text =~ /$call/g) {
      my ($on, $at) = ($1, pos($text));
      my $args = balanced($text, $at - 1, '(', ')');
      push @calls, [$f, [split_top($args, ',')], enclosing($text, $at), $class ? $on : undef] if defined $args;
    }
  }
  return @calls;
}

# Whether ARG is a parameter's declaration (a definition's or a declaration's own list).
sub declared { return $_[0] =~ /^[\w:<>&*\s]+[\s&*]\w+$/ && $_[0] =~ /\s/ }

# The texts a parameter NAME of a function of FILE is given at the calls of that function.
# The function whose body holds the text being read ('' where unknown).
our $in_function = '';
# The object (file, variable, constructor arguments) whose member function is being read, when
# a line joins a member and a parameter: both are taken from that one object.
our $object;

# Every object made of CLASS: [file, variable, [constructor arguments]].
sub objects {
  my ($class) = @_;
  my @objects;
  for my $f (@files) {
    my $text = $source{$f};
    while ($text =~ /\b\Q$class\E\s+(\w+)\s*\(/g) {
      my $variable = $1;
      my $args = balanced($text, pos($text) - 1, '(', ')');
      push @objects, [$f, $variable, [split_top($args, ',')]] if defined $args && $args !~ /^[^"]*\b(?:const|std::string)\b/;
    }
  }
  return @objects;
}

# The name of the innermost function of TEXT whose body holds position AT.
sub enclosing {
  my ($text, $at) = @_;
  my ($best, $size) = ('', length $text);
  while ($text =~ /\b((?:\w+::)?(\w+))\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{/g) {
    my ($name, $open) = ($1, pos($text) - 1);
    next if $2 =~ /^(?:if|for|while|switch|catch|return)$/ || $open > $at;
    my $body = balanced($text, $open, '{', '}');
    next unless defined $body;
    ($best, $size) = ($name, length $body) if $open + length($body) >= $at && length $body < $size;
    pos($text) = $open + 1;
  }
  return $best;
}

my %parameter_memo;
sub parameter_texts {
  my ($name, $file, $depth) = @_;
  my $of = $object ? "$object->[0] $object->[1]" : '';
  return $parameter_memo{"$file $in_function $of $name"} //= [@{parameter_texts_of($name, $file, $depth)}];
}
sub parameter_texts_of {
  my ($name, $file, $depth) = @_;
  my @texts;
  my $text = $source{$file};    # a copy: the calls below search the sources again
  while ($text =~ /\b(?:(\w+)::)?(\w+)\s*\(([^;(){}]*\b\Q$name\E\s*(?:,[^;(){}]*)?)\)\s*(?:const\s*)?\{/g) {
    my ($class, $function, $params) = ($1, $2, $3);
    next if $in_function ne '' && ($class ? "${class}::$function" : $function) ne $in_function;
    my @params = split_top($params, ',');
    my ($index) = grep { $params[$_] =~ /\b\Q$name\E$/ } 0 .. $#params;
    next unless defined $index;
    for my $call (calls($function, $class)) {
      my ($f, $args, $caller, $on) = @$call;
      next if $object && ($f ne $object->[0] || ($on // '') ne $object->[1]);
      next if @$args != @params || declared($args->[$index]);
      local $in_function = $caller;
      # An argument without a fixed text of its own is a value (an error, a number).
      push @texts, $args->[$index] =~ /"|\bk[A-Z]/ ? texts($args->[$index], $f, $depth + 1) : "\0";
    }
  }
  return \@texts;
}

# The texts a member NAME_ is set to by its class's constructor, at every object made.
my %member_memo;
sub member_texts {
  my ($name, $depth) = @_;
  my $of = $object ? "$object->[0] $object->[1]" : '';
  return $member_memo{"$of $name"} //= [@{member_texts_of($name, $depth)}];
}
sub member_texts_of {
  my ($name, $depth) = @_;
  my @texts;
  for my $f (@files) {
    my $text = $source{$f};
    while ($text =~ /\b(\w+)\s*\(([^;(){}]*)\)\s*:[^;{]*\b\Q$name\E\((?:std::move\()?(\w+)\)/g) {
      my ($class, $params, $from) = ($1, $2, $3);
      my @params = split_top($params, ',');
      my ($index) = grep { $params[$_] =~ /\b\Q$from\E$/ } 0 .. $#params;
      next unless defined $index;
      for my $call ($object ? [$object->[0], $object->[2], ''] : calls($class)) {
        my ($g, $args, $caller) = @$call;
        local $in_function = $caller;
        next if @$args != @params || declared($args->[$index]);
        push @texts, $args->[$index] =~ /"|\bk[A-Z]/ ? texts($args->[$index], $g, $depth + 1) : "\0";
      }
    }
  }
  return \@texts;
}

# The texts a field NAME of a struct holds in the rows of every table (std::array) of it.
sub field_texts {
  my ($name, $depth) = @_;
  my @texts;
  my $text = $all;
  while ($text =~ /\bstruct\s+(\w+)\s*\{([^{}]*)\}/g) {
    my ($struct, $body) = ($1, $2);
    my @fields = grep { /\S/ } split /;/, $body;
    my ($index) = grep { $fields[$_] =~ /\b\Q$name\E\s*(?:=[^;]*)?$/ } 0 .. $#fields;
    next unless defined $index;
    my $tables = $all;
    while ($tables =~ /std::array<\s*\Q$struct\E\s*,[^>]*>\s*\w+\s*\{\{(.*?)\}\};/sg) {
      my $table = $1;
      while ($table =~ /\{((?:[^{}"]|$literal)*)\}/g) {
        my @row = split_top($1, ',');
        push @texts, unquote($row[$index]) if defined $row[$index] && $row[$index] =~ /^(?:$literal\s*)+$/;
      }
    }
  }
  return \@texts;
}

# The texts an expression joined with + may be ("\0" for a value): one per choice of each term
# that has several.
sub texts {
  my ($expr, $file, $depth) = @_;
  my ($class) = $in_function =~ /^(\w+)::/;
  if (!$object && $class && $expr =~ /\b\w+_(?!\w)/) {
    my @objects = objects($class);
    return map { local $object = $_; texts($expr, $file, $depth) } @objects if @objects;
  }
  my @variants = ('');
  for my $part (split_top($expr, '+')) {
    my $choice = term($part, $file, $depth);
    my @first = defined $choice ? @{$choice} : ("\0");
    @variants = map { my $v = $_; map { $v . $_ } @first } @variants;
  }
  return @variants;
}

# A line as [stream, pattern, shown, file]; "\0" in TEXT stands for any value.
sub line {
  my ($stream, $text, $f) = @_;
  $text =~ s/\0+/\0/g;    # values side by side are one value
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
    local $in_function = enclosing($text, $start);
    for my $joined (texts($args, $f, 0)) {
      $joined =~ s/\n$//;
      for my $piece (split /\n/, $joined) {
        next if $piece !~ /[^\0\s]/;
        push @lines, line($stream, $piece, $f);
      }
    }
  }
}
# A text returned to the pass's caller, named here: it reaches the streak through the pass's
# result, which no rule above follows.
for my $through (['stderr', 'supervision pass failed: ', 'kAllFailedHere', "\0", 'src/agent/cycle.cpp']) {
  my ($stream, $head, $name, $tail, $f) = @$through;
  die "$name is no longer a text constant: the table of texts passed on is out of step\n"
    unless defined $constant{$name} && $source{"$top/$f"} && $source{"$top/$f"} =~ /\b$name\b/;
  push @lines, line($stream, $head . $constant{$name} . $tail, "$top/$f");
}
my %seen;
@lines = grep { !$seen{"$_->[0] $_->[2]"}++ } @lines;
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
