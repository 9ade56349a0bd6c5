#!/usr/bin/env bash
# Builds the two benchmark corpora in DIR from Debian packages of real text:
#
#   DIR/ja.sjis   Japanese, Shift-JIS (code page 932): the Japanese manual
#                 pages (manpages-ja, manpages-ja-dev) rendered to plain text,
#                 followed by the Japanese-English dictionary edict (entries
#                 in the package's order) up to the target size.
#   DIR/en.ascii  the ASCII control corpus of the same byte count: the English
#                 manual pages (manpages, manpages-dev) rendered to plain text,
#                 followed by the Perl documentation (perl-doc's .pod files),
#                 the Debian Reference, the Bash manual (info) and the GNU C
#                 library's change logs, up to the Japanese corpus's size.
#
# Every page and file is taken once: pages that render to a text already seen
# (aliases, ".so" stubs) are skipped, and nothing is repeated to reach the
# size. Both corpora are cut at a line end to TARGET bytes (default 24000000,
# or $CORPUS_BYTES).
#
# Conversion: each source is first read as UTF-8 (the manual pages) or as
# EUC-JP (edict, through glibc's EUC-JP-MS table), the seven characters whose
# Unicode mapping differs between JIS and code page 932 (wave dash, double
# vertical line, minus sign, em dash, cent, pound, not sign) are mapped to
# their code page 932 forms, and iconv -c then writes CP932, dropping the few
# characters code page 932 cannot represent. The number dropped is printed.
# The ASCII corpus keeps printable ASCII, tab and newline only.
#
# Made from the Japanese corpus, once (kept while they exist):
#   DIR/words-1000.sjis, DIR/words-10000.sjis  its most frequent words, one a
#                 line (bench/make-words.pl): workload W9 and procs.sh's -f case;
#   DIR/tree/     the same corpus split at line ends into 10,000 files in 100
#                 folders (bench/make-tree.sh): procs.sh's recursive case.
#
# Usage: bench/make-corpus.sh DIR        (needs bench/install-peers.sh first)
set -euo pipefail

DIR=${1:?usage: make-corpus.sh DIR}
TARGET=${CORPUS_BYTES:-24000000}
JOBS=${JOBS:-8}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export LC_ALL=C

# The files made from the Japanese corpus, where they are missing.
derived() {
  if [ ! -s "$DIR/words-1000.sjis" ] || [ ! -s "$DIR/words-10000.sjis" ]; then
    perl "$HERE/make-words.pl" "$DIR/ja.sjis" 1000:"$DIR/words-1000.sjis" 10000:"$DIR/words-10000.sjis"
  fi
  [ -f "$DIR/tree/.done" ] || bash "$HERE/make-tree.sh" "$DIR/ja.sjis" "$DIR/tree"
}

if [ -s "$DIR/ja.sjis" ] && [ -s "$DIR/en.ascii" ] && [ -z "${CORPUS_REBUILD:-}" ]; then
  echo "make-corpus: $DIR already holds the corpora (set CORPUS_REBUILD=1 to rebuild)"
  perl "$HERE/corpus-facts.pl" "$DIR/ja.sjis" "$DIR/en.ascii"
  derived
  exit 0
fi
rm -rf "$DIR/words-1000.sjis" "$DIR/words-10000.sjis" "$DIR/tree"

for p in man-db groff-base manpages-ja manpages-ja-dev edict manpages manpages-dev perl-doc \
         debian-reference-en bash-doc glibc-doc; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { echo "make-corpus: package $p is missing; run bench/install-peers.sh" >&2; exit 1; }
done

# The real manual-page files of the named packages, sorted, without symlinks.
page_files() {
  dpkg -L "$@" | grep -E '/man/.*man[0-9][^/]*/[^/]+\.gz$' | sort -u | while read -r f; do
    [ -f "$f" ] && [ ! -L "$f" ] && echo "$f"
  done
}

