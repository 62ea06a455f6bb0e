#!/usr/bin/env bash
# Builds (once) and caches the benchmark corpus: real files nobody here
# wrote, and the same text recompressed by common tools.
#
#   bench/corpus.sh [--quick] [--dir DIR]
#
# Prints the directory that holds the corpus files. DIR defaults to
# ${XDG_CACHE_HOME:-$HOME/.cache}/zarnu-bench (outside the repository; the
# corpus is never committed). Everything comes from Debian packages fetched
# with `apt-get download` and from `npm pack`; downloads and finished files
# are kept, so a second run only builds what is missing. Delete DIR to start
# afresh.
#
# Files (the full corpus is about 100 MB; --quick about a quarter):
#   commons-lang3.jar, pip.whl, setuptools.whl   zip archives (deflate)
#   lodash.tgz                                   npm package tarball (gzip)
#   asymptote.pdf, gnuplot.pdf                   PDF with deflate streams
#   icons-tango.tar, icons-adwaita.tar           icon themes (PNG, SVG)
#   manpages.tar                                 gzip-compressed man pages
#   DejaVuSans.ttf                               font, no streams
#   text.pack                                    git pack of the text files
#   text.tar                                     the extracted text (man
#       pages, JavaScript, Python, documentation) and its recompressions:
#       .gzip-{1,6,9}.gz .pigz.gz .libdeflate-{1,6,12}.gz .zopfli.gz
#       .7zz-mx9.zip .zstd-{3,19}.zst .lz4-9.lz4 .lzop-9.lzo
set -euo pipefail

quick=0
root=${XDG_CACHE_HOME:-$HOME/.cache}/zarnu-bench
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --dir) root=$2; shift ;;
    *) echo "usage: $0 [--quick] [--dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

packages=(libcommons-lang3-java python3-pip-whl python3-setuptools-whl python3-wheel fonts-dejavu-core
          tango-icon-theme adwaita-icon-theme gnuplot-doc asymptote-doc manpages libjs-jquery libjs-d3)
npm_package=lodash
if [ "$quick" = 1 ]; then
  out=$root/quick
  text_limit=$((4 << 20))     # bytes of text.tar
  zopfli_limit=$((1 << 20))   # zopfli is about 1000 times slower than gzip
else
  out=$root/full
  text_limit=$((64 << 20))
  zopfli_limit=$((8 << 20))
fi
downloads=$root/downloads
extract=$root/extract
mkdir -p "$downloads" "$extract" "$out"

log() { echo "corpus: $*" >&2; }
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "corpus: $tool is not installed (scripts/install-deps bench)" >&2; exit 1; }
  done
}
need apt-get dpkg-deb npm git tar gzip pigz libdeflate-gzip zopfli 7zz zstd lz4 lzop

# Writes a file through a temporary name, so an interrupted run leaves no
# half-made corpus file behind: `make_file NAME command...` runs the command
# with $tmp set and renames $tmp to NAME when it succeeds.
make_file() {
  local name=$1; shift
  [ -s "$out/$name" ] && return 0
  tmp=$out/.$name.tmp
  rm -f "$tmp"
  log "making $name"
  "$@"
  mv -f "$tmp" "$out/$name"
}

# Downloads and extraction.
for p in "${packages[@]}"; do
  if ! ls "$downloads/${p}"_*.deb >/dev/null 2>&1; then
    log "apt-get download $p"
    (cd "$downloads" && apt-get download "$p" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) || true
    ls "$downloads/${p}"_*.deb >/dev/null 2>&1 || { echo "corpus: apt-get download $p failed" >&2; exit 1; }
  fi
  if [ ! -d "$extract/$p" ]; then
    rm -rf "$extract/.$p.tmp"
    dpkg-deb -x "$(ls "$downloads/${p}"_*.deb | head -1)" "$extract/.$p.tmp"
    mv "$extract/.$p.tmp" "$extract/$p"
  fi
done
if ! ls "$downloads/$npm_package"-*.tgz >/dev/null 2>&1; then
  log "npm pack $npm_package"
  (cd "$downloads" && npm pack --silent "$npm_package" >/dev/null)
fi

first() { find "$@" -type f | sort | head -1; }
copy_from() { cp "$(first "$@")" "$tmp"; }
# A tar with fixed owners, times and order, so the corpus is the same on
# every machine with the same packages.
tar_of() {  # directory, then the paths under it
  local dir=$1; shift
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=2020-01-01 -cf "$tmp" -C "$dir" "$@"
}

make_file commons-lang3.jar copy_from "$extract/libcommons-lang3-java" -name 'commons-lang3*.jar'
make_file pip.whl copy_from "$extract/python3-pip-whl" -name 'pip-*.whl'
make_file lodash.tgz copy_from "$downloads" -name "$npm_package-*.tgz"
make_file asymptote.pdf copy_from "$extract/asymptote-doc" -name asymptote.pdf
make_file manpages.tar tar_of "$extract/manpages/usr/share" man
make_file DejaVuSans.ttf copy_from "$extract/fonts-dejavu-core" -name DejaVuSans.ttf
if [ "$quick" = 1 ]; then
  make_file icons-tango.tar tar_of "$extract/tango-icon-theme/usr/share/icons/Tango" 32x32
