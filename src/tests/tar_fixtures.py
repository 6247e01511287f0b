#!/usr/bin/env python3
"""Hostile and odd instance archives for the restore tests, written into the
folder given as the only argument, one .tar.gz per case."""
import gzip
import io
import os
import sys
import tarfile

out = sys.argv[1]


def entry(name, kind=tarfile.REGTYPE, data=b"", **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.mode = 0o644 if kind != tarfile.DIRTYPE else 0o755
    for key, value in fields.items():
        setattr(info, key, value)
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def archive(file, entries, fmt=tarfile.PAX_FORMAT):
    with tarfile.open(os.path.join(out, file), "w:gz", format=fmt) as t:
        for info, data in entries:
            t.addfile(info, data)


top = entry("data", tarfile.DIRTYPE)
archive("dotdot.tar.gz", [top, entry("data/../../x", data=b"escaped")])
archive("absolute.tar.gz", [top, entry("/tmp/qdb-absolute-x", data=b"escaped")])
archive("symlink.tar.gz", [top, entry("data/l", tarfile.SYMTYPE, linkname="/tmp"),
                           entry("data/l/qdb-through-link", data=b"escaped")])
archive("hardlink.tar.gz", [top, entry("data/h", tarfile.LNKTYPE, linkname="/etc/passwd")])
archive("device.tar.gz", [top, entry("data/dev", tarfile.CHRTYPE, devmajor=1, devminor=3)])
archive("fifo.tar.gz", [top, entry("data/fifo", tarfile.FIFOTYPE)])
archive("db-top.tar.gz", [entry("db", tarfile.DIRTYPE), entry("db/a", data=b"a")])
long_name = "data/" + "n" * 150 + "/" + "f" * 120
archive("pax-name.tar.gz", [top, entry(long_name, data=b"long")])

# A header claiming a huge file and no data behind it: about 1 KB of gzip.
for file, size in (("claims-10gb.tar.gz", 10 * 10**9), ("claims-1pb.tar.gz", 10**15)):
    raw = io.BytesIO()
    t = tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT)
    t.addfile(*top)
    info = tarfile.TarInfo("data/big")
    info.size = size
    raw.write(info.tobuf(tarfile.PAX_FORMAT))
    with open(os.path.join(out, file), "wb") as f:
        f.write(gzip.compress(raw.getvalue() + b"\0" * 8192, 6))

with open(os.path.join(out, "pax-name.tar.gz"), "rb") as f:
    whole = f.read()
with open(os.path.join(out, "truncated.tar.gz"), "wb") as f:
    f.write(whole[: len(whole) // 2])
with open(os.path.join(out, "plain.tar.gz"), "wb") as f:
    f.write(b"just some text, not an archive\n" * 20)
