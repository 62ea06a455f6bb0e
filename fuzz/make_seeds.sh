#!/usr/bin/env bash
# Makes the seed inputs of fuzz/corpus/ that need the program or the
# command-line compressors: containers written by zarnu from small gzip,
# zip, zstd, lz4 and lzop files (and from a mix of them with a small chunk,
# so there are several blocks), a history file, and precompressor inputs
# that hand real streams to each family.
#   fuzz/make_seeds.sh path/to/zarnu
set -euo pipefail
zarnu=${1:?usage: make_seeds.sh path/to/zarnu}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import random
random.seed(7)
words = [b"stream ", b"chunk ", b"block\n", b"gap ", b"entry ", b"payload "]
open("text", "wb").write(b"".join(random.choice(words) for _ in range(500)))
open("noise", "wb").write(bytes(random.randrange(256) for _ in range(700)))
PY
gzip -9 -c text > text.gz
zip -q -6 files.zip text noise
zstd -q -3 -c text > text.zst
lz4 -q -9 -c text > text.lz4
lzop -q -c text > text.lzo
cat noise text.gz noise text.zst text.lz4 noise text.lzo > mixed
methods=zlib,reflate,lz4,lz4hc,lzo1x,zstd
out=$here/corpus/container_decode
mkdir -p "$out"
for f in text.gz files.zip text.zst text.lz4 text.lzo noise; do
  "$zarnu" precomp:$methods:t1 $f "$out/$f.zrn" 2>/dev/null
done
"$zarnu" precomp:$methods:t2,c1kb mixed "$out/mixed.zrn" 2>/dev/null
: > empty
"$zarnu" precomp:$methods empty "$out/empty.zrn" 2>/dev/null
out=$here/corpus/history_load
mkdir -p "$out"
"$zarnu" precomp:$methods:hs64kb,hf$out/mixed.hist mixed /dev/null 2>/dev/null
# precompressor: mode byte (bit 0 scan, bits 1-2 family: deflate, LZ4, LZO,
# Zstandard), then for a scan the candidate (u32 position, u32 compressed
# size, u32 decompressed size, codec, option, status) and the chunk.
out=$here/corpus/precompressor
mkdir -p "$out"
python3 - "$out" <<'PY'
import struct, sys, os
out = sys.argv[1]
text = open("text", "rb").read()
def cand(size, unpacked, codec, option, status):
    return struct.pack("<IIIBBB", 0, size, unpacked, codec, option, status)
gz = open("text.gz", "rb").read()
open(os.path.join(out, "deflate_scan"), "wb").write(bytes([1]) + gz)
zst = open("text.zst", "rb").read()
open(os.path.join(out, "zstd_scan"), "wb").write(bytes([7]) + cand(len(zst), len(text), 0, 0, 0) + zst)
lz4 = open("text.lz4", "rb").read()
open(os.path.join(out, "lz4_frame_scan"), "wb").write(bytes([3]) + cand(len(lz4), len(text), 1, 0, 0) + lz4)
for name, mode in (("deflate_restore", 0), ("lz4_restore", 2), ("lzo_restore", 4), ("zstd_restore", 6)):
    open(os.path.join(out, name), "wb").write(bytes([mode, 0, 1, 2]) + text[:600])
PY