else
  make_file setuptools.whl copy_from "$extract/python3-setuptools-whl" -name 'setuptools-*.whl'
  make_file gnuplot.pdf copy_from "$extract/gnuplot-doc" -name gnuplot.pdf
  make_file icons-tango.tar tar_of "$extract/tango-icon-theme/usr/share/icons" Tango
  make_file icons-adwaita.tar tar_of "$extract/adwaita-icon-theme/usr/share/icons" Adwaita
fi

# The text of the packages, uncompressed, in one tar.
text_tree() {
  local t=$root/text
  if [ ! -d "$t" ]; then
    rm -rf "$t.tmp"
    mkdir -p "$t.tmp"
    cp -r "$extract/manpages/usr/share/man" "$t.tmp/man"
    find "$t.tmp/man" -type l -delete
    find "$t.tmp/man" -type f -name '*.gz' -exec gzip -d {} +
    mkdir -p "$t.tmp/js" "$t.tmp/py" "$t.tmp/doc"
    find "$extract/libjs-jquery" "$extract/libjs-d3" -name '*.js' -type f -exec cp {} "$t.tmp/js/" \;
    cp -r "$extract/python3-wheel/usr/lib/python3/dist-packages/wheel" "$t.tmp/py/" 2>/dev/null || true
    cp -r "$extract/gnuplot-doc/usr/share/doc/gnuplot/htmldocs" "$extract/gnuplot-doc/usr/share/doc/gnuplot/examples" \
      "$t.tmp/doc/" 2>/dev/null || true
    find "$extract/gnuplot-doc" -name 'gnuplot.ps*' -type f -exec cp {} "$t.tmp/doc/" \;
    find "$t.tmp" -type l -delete
    find "$t.tmp/doc" -type f -name '*.gz' -exec gzip -d {} +
    cp -r "$extract/asymptote-doc/usr/share/doc/asymptote/examples" "$t.tmp/doc/asymptote" 2>/dev/null || true
    # Only text: drop images and other binaries the documentation carries.
    find "$t.tmp" -type f -exec sh -c 'for f; do grep -Iq . "$f" || rm -f "$f"; done' sh {} +
    mv "$t.tmp" "$t"
  fi
}
text_tar() {
  text_tree
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=2020-01-01 -cf - -C "$root/text" . |
    head -c "$text_limit" >"$tmp" || true  # head may end the pipe early
  [ -s "$tmp" ]
}
make_file text.tar text_tar

# A git pack: the text in two commits (the second changes a tenth of the
# files), packed by git gc, as a repository mirror holds it.
git_pack() {
  local repo=$out/.gitrepo
  rm -rf "$repo"
  mkdir -p "$repo"
  tar -xf "$out/text.tar" -C "$repo" 2>/dev/null || true
  export GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z
  local g=(git -C "$repo" -c user.name=bench -c user.email=bench@localhost -c init.defaultBranch=main
           -c commit.gpgsign=false)
  "${g[@]}" init -q
  "${g[@]}" add -A
  "${g[@]}" commit -qm one
  find "$repo" -path "$repo/.git" -prune -o -type f -print | sort | awk 'NR % 10 == 0' |
    while read -r f; do echo "changed in the second commit" >>"$f"; done
  "${g[@]}" add -A
  "${g[@]}" commit -qm two
  "${g[@]}" gc -q
  cp "$(ls "$repo"/.git/objects/pack/*.pack | head -1)" "$tmp"
  chmod 644 "$tmp"
  rm -rf "$repo"
}
make_file text.pack git_pack

# The text recompressed by the common tools.
t=$out/text.tar
gz() { "$@" <"$t" >"$tmp"; }
make_file text.tar.gzip-1.gz gz gzip -1 -n -c
make_file text.tar.gzip-6.gz gz gzip -6 -n -c
make_file text.tar.gzip-9.gz gz gzip -9 -n -c
make_file text.tar.pigz.gz gz pigz -6 -n -c
make_file text.tar.libdeflate-1.gz gz libdeflate-gzip -1 -c
make_file text.tar.libdeflate-6.gz gz libdeflate-gzip -6 -c
make_file text.tar.libdeflate-12.gz gz libdeflate-gzip -12 -c
zopfli_file() {
  local part=$out/.text.part
  head -c "$zopfli_limit" "$t" >"$part" || true
  zopfli -c "$part" >"$tmp"
  rm -f "$part"
}
make_file text.tar.zopfli.gz zopfli_file
sevenzip() {
  local d=$out/.7z
  rm -rf "$d" && mkdir -p "$d"
  cp "$t" "$d/text.tar"
  (cd "$d" && 7zz a -tzip -mx9 -bd -bso0 -bsp0 out.zip text.tar)
  mv "$d/out.zip" "$tmp"
  rm -rf "$d"
}
make_file text.tar.7zz-mx9.zip sevenzip
make_file text.tar.zstd-3.zst gz zstd -3 -q -c
make_file text.tar.zstd-19.zst gz zstd -19 -q -c
make_file text.tar.lz4-9.lz4 gz lz4 -9 -q -c
make_file text.tar.lzop-9.lzo gz lzop -9 -c

echo "$out"
