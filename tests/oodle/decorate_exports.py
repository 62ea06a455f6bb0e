#!/usr/bin/env python3
"""Renames exported symbols of a built shared library in place.

Usage: decorate_exports.py LIBRARY PLACEHOLDER=NAME ...

The linkers treat '@' in a symbol name as a version suffix, so a library
that exports names like "_OodleLZ_Compress@40" cannot be linked directly.
The stand-in is built with placeholder names of the same length and the same
ELF (SysV) hash, and with --hash-style=sysv so that the dynamic loader finds
symbols through that hash only; replacing the bytes of each placeholder then
yields a valid library that exports the decorated names.
"""
import sys


def elf_hash(name: bytes) -> int:
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def main() -> int:
    path, pairs = sys.argv[1], sys.argv[2:]
    data = open(path, "rb").read()
    if b".gnu.hash" in data:
        sys.exit(f"{path}: has a GNU hash table; link it with --hash-style=sysv")
    for pair in pairs:
        old, new = (s.encode() for s in pair.split("=", 1))
        if len(old) != len(new) or elf_hash(old) != elf_hash(new):
            sys.exit(f"{pair}: names differ in length or ELF hash")
        if data.count(b"\0" + old + b"\0") == 0:
            sys.exit(f"{path}: {old.decode()} not found")
        data = data.replace(b"\0" + old + b"\0", b"\0" + new + b"\0")
    open(path, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
