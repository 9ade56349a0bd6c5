#!/usr/bin/env bash
# Whole processes on the same files: sift (all threads and -j 1) against
# grep (in a ja_JP.SJIS locale and in C), ripgrep (in byte mode and decoding
# Shift-JIS, all threads and -j1) and ugrep when it is installed, each
# counting matching lines (-c), timed with hyperfine (median of several runs).
#
#   sift and grep in ja_JP.SJIS get the patterns as the library reads them;
#   grep in C gets the same bytes and reads them as bytes, as a user's
#   "LC_ALL=C grep" would; rg and ugrep get the byte translation of siftbench
#   (a class or "." consumes one whole Shift-JIS character), in byte mode;
#   rg -E shift_jis gets the patterns in UTF-8 and decodes the text.
#   W9 (the 1,000 most frequent words, CORPUS_DIR/words-1000.sjis) is given
#   to every tool as a word list (-F -f), as the -f case below.
#
# Then two cases on the Japanese corpus alone (made by make-corpus.sh):
#   tree   CORPUS_DIR/tree, the corpus in 10,000 files in 100 folders:
#          sift -rc, grep -rc (ja_JP.SJIS), rg -c (byte translation, one
#          thread and all threads); the figure is the total of the counts;
#   -f     the 10,000 most frequent words (CORPUS_DIR/words-10000.sjis) as
#          fixed strings, on the whole corpus: sift -F -f, grep -F -f in
#          ja_JP.SJIS and in C, rg -f in byte mode (the words as byte
#          escapes, which rg's -F cannot take) and rg -E shift_jis -F with
#          the words in UTF-8 (rg decodes the text, so no match starts inside a
#          double-byte character, where the byte modes count wrong).
#   -o     -o and --color=always on W3 and W4 with --encoding=raw, sift
#          against grep in ja_JP.SJIS: the figure is the lines printed, and
#          sift's cell says "=grep" when its bytes are grep's, "DIFF" if not.
#
# Usage: bench/procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]
#   TREE_WORKLOADS (default "W1 W2 W3 W6"): the workloads of the tree case.
#   SIFT_OLD: a second sift binary (a baseline), timed beside the first in the
#   same run, as "old" and "old-j1".
set -euo pipefail

BUILD=${1:?usage: procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]}
CORPUS=${2:?usage: procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]}
CSV=${3:-}
WORKLOADS=${4:-W1 W2 W3 W4 W5 W6 W7 W8 W9}
RUNS=${PROC_RUNS:-5}
SIFTBENCH=$BUILD/bench/siftbench
SIFT=$BUILD/tools/sift/sift
[ -x "$SIFT" ] || SIFT=
OLD=${SIFT_OLD:-}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

if [ -n "$CSV" ]; then echo "corpus,workload,tool,mb_per_s,median_seconds,count" > "$CSV"; fi
q() { printf '%q' "$1"; }

