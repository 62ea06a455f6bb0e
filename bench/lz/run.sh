#!/usr/bin/env bash
# LZ4, LZO and Zstandard precompression benchmark.
#
# For .zst, .lz4 and .lzo files of real text and real binaries, made by the
# command-line tools at common settings, prints the size after `xz -9` of
#   - the compressed file itself,
#   - the output of `zarnu precomp:lz4,lz4hc,lzo1c,lzo1x,lzo2a,zstd`,
#   - the fully decompressed data (the best a precompressor can reach),
# and the precomp and decode times. Every container is decoded and compared
# with its input; a mismatch stops the benchmark.
#
#   bench/lz/run.sh                 # 8 MiB of text and 8 MiB of binaries
#   SIZE_MIB=2 bench/lz/run.sh
#   ZARNU=/path/to/zarnu bench/lz/run.sh
#
# The program finds these streams through the bundled scanner plug-in
# (zarnu~scanner.so), which must lie beside the executable.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size_mib=${SIZE_MIB:-8}
zarnu=${ZARNU:-$root/build/zarnu}
methods=lz4,lz4hc,lzo1c,lzo1x,lzo2a,zstd

if [ ! -x "$zarnu" ]; then
  echo "no executable at $zarnu (build it, or set ZARNU)" >&2
  exit 1
fi
if ! ls "$(dirname "$zarnu")"/zarnu*.so >/dev/null 2>&1; then
  echo "warning: no scanner plug-in beside $zarnu: no stream will be found" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zarnu-lz-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
limit=$((size_mib * 1048576))

# Real text: licences, C headers and documentation shipped with the system.
{
  cat /usr/share/common-licenses/* 2>/dev/null || true
  find /usr/include -name '*.h' -type f 2>/dev/null | sort | xargs cat 2>/dev/null || true
} | head -c "$limit" >"$work/text" || true  # head ends the pipe early
# Real binaries: executables and shared libraries.
{
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k 2>/dev/null | sort |
    while read -r f; do
      if head -c 4 "$f" | grep -q 'ELF'; then cat "$f"; fi
    done
} | head -c "$limit" >"$work/bin" || true

xz_size() { xz -9 -T1 -c "$1" | wc -c; }
now() { date +%s.%N; }

printf '%-6s %-16s %11s %11s %11s %11s %9s %9s\n' corpus file size xz_file xz_zarnu xz_plain precomp_s decode_s
for corpus in text bin; do
  src="$work/$corpus"
  plain_xz=$(xz_size "$src")
  for entry in "zstd -3:zst" "zstd -19:zst" "zstd-pipe -3:zst" "lz4 -1:lz4" "lz4 -9:lz4" "lz4 -l:lz4" \
              "lzop -3:lzo" "lzop -9:lzo"; do
    tool=${entry%%:*}
    ext=${entry##*:}
    name=$(echo "$tool" | tr -d ' ')
    file="$work/$corpus.$name.$ext"
    case $tool in
      zstd-pipe*) zstd -q ${tool#zstd-pipe } <"$src" >"$file" ;;
      zstd*) zstd -q -f ${tool#zstd } "$src" -o "$file" ;;
      lz4*) lz4 -q -f ${tool#lz4 } "$src" "$file" ;;
      lzop*) lzop -q -f ${tool#lzop } "$src" -o "$file" ;;
    esac
    t0=$(now)
    "$zarnu" "precomp:$methods" "$file" "$file.zrn" 2>/dev/null
    t1=$(now)
    "$zarnu" decode "$file.zrn" "$file.back" 2>/dev/null
    t2=$(now)
    if ! cmp -s "$file" "$file.back"; then
      echo "MISMATCH: decode of $file differs from the input" >&2
      exit 1
    fi
    printf '%-6s %-16s %11d %11d %11d %11d %9.2f %9.2f\n' "$corpus" "$name.$ext" \
      "$(wc -c <"$file")" "$(xz_size "$file")" "$(xz_size "$file.zrn")" "$plain_xz" \
      "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)"
    rm -f "$file.zrn" "$file.back"
  done
done
