#!/usr/bin/env bash
# Whole-file deflate throughput: generated text compressed by GNU gzip
# into one .tar.gz per 16 MiB piece, concatenated into one input (or, with
# ONE_STREAM=1, into a single stream that spans many chunks and is carried
# on from slot to slot), then `zarnu precomp:zlib,reflate:t<N>` and
# `zarnu decode` for N = 1, 2, 4, 8, 16. Prints a table of seconds and MB/s
# of input and the container size per thread count, and checks that every
# decode gives the input back.
#
#   bench/deflate/run.sh                 # 128 MiB of text
#   SIZE_MIB=32 ZARNU=build/zarnu bench/deflate/run.sh
#   ONE_STREAM=1 bench/deflate/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${SIZE_MIB:-128}
zarnu=${ZARNU:-build/zarnu}
levels=${GZIP_LEVEL:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/plain" "$size_mib" <<'PY'
import random, sys
random.seed(1)
words = [w.encode() for w in "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau".split()]
with open(sys.argv[1], "wb") as f:
    total, target = 0, int(sys.argv[2]) << 20
    while total < target:
        line = b" ".join(random.choice(words) + str(random.randint(0, 99999)).encode() for _ in range(12)) + b"\n"
        f.write(line)
        total += len(line)
PY
if [ "${ONE_STREAM:-0}" = 1 ]; then
  gzip -"$levels" -c "$work/plain" >"$work/in.tar.gz"
  kind="one gzip -$levels stream"
else
  split -b 16M "$work/plain" "$work/piece."
  for p in "$work"/piece.*; do gzip -"$levels" -c "$p" >>"$work/in.tar.gz"; done
  kind="gzip -$levels streams"
fi
in_bytes=$(stat -c %s "$work/in.tar.gz")
echo "input: $((in_bytes >> 20)) MiB of $kind ($size_mib MiB decompressed), $(nproc) cores"
printf '%-8s %12s %12s %12s %12s %8s %14s\n' threads precomp_s precomp_MB/s decode_s decode_MB/s same container_B
for t in 1 2 4 8 16; do
  s0=$(date +%s.%N)
  "$zarnu" precomp:zlib,reflate:t$t "$work/in.tar.gz" "$work/out.zrn" 2>/dev/null
  s1=$(date +%s.%N)
  "$zarnu" decode:t$t "$work/out.zrn" "$work/back" 2>/dev/null
  s2=$(date +%s.%N)
  same=no
  cmp -s "$work/in.tar.gz" "$work/back" && same=yes
  out_bytes=$(stat -c %s "$work/out.zrn")
  awk -v t="$t" -v a="$s0" -v b="$s1" -v c="$s2" -v n="$in_bytes" -v s="$same" -v o="$out_bytes" 'BEGIN {
    printf "%-8s %12.2f %12.1f %12.2f %12.1f %8s %14d\n", "t" t, b - a, n / (b - a) / 1e6, c - b, n / (c - b) / 1e6, s, o }'
  rm -f "$work/out.zrn" "$work/back"
done
