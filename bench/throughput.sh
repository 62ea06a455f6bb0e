#!/usr/bin/env bash
# Throughput and peak memory of precomp and decode on input without streams.
#
#   bench/throughput.sh [size_mb] [zarnu] [extra precomp parameters]
#
# Generates incompressible data with a fixed seed, times precomp and decode
# (output to a file and to /dev/null, which shows the program's own speed
# without the file system's page allocation), checks the round trip with
# cmp and prints MB/s and peak RSS from /usr/bin/time -v.
set -euo pipefail
size_mb=${1:-1024}
exe=${2:-$(dirname "$0")/../build/zarnu}
params=${3:-}
methods=zlib,reflate,lz4,lz4hc,lzo1x,zstd
work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Fixed-seed incompressible data: AES-CTR keystream from openssl.
head -c $((size_mb * 1024 * 1024)) \
  < <(openssl enc -aes-128-ctr -nosalt -pass pass:zarnu-bench -in /dev/zero 2>/dev/null) > "$work/in"
bytes=$(stat -c %s "$work/in")

measure() {  # label, then the command
  local label=$1; shift
  /usr/bin/time -v "$@" 2> "$work/time" > /dev/null || { cat "$work/time"; exit 1; }
  local secs rss
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  awk -v l="$label" -v b="$bytes" -v s="$secs" -v r="$rss" \
    'BEGIN {printf "%-52s %8.2f s %9.0f MB/s %8.1f MiB peak RSS\n", l, s, (s > 0 ? b / 1e6 / s : 0), r / 1024}'
}

sep=${params:+:}
echo "input: $((bytes / 1024 / 1024)) MiB of incompressible data; $(nproc) CPUs; zarnu: $exe"
# A copy of the executable alone in a directory loads no plug-in: this line
# is the pipeline's own cost (chunking, blocks, checksums).
mkdir "$work/bare" && cp "$exe" "$work/bare/zarnu"
measure "pipeline only -> /dev/null"         "$work/bare/zarnu" "precomp:$sep$params" "$work/in" -
measure "precomp (no methods) -> /dev/null"   "$exe" "precomp:$sep$params" "$work/in" -
measure "precomp $methods -> /dev/null"       "$exe" "precomp:$methods$sep$params" "$work/in" -
measure "precomp $methods -> file"          "$exe" "precomp:$methods$sep$params" "$work/in" "$work/c.zrn"
measure "decode -> /dev/null"                 "$exe" decode "$work/c.zrn" -
measure "decode -> file"                    "$exe" decode "$work/c.zrn" "$work/out"
cmp "$work/in" "$work/out" && echo "round trip: identical"
