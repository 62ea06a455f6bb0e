#!/usr/bin/env python3
"""Renames dynamic symbols of an ELF64 little-endian shared object whose
only symbol hash table is the SysV one (link with --hash-style=sysv).

usage: rename_symbols.py IN OUT OLD=NEW...   (OLD and NEW of equal length)

Used by the loader tests to make a library whose exports carry names such
as "_OodleLZ_Compress@40", which no linker writes because it reads "@" as
a symbol version."""
import struct
import sys


def elf_hash(name):
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def main():
    src, dst, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
    data = bytearray(open(src, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit("not an ELF64 little-endian file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        name, typ, _, _, off, size, _, _, _, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        sections.append((name, typ, off, size, entsize))
    stroff = sections[shstrndx][2]

    def sec(wanted):
        for name, typ, off, size, entsize in sections:
            end = data.index(b"\0", stroff + name)
            if data[stroff + name:end].decode() == wanted:
                return off, size, entsize
        return None

    if sec(".gnu.hash") is not None:
        sys.exit("link with -Wl,--hash-style=sysv")
    dynsym, dynstr, hashsec = sec(".dynsym"), sec(".dynstr"), sec(".hash")
    for pair in pairs:
        old, new = (s.encode() for s in pair.split("=", 1))
        if len(old) != len(new):
            sys.exit("names differ in length: " + pair)
        pos = data.find(b"\0" + old + b"\0", dynstr[0], dynstr[0] + dynstr[1])
        if pos < 0:
            sys.exit("symbol not found: " + old.decode())
        data[pos + 1:pos + 1 + len(old)] = new
    # Rebuild the hash chains for the new names.
    hoff = hashsec[0]
    nbucket, nchain = struct.unpack_from("<II", data, hoff)
    buckets = [0] * nbucket
    chains = [0] * nchain
    for i in range(1, nchain):
        st_name, = struct.unpack_from("<I", data, dynsym[0] + i * dynsym[2])
        start = dynstr[0] + st_name
        name = bytes(data[start:data.index(b"\0", start)])
        b = elf_hash(name) % nbucket
        chains[i] = buckets[b]
        buckets[b] = i
    struct.pack_into("<%dI" % (nbucket + nchain), data, hoff + 8, *(buckets + chains))
    open(dst, "wb").write(data)


main()
