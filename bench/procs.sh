#!/usr/bin/env bash
# Whole processes on the same files: sift against grep (in a ja_JP.SJIS
# locale and in C), ripgrep and ugrep, each counting matching lines (-c),
# timed with hyperfine (median of several runs).
#
#   sift and grep in ja_JP.SJIS get the patterns as the library reads them;
#   grep in C gets the same bytes and reads them as bytes, as a user's
#   "LC_ALL=C grep" would; rg and ugrep get the byte translation of siftbench
#   (a class or "." consumes one whole Shift-JIS character), in byte mode.
#
# Usage: bench/procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]
set -euo pipefail

BUILD=${1:?usage: procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]}
CORPUS=${2:?usage: procs.sh BUILD_DIR CORPUS_DIR [CSV] [WORKLOADS]}
CSV=${3:-}
WORKLOADS=${4:-W1 W2 W3 W4 W5 W6 W7 W8}
RUNS=${PROC_RUNS:-5}
SIFTBENCH=$BUILD/bench/siftbench
SIFT=$BUILD/tools/sift/sift
[ -x "$SIFT" ] || SIFT=
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

[ -n "$CSV" ] && echo "corpus,workload,tool,mb_per_s,median_seconds,count" > "$CSV"
q() { printf '%q' "$1"; }

for file in "$CORPUS/ja.sjis" "$CORPUS/en.ascii"; do
  bytes=$(stat -c %s "$file")
  cname=$(basename "$file")
  printf '\n== whole processes on %s: MB/s (median of %d) and lines counted\n' "$cname" "$RUNS"
  printf '%-4s %-20s %-20s %-20s %-20s %-20s\n' "" sift grep-sjis grep-C rg ugrep
  for w in $WORKLOADS; do
    mapfile -t native < <("$SIFTBENCH" --print "$w" native)
    mapfile -t bytes_re < <("$SIFTBENCH" --print "$w" bytes)
    icase=; [ "$w" = W5 ] && icase=-i
    e_native=; e_bytes=; e_rg=
    for p in "${native[@]}"; do e_native+=" -e $(q "$p")"; done
    for p in "${bytes_re[@]}"; do e_bytes+=" -e $(q "$p")"; e_rg+=" -e $(q "(?-u)$p")"; done
    declare -A cmd=()
    [ -n "$SIFT" ] && cmd[sift]="$(q "$SIFT") --encoding=raw -c $icase$e_native $(q "$file")"
    cmd[grep-sjis]="LC_ALL=ja_JP.SJIS grep -E -c $icase$e_native $(q "$file")"
    cmd[grep-C]="LC_ALL=C grep -E -c $icase$e_native $(q "$file")"
    cmd[rg]="rg --no-config -c -j1$e_rg $(q "$file")"
    cmd[ugrep]="ugrep -U -c -J1$e_bytes $(q "$file")"
    row=$(printf '%-4s' "$w")
    for tool in sift grep-sjis grep-C rg ugrep; do
      if [ -z "${cmd[$tool]:-}" ]; then row+=$(printf ' %-20s' "n/a"); continue; fi
      rc=0; count=$(bash -c "${cmd[$tool]}" 2>/dev/null) || rc=$?
      # rg prints nothing for a file without a match.
      [ -z "$count" ] && [ "$rc" -eq 1 ] && count=0
      # Exit status 2 with a count: the tool reported an error on some line
      # (sift: a line that runs out of room even on a fresh set) and counted the rest.
      mark=; [ "$rc" -ge 2 ] && [ -n "$count" ] && mark='!'
      if [ "$rc" -ge 2 ] && [ -z "$count" ]; then
        row+=$(printf ' %-20s' "error")
        [ -n "$CSV" ] && echo "$cname,$w,$tool,,,error" >> "$CSV"
        continue
      fi
      rm -f "$TMP/h.json"
      # The command goes through a script file: hyperfine takes its command
      # line as UTF-8 text, and the patterns are Shift-JIS bytes. Output goes
      # to a file: GNU grep stops at the first match when it writes to /dev/null.
      printf '%s\n' "${cmd[$tool]} > $TMP/out" > "$TMP/cmd.sh"
      hyperfine -N -i --style none --warmup 1 --runs "$RUNS" --export-json "$TMP/h.json" \
        "bash $TMP/cmd.sh" >/dev/null 2>&1 || true
      med=$(perl -ne 'print $1 if /"median":\s*([0-9.eE+-]+)/' "$TMP/h.json" 2>/dev/null | head -c 32)
      mbps=?
      [ -n "$med" ] && mbps=$(perl -e "printf '%.0f', $med > 0 ? $bytes / 1e6 / $med : 0")
      row+=$(printf ' %-20s' "$mbps [${count:-?}]$mark")
      [ -n "$CSV" ] && echo "$cname,$w,$tool,$mbps,$med,${count:-}" >> "$CSV"
    done
    echo "$row"
    unset cmd
  done
done
echo "(MB/s [lines counted]; \"error\": the tool refused the pattern, as grep in C refuses a range whose bounds are double-byte;"
echo " \"!\": the tool exited with status 2 after reporting an error on some line;"
echo " grep-C, rg and ugrep match bytes and may count lines where a match starts inside a double-byte character)"