# Times one command and appends its cell "MB/s [count]" to $row (and a CSV
# line). With SUM=1 the output is one "file:count" line per file and the
# count is their total.
# With LINES=1 the figure is the lines printed, and the output is kept in
# $TMP/out.TOOL; with SAME_AS=TOOL the cell says whether it equals that one's.
cell() {  # TOOL COMMAND CORPUS_NAME WORKLOAD BYTES
  local tool=$1 command=$2 cname=$3 w=$4 bytes=$5 rc=0 count mark=
  if [ -z "$command" ]; then row+=$(printf ' %-20s' "n/a"); return; fi
  if [ -n "${LINES_OUT:-}" ]; then
    bash -c "$command" > "$TMP/out.$tool" 2>"$TMP/err" || rc=$?
    count=$(wc -l < "$TMP/out.$tool")
    if [ -n "${SAME_AS:-}" ]; then
      if cmp -s "$TMP/out.$tool" "$TMP/out.$SAME_AS"; then mark='=grep'; else mark=' DIFF'; fi
    fi
  else
    count=$(bash -c "$command" 2>"$TMP/err") || rc=$?
  fi
  [ -n "${SUM:-}" ] && count=$(printf '%s\n' "$count" | perl -ne 'if (/:(\d+)$/) { $n += $1; $k = 1 } END { print $n if $k }')
  # rg prints nothing for a file without a match.
  [ -z "$count" ] && [ "$rc" -eq 1 ] && count=0
  # Exit status 2 with a count: the tool reported an error on some line
  # (sift: a line that runs out of room even on a fresh set) and counted the rest.
  [ "$rc" -ge 2 ] && [ -n "$count" ] && mark+='!'
  if [ "$rc" -ge 2 ] && [ -z "$count" ]; then
    row+=$(printf ' %-20s' "error")
    notes+=("$w $tool: $(head -c 160 "$TMP/err" | head -1)")
    if [ -n "$CSV" ]; then echo "$cname,$w,$tool,,,error" >> "$CSV"; fi
    return
  fi
  rm -f "$TMP/h.json"
  # The command goes through a script file: hyperfine takes its command
  # line as UTF-8 text, and the patterns are Shift-JIS bytes. Output goes
  # to a file: GNU grep stops at the first match when it writes to /dev/null.
  printf '%s\n' "$command > $TMP/out" > "$TMP/cmd.sh"
  hyperfine -N -i --style none --warmup 1 --runs "$RUNS" --export-json "$TMP/h.json" \
    "bash $TMP/cmd.sh" >/dev/null 2>&1 || true
  local med mbps=?
  med=$(perl -ne 'print $1 if /"median":\s*([0-9.eE+-]+)/' "$TMP/h.json" 2>/dev/null | head -c 32)
  [ -n "$med" ] && mbps=$(perl -e "printf '%.0f', $med > 0 ? $bytes / 1e6 / $med : 0")
  row+=$(printf ' %-20s' "$mbps [${count:-?}]$mark")
  if [ -n "$CSV" ]; then echo "$cname,$w,$tool,$mbps,$med,${count:-}${mark:+ $mark}" >> "$CSV"; fi
}
notes=()

UGREP=; command -v ugrep >/dev/null && UGREP=ugrep
J1=-j1  # sift's and rg's one-thread flag
TOOLS="sift sift-j1 grep-sjis grep-C rg rg-j1 rg-sjis rg-sjis-j1 ugrep"
[ -n "$OLD" ] && TOOLS="sift sift-j1 old old-j1 ${TOOLS#sift sift-j1 }"
# The baseline's form of one of sift's commands.
old_of() { [ -n "$OLD" ] && [ -n "$1" ] && printf '%s' "${1/"$(q "$SIFT")"/"$(q "$OLD")"}"; return 0; }
header() { local t; printf '%-4s' ""; for t in "$@"; do printf ' %-20s' "$t"; done; printf '\n'; }
# A word list in the forms the tools take: rg in byte mode wants byte escapes
# (letters and digits as they are), rg -E shift_jis the words in UTF-8.
word_forms() {  # SJIS_LIST PREFIX
  iconv -f CP932 -t UTF-8 "$1" > "$2.utf8"
  perl -pe 's/([^\n0-9A-Za-z])/sprintf("\\x%02x", ord $1)/ge; s/^/(?-u)/' "$1" > "$2.rg"
}
[ -s "$CORPUS/words-1000.sjis" ] && word_forms "$CORPUS/words-1000.sjis" "$TMP/w9"