# Renders the listed pages in parallel, one output file per page, then joins
# them in list order, skipping every text already seen.
render_pages() {  # ENCODING LISTFILE OUTFILE
  local enc=$1 list=$2 out=$3
  local dir="$WORK/pages.$enc"
  mkdir -p "$dir"
  nl -ba -w6 -nrz "$list" | xargs -P "$JOBS" -n 2 sh -c '
    if zcat "$2" | head -c 4 | grep -q "^\.so"; then exit 0; fi
    LC_ALL=C.UTF-8 MANWIDTH=80 man -E "$0" -l "$2" 2>/dev/null | LC_ALL=C.UTF-8 col -bx > "'"$dir"'/$1.txt" || true
  ' "$enc"
  : > "$out"
  local seen="$WORK/seen.$enc"; : > "$seen"
  for f in "$dir"/*.txt; do
    [ -s "$f" ] || continue
    local sum; sum=$(md5sum < "$f" | cut -d' ' -f1)
    grep -qx "$sum" "$seen" && continue
    echo "$sum" >> "$seen"
    cat "$f" >> "$out"
  done
}

# The code page 932 forms of the seven characters that JIS-based Unicode
# tables map elsewhere: U+301C U+2016 U+2212 U+2014 U+00A2 U+00A3 U+00AC.
to_cp932_unicode() {
  sed -e 's/\xe3\x80\x9c/\xef\xbd\x9e/g' -e 's/\xe2\x80\x96/\xe2\x88\xa5/g' \
      -e 's/\xe2\x88\x92/\xef\xbc\x8d/g' -e 's/\xe2\x80\x94/\xe2\x80\x95/g' \
      -e 's/\xc2\xa2/\xef\xbf\xa0/g' -e 's/\xc2\xa3/\xef\xbf\xa1/g' -e 's/\xc2\xac/\xef\xbf\xa2/g'
}
utf8_chars() { tr -d '\200-\277' | wc -c; }

echo "make-corpus: rendering the Japanese manual pages"
page_files manpages-ja manpages-ja-dev > "$WORK/ja.list"
render_pages UTF-8 "$WORK/ja.list" "$WORK/ja-man.utf8"
echo "make-corpus: rendering the English manual pages"
page_files manpages manpages-dev > "$WORK/en.list"
render_pages ascii "$WORK/en.list" "$WORK/en-man.txt"

echo "make-corpus: converting to code page 932"
iconv -f EUC-JP-MS -t UTF-8 -c /usr/share/edict/edict > "$WORK/edict.utf8"
cat "$WORK/ja-man.utf8" "$WORK/edict.utf8" | tr -d '\000\r' | to_cp932_unicode > "$WORK/ja.utf8"
iconv -f UTF-8 -t CP932 -c "$WORK/ja.utf8" > "$WORK/ja.full" || true
in_chars=$(utf8_chars < "$WORK/ja.utf8")

# Cuts FILE to at most TARGET bytes, at the end of a line.
cut_to_target() {  # IN OUT
  head -c "$TARGET" "$1" > "$2.part"
  perl -0777 -pe 's/[^\n]*\z//' "$2.part" > "$2"
  rm -f "$2.part"
}
cut_to_target "$WORK/ja.full" "$DIR/ja.sjis"
ja_bytes=$(stat -c %s "$DIR/ja.sjis")
[ "$ja_bytes" -ge 20000000 ] || { echo "make-corpus: Japanese corpus only $ja_bytes bytes" >&2; exit 1; }

{
  cat "$WORK/en-man.txt"
  dpkg -L perl-doc | grep '\.pod$' | sort | while read -r f; do [ -f "$f" ] && cat "$f"; done
  zcat /usr/share/debian-reference/debian-reference.en.txt.gz /usr/share/info/bash.info.gz
  dpkg -L glibc-doc | grep -E '/ChangeLog[^/]*\.gz$' | sort -V | while read -r f; do [ -f "$f" ] && zcat "$f"; done
} | tr -cd '\11\12\40-\176' > "$WORK/en.full"
TARGET=$ja_bytes cut_to_target "$WORK/en.full" "$WORK/en.cut"
# The ASCII corpus has the Japanese corpus's byte count exactly: the last line
# is padded with spaces where the cut at a line end left it a little short.
en_bytes=$(stat -c %s "$WORK/en.cut")
[ "$en_bytes" -ge $((ja_bytes - 4096)) ] || { echo "make-corpus: ASCII sources too short ($en_bytes bytes)" >&2; exit 1; }
{ head -c $((en_bytes - 1)) "$WORK/en.cut"; printf '%*s\n' $((ja_bytes - en_bytes)) ''; } > "$DIR/en.ascii"

# Characters dropped by the conversion, counted over the whole converted text
# (the cut comes after the conversion).
out_chars=$(perl -0777 -ne '$n = () = /[\x81-\x9f\xe0-\xfc][\x00-\xff]|[\x00-\xff]/g; print $n' "$WORK/ja.full")
echo "make-corpus: $((in_chars - out_chars)) of $in_chars characters had no code page 932 form and were dropped"
perl "$HERE/corpus-facts.pl" "$DIR/ja.sjis" "$DIR/en.ascii"
derived
