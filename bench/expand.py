#!/usr/bin/python3
"""Writes a file's fully decompressed contents to standard output.

    bench/expand.py FILE > expanded

This is the practical limit of a precompressor: what remains when every
compressed layer it could see is undone. Recognised formats, opened
recursively (a PNG in a tar in a gzip member is expanded all the way):

  gzip (every member), zlib, zip/jar/whl (each member's contents), tar and
  ar/deb (members), xz/lzma, Zstandard, LZ4 frame and lzop (through the zstd,
  lz4 and lzop tools), PNG (IDAT data inflated), PDF (deflate streams
  inflated), git pack (inflated objects).

Only the compressed data is replaced: the bytes of every container around
it (gzip headers and trailers, zip local headers and central directory, tar
headers and padding, PNG chunk framing) stay, as they must in any
precompressor's output. Anything else, and any layer that fails to decode,
is kept as it is, so the output never loses bytes of the input's
information.

Uses only the Python standard library and the command-line tools.
"""

import io
import lzma
import re
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

MAX_DEPTH = 6


def inflate_prefix(data, pos, wbits):
    """Inflates the stream at data[pos:]; (plain, end) or None."""
    d = zlib.decompressobj(wbits)
    out = []
    step = 1 << 16
    p = pos
    try:
        while p < len(data) and not d.eof:
            out.append(d.decompress(data[p:p + step]))
            p = min(p + step, len(data))
    except zlib.error:
        return None
    if not d.eof:
        return None
    return b"".join(out), p - len(d.unused_data)


def gzip_members(data, depth):
    out = []
    pos = 0
    while pos + 18 <= len(data) and data[pos:pos + 3] == b"\x1f\x8b\x08":
        flags = data[pos + 3]
        p = pos + 10
        if flags & 4:
            p += 2 + struct.unpack_from("<H", data, p)[0]
        for bit in (8, 16):
            if flags & bit:
                p = data.index(b"\0", p) + 1
        if flags & 2:
            p += 2
        r = inflate_prefix(data, p, -15)
        if r is None:
            break
        out.append(data[pos:p])
        out.append(expand(r[0], depth + 1))
        out.append(data[r[1]:r[1] + 8])
        pos = r[1] + 8
    if not out:
        return None
    return b"".join(out) + data[pos:]


def zip_members(data, depth):
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        parts = []
        pos = 0
        for info in sorted(z.infolist(), key=lambda i: i.header_offset):
            h = info.header_offset
            if h < pos or data[h:h + 4] != b"PK\x03\x04":
                return None
            name_len, extra_len = struct.unpack_from("<HH", data, h + 26)
            start = h + 30 + name_len + extra_len
            parts.append(data[pos:start])
            parts.append(expand(z.read(info), depth + 1))
            pos = start + info.compress_size
        parts.append(data[pos:])
        return b"".join(parts)
    except Exception:
        return None


def tar_members(data, depth):
    try:
        t = tarfile.open(fileobj=io.BytesIO(data), mode="r:")
        parts = []
        pos = 0
        for m in t:
            if m.offset < pos:
                return None
            parts.append(data[pos:m.offset_data])
            pos = m.offset_data
            if m.isfile():
                parts.append(expand(t.extractfile(m).read(), depth + 1))
                pos += m.size
        parts.append(data[pos:])
        return b"".join(parts)
    except Exception:
        return None


def ar_members(data, depth):
    parts = [data[:8]]
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        try:
            size = int(header[48:58].decode().strip())
        except ValueError:
            return None
        parts.append(header)
        parts.append(expand(data[pos + 60:pos + 60 + size], depth + 1))
        parts.append(data[pos + 60 + size:pos + 60 + size + (size & 1)])
        pos += 60 + size + (size & 1)
    parts.append(data[pos:])
    return b"".join(parts)


def by_tool(data, command, depth):
    try:
        r = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return expand(r.stdout, depth + 1)