for file in "$CORPUS/ja.sjis" "$CORPUS/en.ascii"; do
  bytes=$(stat -c %s "$file")
  cname=$(basename "$file")
  printf '\n== whole processes on %s: MB/s (median of %d) and lines counted\n' "$cname" "$RUNS"
  header $TOOLS
  for w in $WORKLOADS; do
    declare -A cmd=()
    f=$(q "$file")
    if [ "$w" = W9 ]; then
      [ -s "$CORPUS/words-1000.sjis" ] || { echo "(no words-1000.sjis: W9 left out)"; continue; }
      words=$(q "$CORPUS/words-1000.sjis")
      [ -n "$SIFT" ] && cmd[sift]="$(q "$SIFT") --encoding=raw -c -F -f $words $f"
      [ -n "$SIFT" ] && cmd[sift-j1]="$(q "$SIFT") $J1 --encoding=raw -c -F -f $words $f"
      cmd[grep-sjis]="LC_ALL=ja_JP.SJIS grep -F -c -f $words $f"
      cmd[grep-C]="LC_ALL=C grep -F -c -f $words $f"
      cmd[rg]="rg --no-config -c -f $TMP/w9.rg $f"
      cmd[rg-j1]="rg --no-config -c -j1 -f $TMP/w9.rg $f"
      cmd[rg-sjis]="rg --no-config -c -E shift_jis -F -f $TMP/w9.utf8 $f"
      cmd[rg-sjis-j1]="rg --no-config -c -j1 -E shift_jis -F -f $TMP/w9.utf8 $f"
      [ -n "$UGREP" ] && cmd[ugrep]="ugrep -U -c -J1 -F -f $words $f"
    else
      mapfile -t native < <("$SIFTBENCH" --print "$w" native)
      mapfile -t bytes_re < <("$SIFTBENCH" --print "$w" bytes)
      icase=; [ "$w" = W5 ] && icase=-i
      e_native=; e_bytes=; e_rg=; e_utf8=
      for p in "${native[@]}"; do
        e_native+=" -e $(q "$p")"
        e_utf8+=" -e $(q "$(printf '%s' "$p" | iconv -f CP932 -t UTF-8)")"
      done
      for p in "${bytes_re[@]}"; do e_bytes+=" -e $(q "$p")"; e_rg+=" -e $(q "(?-u)$p")"; done
      [ -n "$SIFT" ] && cmd[sift]="$(q "$SIFT") --encoding=raw -c $icase$e_native $f"
      [ -n "$SIFT" ] && cmd[sift-j1]="$(q "$SIFT") $J1 --encoding=raw -c $icase$e_native $f"
      cmd[grep-sjis]="LC_ALL=ja_JP.SJIS grep -E -c $icase$e_native $f"
      cmd[grep-C]="LC_ALL=C grep -E -c $icase$e_native $f"
      cmd[rg]="rg --no-config -c $icase$e_rg $f"
      cmd[rg-j1]="rg --no-config -c -j1 $icase$e_rg $f"
      cmd[rg-sjis]="rg --no-config -c -E shift_jis $icase$e_utf8 $f"
      cmd[rg-sjis-j1]="rg --no-config -c -j1 -E shift_jis $icase$e_utf8 $f"
      [ -n "$UGREP" ] && cmd[ugrep]="ugrep -U -c -J1 $icase$e_bytes $f"
    fi
    cmd[old]=$(old_of "${cmd[sift]:-}")
    cmd[old-j1]=$(old_of "${cmd[sift-j1]:-}")
    row=$(printf '%-4s' "$w")
    for tool in $TOOLS; do
      cell "$tool" "${cmd[$tool]:-}" "$cname" "$w" "$bytes"
    done
    echo "$row"
    unset cmd
  done
done

TREE=$CORPUS/tree
if [ -f "$TREE/.done" ]; then
  bytes=$(stat -c %s "$CORPUS/ja.sjis")
  printf '\n== whole processes on the tree of ja.sjis (10,000 files in 100 folders): MB/s (median of %d) and lines counted\n' "$RUNS"
  header "sift -rc" "sift -j1 -rc" ${OLD:+"old -rc" "old -j1 -rc"} "grep-sjis -rc" "rg -c" "rg -c -j1" "rg-sjis -c" "rg-sjis -c -j1"
  for w in ${TREE_WORKLOADS:-W1 W2 W3 W6}; do
    mapfile -t native < <("$SIFTBENCH" --print "$w" native)
    mapfile -t bytes_re < <("$SIFTBENCH" --print "$w" bytes)
    e_native=; e_rg=; e_utf8=
    for p in "${native[@]}"; do
      e_native+=" -e $(q "$p")"
      e_utf8+=" -e $(q "$(printf '%s' "$p" | iconv -f CP932 -t UTF-8)")"
    done
    for p in "${bytes_re[@]}"; do e_rg+=" -e $(q "(?-u)$p")"; done
    row=$(printf '%-4s' "$w")
    SUM=1
    cell sift "${SIFT:+$(q "$SIFT") --encoding=raw -rc$e_native $(q "$TREE")}" tree "$w" "$bytes"
    cell sift-j1 "${SIFT:+$(q "$SIFT") $J1 --encoding=raw -rc$e_native $(q "$TREE")}" tree "$w" "$bytes"
    if [ -n "$OLD" ]; then
      cell old "$(q "$OLD") --encoding=raw -rc$e_native $(q "$TREE")" tree "$w" "$bytes"
      cell old-j1 "$(q "$OLD") $J1 --encoding=raw -rc$e_native $(q "$TREE")" tree "$w" "$bytes"
    fi
    cell grep-sjis "LC_ALL=ja_JP.SJIS grep -E -rc$e_native $(q "$TREE")" tree "$w" "$bytes"
    cell rg "rg --no-config -c$e_rg $(q "$TREE")" tree "$w" "$bytes"
    cell rg-j1 "rg --no-config -c -j1$e_rg $(q "$TREE")" tree "$w" "$bytes"
    cell rg-sjis "rg --no-config -c -E shift_jis$e_utf8 $(q "$TREE")" tree "$w" "$bytes"
    cell rg-sjis-j1 "rg --no-config -c -j1 -E shift_jis$e_utf8 $(q "$TREE")" tree "$w" "$bytes"
    SUM=
    echo "$row"
  done
