#!/usr/bin/env bash
# The big-data round trip: more than 4 GiB of generated data, with deflate,
# zlib, Zstandard and LZ4 streams spread through it (so stream positions and
# the total pass 32 bits) and a gzip stream across every chunk boundary,
# goes through `precomp - -` into `decode - -` in one pipe. The restored
# bytes must hash like the generated ones; peak memory of each side comes
# from /usr/bin/time -v. Takes minutes, so it is a script, not a test.
#
#   bench/bigdata.sh [zarnu] [GiB] [threads]     (defaults: build/zarnu 4.5 4)
set -euo pipefail
zarnu=$(realpath "${1:-build/zarnu}")
gib=${2:-4.5}
threads=${3:-4}
chunk_mib=16
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
methods=zlib,reflate,lz4,lz4hc,zstd

# Stream material: texts and their compressed forms, made by the tools.
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
words = [b"stream ", b"chunk ", b"boundary ", b"block\n", b"gap ", b"entry ", b"payload ", b"worker "]
for i in range(4):
    r = random.Random(i)
    open(f"{work}/text{i}", "wb").write(b"".join(r.choice(words) for _ in range(150000)))
PY
for i in 0 1 2 3; do
  gzip -6 -c "$work/text$i" > "$work/s$i.gz"
  zstd -q -3 -c "$work/text$i" > "$work/s$i.zst"
  lz4 -q -9 -c "$work/text$i" > "$work/s$i.lz4"
done

cat > "$work/gen.py" <<'PY'
# Writes the input to standard output and its facts to the file named first.
import hashlib, os, random, sys, zlib
facts, work, total, chunk = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
streams = []
for i in range(4):
    text = open(f"{work}/text{i}", "rb").read()
    streams.append(("gzip", open(f"{work}/s{i}.gz", "rb").read()))
    streams.append(("zstd", open(f"{work}/s{i}.zst", "rb").read()))
    streams.append(("lz4", open(f"{work}/s{i}.lz4", "rb").read()))
    streams.append(("zlib", zlib.compress(text, 1 + i * 2)))
crossing = [s for s in streams if s[0] == "gzip"]
noise = os.urandom(chunk)
rng = random.Random(5)
out = sys.stdout.buffer
h = hashlib.sha1()
pos = 0
counts = {"streams": 0, "above_4gib": 0, "crossing": 0}

def put(b):
    global pos
    out.write(b)
    h.update(b)
    pos += len(b)

def filler(n):
    while n > 0:
        at = rng.randrange(chunk)
        piece = noise[at:at + n]
        put(piece)
        n -= len(piece)

k = 1
while pos < total:
    boundary = k * chunk
    # Up to the next boundary: a few streams between random bytes, then a
    # gzip stream whose middle lies on the boundary.
    s = crossing[k % len(crossing)][1]
    start = boundary - len(s) // 2
    for _ in range(3):
        kind, b = streams[rng.randrange(len(streams))]
        room = start - pos - len(b)
        if room <= 0:
            break
        filler(rng.randrange(room // 2 + 1))
        if pos >= 1 << 32:
            counts["above_4gib"] += 1
        put(b)
        counts["streams"] += 1
    filler(start - pos)
    put(s)
    counts["streams"] += 1
    counts["crossing"] += 1
    if pos >= 1 << 32:
        counts["above_4gib"] += 1
    k += 1
out.flush()
with open(facts, "w") as f:
    f.write(f"bytes {pos}\nsha1 {h.hexdigest()}\n")
    for key, v in counts.items():
        f.write(f"{key} {v}\n")
PY

total=$(python3 -c "print(int($gib * (1 << 30)))")
echo "input: $gib GiB generated, chunk ${chunk_mib} MiB, t$threads, methods $methods"
start=$(date +%s.%N)
python3 "$work/gen.py" "$work/facts" "$work" "$total" $((chunk_mib << 20)) |
  /usr/bin/time -v -o "$work/precomp.time" "$zarnu" precomp:$methods:t$threads,c${chunk_mib}mb - - 2>"$work/precomp.err" |
  tee >(wc -c > "$work/container.bytes") |
  /usr/bin/time -v -o "$work/decode.time" "$zarnu" decode:t$threads - - 2>"$work/decode.err" |
  sha1sum > "$work/restored.sha1"
end=$(date +%s.%N)
sleep 1  # the wc of the container bytes
cat "$work/facts"
echo "container bytes $(cat "$work/container.bytes")"
expected=$(awk '/^sha1/ {print $2}' "$work/facts")
restored=$(awk '{print $1}' "$work/restored.sha1")
rss() { awk -F': ' '/Maximum resident set size/ {printf "%.1f MiB", $2 / 1024}' "$1"; }
echo "precomp peak RSS $(rss "$work/precomp.time"), decode peak RSS $(rss "$work/decode.time")"
echo "precomp exit $(awk -F': ' '/Exit status/ {print $2}' "$work/precomp.time"), decode exit $(awk -F': ' '/Exit status/ {print $2}' "$work/decode.time")"
echo "wall time $(python3 -c "print(round($end - $start, 1))") s for the whole pipe"
if [ "$expected" = "$restored" ]; then
  echo "round trip: identical ($restored)"
else
  echo "round trip: DIFFERENT (generated $expected, restored $restored)"
  cat "$work/precomp.err" "$work/decode.err" >&2
  exit 1
fi
