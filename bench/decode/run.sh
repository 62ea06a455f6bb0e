#!/usr/bin/env bash
# Decode time and peak memory of ready containers at several thread counts,
# for one or more builds of zarnu, each output compared with the original.
#
#   bench/decode/run.sh "1 4 8" build/zarnu:/other/zarnu c1.zrn:orig1 c2.zrn:orig2 ...
#
# Columns: build, container, threads, wall seconds (best of REPEAT, default
# 2), peak RSS in MiB (of that run), and "same" when the output equals the
# original. Pin it with taskset; outputs go to a scratch directory.
set -euo pipefail
threads=$1
builds=$2
shift 2
repeat=${REPEAT:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-28s %-22s %4s %8s %8s %5s\n' build container t seconds rss_MiB same
for pair in "$@"; do
  container=${pair%%:*}
  original=${pair#*:}
  for t in $threads; do
    IFS=: read -ra zs <<<"$builds"
    for z in "${zs[@]}"; do
      best="" rss=""
      for ((i = 0; i < repeat; i++)); do
        rm -f "$work/out"
        /usr/bin/time -f "%e %M" -o "$work/time" "$z" decode:t"$t" "$container" "$work/out" >/dev/null 2>&1
        read -r s kb <"$work/time"
        if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s rss=$((kb / 1024)); fi
      done
      same=no
      cmp -s "$work/out" "$original" && same=same
      printf '%-28s %-22s %4s %8s %8s %5s\n' "$(echo "$z" | rev | cut -c1-28 | rev)" "$(basename "$container")" "$t" "$best" "$rss" "$same"
    done
  done
done