else
  echo "(no $TREE: run make-corpus.sh for the tree case)"
fi

WORDS=$CORPUS/words-10000.sjis
if [ -s "$WORDS" ]; then
  file=$CORPUS/ja.sjis
  bytes=$(stat -c %s "$file")
  word_forms "$WORDS" "$TMP/words"
  printf '\n== whole processes, the 10,000 most frequent words as fixed strings (-F -f) on ja.sjis: MB/s (median of %d) and lines counted\n' "$RUNS"
  header sift sift-j1 ${OLD:+old old-j1} grep-sjis grep-C rg rg-j1 rg-sjis rg-sjis-j1
  row=$(printf '%-4s' "-f")
  w=$(q "$WORDS") f=$(q "$file")
  cell sift "${SIFT:+$(q "$SIFT") --encoding=raw -c -F -f $w $f}" ja.sjis words-10000 "$bytes"
  cell sift-j1 "${SIFT:+$(q "$SIFT") $J1 --encoding=raw -c -F -f $w $f}" ja.sjis words-10000 "$bytes"
  if [ -n "$OLD" ]; then
    cell old "$(q "$OLD") --encoding=raw -c -F -f $w $f" ja.sjis words-10000 "$bytes"
    cell old-j1 "$(q "$OLD") $J1 --encoding=raw -c -F -f $w $f" ja.sjis words-10000 "$bytes"
  fi
  cell grep-sjis "LC_ALL=ja_JP.SJIS grep -F -c -f $w $f" ja.sjis words-10000 "$bytes"
  cell grep-C "LC_ALL=C grep -F -c -f $w $f" ja.sjis words-10000 "$bytes"
  cell rg "rg --no-config -c -f $TMP/words.rg $f" ja.sjis words-10000 "$bytes"
  cell rg-j1 "rg --no-config -c -j1 -f $TMP/words.rg $f" ja.sjis words-10000 "$bytes"
  cell rg-sjis "rg --no-config -c -E shift_jis -F -f $TMP/words.utf8 $f" ja.sjis words-10000 "$bytes"
  cell rg-sjis-j1 "rg --no-config -c -j1 -E shift_jis -F -f $TMP/words.utf8 $f" ja.sjis words-10000 "$bytes"
  echo "$row"
else
  echo "(no $WORDS: run make-corpus.sh for the word-list case)"
fi

# -o and --color=always: grep's bytes first, then sift's against them.
file=$CORPUS/ja.sjis
bytes=$(stat -c %s "$file")
printf '\n== whole processes, -o and --color=always with --encoding=raw on ja.sjis: MB/s (median of %d) and lines printed\n' "$RUNS"
header grep-sjis sift sift-j1
for w in W3 W4; do
  mapfile -t native < <("$SIFTBENCH" --print "$w" native)
  e_native=
  for p in "${native[@]}"; do e_native+=" -e $(q "$p")"; done
  for flag in -o --color=always; do
    row=$(printf '%-4s' "$w")
    LINES_OUT=1
    cell grep-sjis "LC_ALL=ja_JP.SJIS grep -E $flag$e_native $(q "$file")" ja.sjis "$w $flag" "$bytes"
    SAME_AS=grep-sjis
    cell sift "${SIFT:+$(q "$SIFT") --encoding=raw $flag$e_native $(q "$file")}" ja.sjis "$w $flag" "$bytes"
    cell sift-j1 "${SIFT:+$(q "$SIFT") $J1 --encoding=raw $flag$e_native $(q "$file")}" ja.sjis "$w $flag" "$bytes"
    SAME_AS= LINES_OUT=
    echo "$row $flag"
  done
done

for n in "${notes[@]}"; do echo "note: $n"; done
echo "(MB/s [lines counted]; \"error\": the tool refused the pattern, as grep in C refuses a range whose bounds are double-byte;"
echo " \"!\": the tool exited with status 2 after reporting an error on some line; n/a: not installed;"
echo " grep-C, rg and ugrep in byte mode match bytes and may count lines where a match starts inside a double-byte character)"
