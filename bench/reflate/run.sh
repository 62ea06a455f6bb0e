#!/usr/bin/env bash
# Builds a corpus from files on this machine (documentation text and
# executables), compresses it with every encoder and level available, and
# prints the reflate overhead and speed table.
#   bench/reflate/run.sh [MB per sample, default 8] [runs per file, default 3]
# Speeds are each file's fastest run, the runs being passes over all files.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mb=${1:-8}
runs=${2:-3}
work=$(mktemp -d /tmp/reflate-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The library exactly as the program's build makes it: the match finders'
# code, and so their speed, changes with the compiler's flags (without
# -fPIC, for one).
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNU_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target zarnu_reflate >/dev/null
g++ -O2 -std=c++20 -I "$root/src" "$root/bench/reflate/reflate_bench.cc" "$work/build/src/reflate/libzarnu_reflate.a" \
  -lz -o "$work/reflate_bench"

# Samples: a tar of documentation text and a tar of executables.
# (Compressed changelogs are left out: they would make the text sample
# mostly incompressible bytes.)
(cd / && find usr/share/doc -type f \( -name '*.txt' -o -name 'copyright' -o -name '*.md' -o -name 'changelog*' \) \
  ! -name '*.gz' ! -name '*.bz2' ! -name '*.xz' 2>/dev/null \
  | sort | head -n 4000 | tar -cf - -T - 2>/dev/null) | head -c $((mb * 1000000)) > "$work/text" || true
(cd / && find usr/bin usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +20k 2>/dev/null | sort | head -n 400 \
  | tar -cf - -T - 2>/dev/null) | head -c $((mb * 1000000)) > "$work/bin" || true

# Go's compress/gzip, where Go is installed (scripts/install-deps bench).
gogzip=""
if command -v go >/dev/null; then
  mkdir -p "$work/gogzip"
  cp "$root/tests/reflate/fixtures/gogzip.go" "$work/gogzip/main.go"
  (cd "$work/gogzip" && GOCACHE="$work/gocache" GO111MODULE=off go build -o ../gogzip-bin main.go) &&
    gogzip="$work/gogzip-bin"
fi

# Rust's miniz_oxide and flate2, where cargo and Debian's crate sources are
# installed (scripts/install-deps bench).
minizdeflate=""
if command -v cargo >/dev/null; then
  minizdeflate=$("$root/tests/reflate/fixtures/minizdeflate/build.sh" "$work/minizdeflate") || minizdeflate=""
fi

# Node.js's zlib, where the node installed builds Chromium's fork of zlib,
# as the official builds do (its version then names a commit,
# "1.3.1-e00f703"; Debian's node takes the system's zlib).
nodegzip=""
if command -v node >/dev/null && node -p 'process.versions.zlib' 2>/dev/null | grep -q -- '-'; then
  nodegzip="$root/tests/reflate/fixtures/nodegzip.js"
fi

args=()
add() { args+=("$1" "$2"); }
for s in text bin; do
  in="$work/$s"
  for l in 1 2 3 4 5 6 7 8 9; do gzip -$l -c "$in" > "$work/$s.gzip$l.gz"; add "$s gzip -$l" "$work/$s.gzip$l.gz"; done
  for l in 1 2 3 4 5 6 7 8 9; do pigz -$l -c "$in" > "$work/$s.pigz$l.gz"; add "$s pigz -$l" "$work/$s.pigz$l.gz"; done
  # Content-defined block ends (rsync-friendly output).
  gzip -6 --rsyncable -c "$in" > "$work/$s.gzip6r.gz"; add "$s gzip -6 rsync" "$work/$s.gzip6r.gz"
  pigz -6 --rsyncable -c "$in" > "$work/$s.pigz6r.gz"; add "$s pigz -6 rsync" "$work/$s.pigz6r.gz"
  # Pieces of 58315 bytes ended by full flushes (dictionary files).
  (cd "$work" && cp "$s" "$s.dict" && dictzip "$s.dict"); add "$s dictzip" "$work/$s.dict.dz"
  if [ -n "$gogzip" ]; then
    for l in 1 2 6 9; do "$gogzip" $l < "$in" > "$work/$s.go$l.gz"; add "$s go -$l" "$work/$s.go$l.gz"; done
  fi
  if [ -n "$nodegzip" ]; then
    for l in 1 4 6 9; do node "$nodegzip" $l < "$in" > "$work/$s.node$l.gz"; add "$s node -$l" "$work/$s.node$l.gz"; done
  fi
  if [ -n "$minizdeflate" ]; then
    # Level 1 whole (as compress_to_vec does it) and through flate2's writer.
    "$minizdeflate" 1 raw < "$in" > "$work/$s.miniz1.deflate"; add "$s miniz -1" "$work/$s.miniz1.deflate"
    for l in 1 2 6 9; do
      "$minizdeflate" $l gzip < "$in" > "$work/$s.flate2_$l.gz"; add "$s flate2 -$l" "$work/$s.flate2_$l.gz"
    done
  fi
  # Small streams, as in zip files, PNG images and PDF documents: the
  # sample in 64 KiB pieces, each its own gzip member (measured as totals).
  mkdir -p "$work/$s.pieces"
  split -b 65536 -a 4 "$in" "$work/$s.pieces/p"
  for l in 6 9; do
    for p in "$work/$s.pieces"/p*; do gzip -$l -c < "$p"; done > "$work/$s.gzip$l.pieces.gz"
    add "$s gzip -$l 64K" "$work/$s.gzip$l.pieces.gz"
  done
  (cd "$work" && zip -q -6 "$s.zip6.zip" "$s" && zip -q -9 "$s.zip9.zip" "$s")
  add "$s zip -6" "$work/$s.zip6.zip"; add "$s zip -9" "$work/$s.zip9.zip"
  for l in 1 2 3 4 5 6 7 8 9 10 11 12; do libdeflate-gzip -$l -c "$in" > "$work/$s.ld$l.gz"; add "$s libdeflate -$l" "$work/$s.ld$l.gz"; done
  for l in 1 5 9; do (cd "$work" && 7zz a -tzip -mx$l "$s.7z$l.zip" "$s" >/dev/null); add "$s 7zz -mx$l" "$work/$s.7z$l.zip"; done
  for l in 0 1 2 3; do igzip -$l -c "$in" > "$work/$s.igzip$l.gz"; add "$s igzip -$l" "$work/$s.igzip$l.gz"; done
  head -c 2000000 "$in" > "$work/$s.small"
  zopfli --i5 -c "$work/$s.small" > "$work/$s.zopfli.gz"; add "$s zopfli (2MB)" "$work/$s.zopfli.gz"
  python3 - "$in" "$work/$s" <<'PY'
import sys, zlib
data = open(sys.argv[1], 'rb').read()
for level in (1, 6, 9):
    for mem in range(1, 10):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, mem)
        open('%s.zl%d_m%d.deflate' % (sys.argv[2], level, mem), 'wb').write(c.compress(data) + c.flush())
