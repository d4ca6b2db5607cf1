#!/usr/bin/python3
"""Pack model files into the container both kits read (platform/modelpack/modelpack.h).

Layout, little-endian: b"FKMODEL1", u32 entry count, per entry {u32 name length, UTF-8 name,
u64 data length, data}, then the SHA-256 of everything before it.

usage: pack.py <out.bin> <name>=<file> [<name>=<file> ...]
"""
import hashlib
import os
import struct
import sys

MAGIC = b"FKMODEL1"


def pack(out_path, entries):
    names = [n for n, _ in entries]
    if len(set(names)) != len(names):
        raise SystemExit("pack.py: duplicate entry names")
    digest = hashlib.sha256()
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as out:
        def put(b):
            digest.update(b)
            out.write(b)
        put(MAGIC + struct.pack("<I", len(entries)))
        for name, path in entries:
            raw = name.encode("utf-8")
            size = os.path.getsize(path)
            put(struct.pack("<I", len(raw)) + raw + struct.pack("<Q", size))
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    put(chunk)
        out.write(digest.digest())
    os.replace(tmp, out_path)  # readers never see a half-written container


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    entries = []
    for arg in argv[2:]:
        name, sep, path = arg.partition("=")
        if not sep or not name or not os.path.isfile(path):
            raise SystemExit(f"pack.py: bad entry '{arg}' (want name=existing-file)")
        entries.append((name, path))
    pack(argv[1], entries)


if __name__ == "__main__":
    main(sys.argv)
