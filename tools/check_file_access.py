#!/usr/bin/env python3
"""Fails when a file of the engine outside storage/ reaches files itself.

Every file access goes through the file layer (storage/fs.h): the
FileSystem a component is given, or the confined view of a directory that
FileSystem::beneath gives. So outside server/qdb-engine/src/storage/ no file
may use std::filesystem or the C++ streams on files, include the POSIX file
headers, or call the file system calls of the C library.
"""
import os
import re
import sys

HEADERS = ("filesystem", "fstream", "dirent.h", "fcntl.h", "sys/stat.h", "sys/file.h", "linux/openat2.h")

# Calls whose global-scope form (::name() is the C library's.
QUALIFIED = (
    "open openat openat2 creat close unlink unlinkat rename renameat renameat2 mkdir mkdirat rmdir stat "
    "lstat fstat fstatat statx fsync fdatasync pread pwrite read write ftruncate truncate flock opendir "
    "fdopendir readdir closedir realpath mkdtemp mkstemp access faccessat readlink readlinkat symlink "
    "symlinkat link linkat utimensat futimens chmod fchmod fchmodat chown fchown fopen fclose fread fwrite "
    "remove tmpfile"
).split()
# Names no member of ours takes, so their unqualified calls are the C library's too.
UNQUALIFIED = (
    "openat openat2 unlinkat renameat renameat2 mkdirat lstat fstatat statx fsync fdatasync pread pwrite "
    "ftruncate flock opendir fdopendir readdir closedir realpath mkdtemp mkstemp faccessat readlinkat "
    "symlinkat linkat utimensat futimens fchmodat fopen tmpfile"
).split()

RULES = [
    (re.compile(r"\bstd::(filesystem|ifstream|ofstream|fstream|basic_fstream)\b"), "std::filesystem or a file stream"),
    (re.compile(r"#\s*include\s*<(%s)>" % "|".join(re.escape(h) for h in HEADERS)), "a POSIX or C++ file header"),
    (re.compile(r"(?<![\w>)\]])::(%s)\s*\(" % "|".join(QUALIFIED)), "a file system call"),
    (re.compile(r"(?<![\w.>:])(%s)\s*\(" % "|".join(UNQUALIFIED)), "a file system call"),
    (re.compile(r"\bstruct\s+stat\b"), "a stat buffer"),
]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "server/qdb-engine/src"
    allowed = os.path.join(src, "storage")
    faults = []
    for root, _, files in os.walk(src):
        if os.path.commonpath([root, allowed]) == allowed:
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                code = line.split("//", 1)[0]
                for pattern, what in RULES:
                    if pattern.search(code):
                        faults.append(f"{os.path.relpath(path, src)}:{n}: {what} outside storage/: {line.strip()}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