PY
  for l in 1 6 9; do for m in 1 2 3 4 5 6 7 8 9; do add "$s zlib -$l mem$m" "$work/$s.zl${l}_m$m.deflate"; done; done
done
# This machine's own deflate streams, as users meet them: its gzip files
# (mostly GNU gzip -9: changelogs, manual pages) and the image data of its
# PNG files, each stream a member of one gzip file (measured as totals).
python3 - "$work" <<'PY'
import glob, os, struct, sys, zlib
work = sys.argv[1]
def members(path):
    data = open(path, 'rb').read()
    out, p = [], 0
    while p < len(data):
        d = zlib.decompressobj(31)
        d.decompress(data[p:])
        if not d.eof:
            return []
        n = len(data) - p - len(d.unused_data)
        out.append(data[p:p + n])
        p += n
    return out
with open(work + '/real.gz', 'wb') as o:
    left = 16 << 20  # bytes of gzip files, each under 1 MB
    for f in sorted(glob.glob('/usr/share/**/*.gz', recursive=True)):
        try:
            if os.path.getsize(f) >= 1 << 20 or os.path.getsize(f) > left:
                continue
            for m in members(f):
                o.write(m)
                left -= len(m)
        except (OSError, zlib.error):
            pass
with open(work + '/png.gz', 'wb') as o:
    for f in sorted(glob.glob('/usr/share/**/*.png', recursive=True))[:500]:
        try:
            b = open(f, 'rb').read()
            if b[:8] != b'\x89PNG\r\n\x1a\n':
                continue
            p, idat = 8, b''
            while p + 8 <= len(b):
                n, kind = struct.unpack('>I4s', b[p:p + 8])
                if kind == b'IDAT':
                    idat += b[p + 8:p + 8 + n]
                p += 12 + n
            plain = zlib.decompress(idat)
            o.write(b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff' + idat[2:-4] +
                    struct.pack('<II', zlib.crc32(plain), len(plain) & 0xFFFFFFFF))
        except (OSError, zlib.error, struct.error):
            pass
PY
if [ -s "$work/real.gz" ]; then add "real gzip files" "$work/real.gz"; fi
if [ -s "$work/png.gz" ]; then add "real PNG images" "$work/png.gz"; fi
"$work/reflate_bench" --runs "$runs" "${args[@]}"