def png_chunks(data, depth):
    # The IDAT chunks' data form one zlib stream: it is inflated in place of
    # the first IDAT's data, and the framing of all IDAT chunks (length,
    # type, CRC) stays.
    parts = [data[:8]]
    idat, framing = [], []
    pos = 8

    def flush():
        if not idat:
            return
        try:
            parts.append(zlib.decompress(b"".join(idat)))
        except zlib.error:
            parts.extend(idat)
        parts.extend(framing)
        idat.clear()
        framing.clear()

    while pos + 12 <= len(data):
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        end = pos + 8 + length
        if kind == b"IDAT":
            idat.append(data[pos + 8:end])
            framing.append(data[pos:pos + 8] + data[end:end + 4])
        else:
            flush()
            parts.append(data[pos:end + 4])
        pos = end + 4
    flush()
    parts.append(data[pos:])
    return b"".join(parts)


STREAM = re.compile(rb"stream\r?\n")


def pdf_streams(data, depth):
    parts = []
    last = 0
    for m in STREAM.finditer(data):
        start = m.end()
        if start < last:
            continue
        r = inflate_prefix(data, start, 15)
        if r is None:
            continue
        parts.append(data[last:start])
        parts.append(expand(r[0], depth + 1))
        last = r[1]
    parts.append(data[last:])
    return b"".join(parts)


def git_pack(data, depth):
    if len(data) < 12:
        return None
    version, count = struct.unpack_from(">II", data, 4)
    if version not in (2, 3):
        return None
    parts = [data[:12]]
    pos = 12
    for _ in range(count):
        start = pos
        c = data[pos]
        kind = (c >> 4) & 7
        pos += 1
        while c & 0x80:
            c = data[pos]
            pos += 1
        if kind == 6:  # offset delta: a base offset follows
            c = data[pos]
            pos += 1
            while c & 0x80:
                c = data[pos]
                pos += 1
        elif kind == 7:  # reference delta: a 20-byte base name follows
            pos += 20
        r = inflate_prefix(data, pos, 15)
        if r is None:
            return None
        parts.append(data[start:pos])
        parts.append(r[0])
        pos = r[1]
    parts.append(data[pos:])
    return b"".join(parts)


def expand(data, depth=0):
    if depth > MAX_DEPTH or len(data) < 4:
        return data
    head = data[:8]
    handler = None
    if head[:3] == b"\x1f\x8b\x08":
        handler = gzip_members
    elif head[:4] == b"PK\x03\x04":
        handler = zip_members
    elif head[:8] == b"!<arch>\n":
        handler = ar_members
    elif head[:6] == b"\xfd7zXZ\0":
        def handler(d, depth):
            try:
                return expand(lzma.decompress(d), depth + 1)
            except lzma.LZMAError:
                return None
    elif head[:4] == b"\x28\xb5\x2f\xfd":
        def handler(d, depth):
            return by_tool(d, ["zstd", "-dcq"], depth)
    elif head[:4] == b"\x04\x22\x4d\x18":
        def handler(d, depth):
            return by_tool(d, ["lz4", "-dcq"], depth)
    elif head[:4] == b"\x89LZO":
        def handler(d, depth):
            return by_tool(d, ["lzop", "-dc"], depth)
    elif head[:8] == b"\x89PNG\r\n\x1a\n":
        handler = png_chunks
    elif head[:5] == b"%PDF-":
        handler = pdf_streams
    elif head[:4] == b"PACK":
        handler = git_pack
    elif len(data) >= 512 and data[257:262] == b"ustar":
        handler = tar_members
    elif head[0] == 0x78 and (head[0] << 8 | head[1]) % 31 == 0:
        def handler(d, depth):
            r = inflate_prefix(d, 0, 15)
            return None if r is None else expand(r[0], depth + 1) + d[r[1]:]
    if handler is None:
        return data
    try:
        out = handler(data, depth)
    except (IndexError, ValueError, struct.error, zlib.error):
        out = None  # a damaged or misdetected layer stays as it is
    return data if out is None else out


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    sys.stdout.buffer.write(expand(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
