#!/usr/bin/perl
# Prints the facts of each Shift-JIS corpus named: bytes, lines, characters,
# the share of double-byte characters, and the number of distinct characters
# (all, and double-byte only): the transition cache keys on characters.
use strict;
use warnings;

printf "%-12s %10s %9s %10s %8s %9s %9s\n",
  "corpus", "bytes", "lines", "chars", "2-byte%", "distinct", "dist2byte";
for my $file (@ARGV) {
  open(my $fh, '<:raw', $file) or die "$file: $!";
  local $/;
  my $text = <$fh>;
  close $fh;
  my ($chars, $double, %seen) = (0, 0);
  while ($text =~ /([\x81-\x9f\xe0-\xfc][\x00-\xff]|[\x00-\xff])/g) {
    ++$chars;
    ++$double if length($1) == 2;
    $seen{$1} = 1;
  }
  my $distinct2 = grep { length($_) == 2 } keys %seen;
  my $lines = ($text =~ tr/\n//);
  (my $name = $file) =~ s{.*/}{};
  printf "%-12s %10d %9d %10d %7.1f%% %9d %9d\n", $name, length($text), $lines, $chars,
    $chars ? 100.0 * $double / $chars : 0, scalar(keys %seen), $distinct2;
}
