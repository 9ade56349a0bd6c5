#!/usr/bin/env bash
# Splits a corpus into a tree of 10,000 files in 100 folders for the recursive
# whole-process case: DIR/00/0000.txt ... DIR/99/9999.txt, each folder holding
# 100 consecutive files. The cuts fall at the first line end after every
# 10,000th of the bytes, so the files read in name order are the corpus
# again, and the matching lines of the tree are those of the corpus. (A
# Shift-JIS second byte is never 0x0A, so every newline ends a line.)
# A file DIR/.done marks a finished tree.
#
# Usage: bench/make-tree.sh CORPUS DIR
set -euo pipefail
CORPUS=${1:?usage: make-tree.sh CORPUS DIR}
DIR=${2:?usage: make-tree.sh CORPUS DIR}
rm -rf "$DIR"
mkdir -p "$DIR"
perl -e '
  my ($file, $dir) = @ARGV;
  open(my $fh, "<:raw", $file) or die "$file: $!";
  my $text = do { local $/; <$fh> };
  my ($files, $size, $start) = (10000, length($text), 0);
  for my $i (0 .. $files - 1) {
    my $end = $size;
    if ($i < $files - 1) {
      my $nl = index($text, "\n", int(($i + 1) * $size / $files));
      $end = $nl < 0 ? $size : $nl + 1;
    }
    $end = $start if $end < $start;
    my $sub = sprintf("%s/%02d", $dir, int($i / 100));
    mkdir $sub unless -d $sub;
    open(my $o, ">:raw", sprintf("%s/%04d.txt", $sub, $i)) or die "$sub: $!";
    print $o substr($text, $start, $end - $start);
    close $o or die "$sub: $!";
    $start = $end;
  }
' "$CORPUS" "$DIR"
touch "$DIR/.done"
echo "make-tree: $DIR: 10000 files in 100 folders"
