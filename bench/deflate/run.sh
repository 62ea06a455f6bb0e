#!/usr/bin/env bash
# Whole-file deflate throughput: a tar of generated text files compressed by
# GNU gzip into one .tar.gz per 16 MiB piece (so that every stream fits a
# chunk and its look-ahead), concatenated into one input, then
# `zarnu precomp:zlib,reflate:t<N>` and `zarnu decode` for N = 1, 2, 4, 8,
# 16. Prints a table of seconds and MB/s of input per thread count and
# checks that every decode gives the input back.
#
#   bench/deflate/run.sh                 # 128 MiB of text
#   SIZE_MIB=32 ZARNU=build/zarnu bench/deflate/run.sh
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
split -b 16M "$work/plain" "$work/piece."
for p in "$work"/piece.*; do gzip -"$levels" -c "$p" >>"$work/in.tar.gz"; done
in_bytes=$(stat -c %s "$work/in.tar.gz")
echo "input: $((in_bytes >> 20)) MiB of gzip -$levels streams ($size_mib MiB decompressed), $(nproc) cores"
printf '%-8s %12s %12s %12s %12s %8s\n' threads precomp_s precomp_MB/s decode_s decode_MB/s same
for t in 1 2 4 8 16; do
  s0=$(date +%s.%N)
  "$zarnu" precomp:zlib,reflate:t$t "$work/in.tar.gz" "$work/out.zrn" 2>/dev/null
  s1=$(date +%s.%N)
  "$zarnu" decode:t$t "$work/out.zrn" "$work/back" 2>/dev/null
  s2=$(date +%s.%N)
  same=no
  cmp -s "$work/in.tar.gz" "$work/back" && same=yes
  awk -v t="$t" -v a="$s0" -v b="$s1" -v c="$s2" -v n="$in_bytes" -v s="$same" 'BEGIN {
    printf "%-8s %12.2f %12.1f %12.2f %12.1f %8s\n", "t" t, b - a, n / (b - a) / 1e6, c - b, n / (c - b) / 1e6, s }'
  rm -f "$work/out.zrn" "$work/back"
done
