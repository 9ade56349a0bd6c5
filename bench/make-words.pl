#!/usr/bin/perl
# Writes the most frequent words of a Shift-JIS corpus, one a line, most
# frequent first:  make-words.pl CORPUS N:OUTFILE [N:OUTFILE ...]
#
# A word is a maximal run of characters of one script, read one whole
# Shift-JIS character at a time from the start of the text (so the second
# byte of a pair never starts or ends a word):
#   ASCII     letters and digits, [A-Za-z0-9], case kept;
#   hiragana  0x829F-0x82F1;
#   katakana  0x8340-0x8396 and the prolonged sound mark 0x815B;
#   kanji     lead bytes 0x88-0x9F, 0xE0-0xEA, 0xED-0xEE, 0xFA-0xFC (0x889F is
#             the first kanji) and the iteration mark 0x8158.
# A change of script ends a run, as does any other character (space,
# punctuation, a half-width katakana, a double-byte symbol or letter): Japanese
# writes no spaces, and a run of mixed kana and kanji would be a phrase. A run is a word when it holds at
# least two characters. Words are ranked by their number of occurrences, ties
# by their bytes in ascending order, so the lists depend on the corpus only.
#
# The words hold no metacharacter of the pattern language (letters, digits
# and double-byte characters only), so each line is also a literal pattern.
use strict;
use warnings;

my ($file, @outs) = @ARGV;
die "usage: make-words.pl CORPUS N:OUTFILE ...\n" unless $file && @outs;
open(my $fh, '<:raw', $file) or die "$file: $!";
my $text = do { local $/; <$fh> };
close $fh;

my $hira = qr/\x82[\x9f-\xf1]/;
my $kata = qr/\x83[\x40-\x96]|\x81\x5b/;
my $kanji = qr/\x88[\x9f-\xfc]|[\x89-\x9f\xe0-\xea\xed\xee\xfa-\xfc][\x40-\x7e\x80-\xfc]|\x81\x58/;
my %count;
while ($text =~ /\G(?:([A-Za-z0-9]+)|((?:$hira)+|(?:$kata)+|(?:$kanji)+)|[\x81-\x9f\xe0-\xfc][\x00-\xff]|[\x00-\xff])/gc) {
  my $w = defined $1 ? $1 : $2;
  next unless defined $w;
  my $chars = defined $1 ? length($w) : length($w) / 2;
  ++$count{$w} if $chars >= 2;
}
my @ranked = sort { $count{$b} <=> $count{$a} || $a cmp $b } keys %count;
for my $wanted (@outs) {
  my ($n, $out) = $wanted =~ /^(\d+):(.+)$/ or die "bad output $wanted\n";
  die "$file has only " . scalar(@ranked) . " distinct words, fewer than $n\n" if @ranked < $n;
  open(my $o, '>:raw', "$out.tmp") or die "$out: $!";
  print $o "$_\n" for @ranked[0 .. $n - 1];
  close $o or die "$out: $!";
  rename("$out.tmp", $out) or die "$out: $!";
  printf "make-words: %s: the %d most frequent of %d distinct words (%d to %d occurrences)\n",
    $out =~ s{.*/}{}r, $n, scalar(@ranked), $count{$ranked[0]}, $count{$ranked[$n - 1]};
}
