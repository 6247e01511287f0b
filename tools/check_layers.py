#!/usr/bin/env python3
"""Fails when a file of the engine includes a header from a folder above its own.

The order is the fenced block of server/qdb-engine/src/README.md: one line per
level, lowest first; folders named on one line stand side by side and may not
include each other.
"""
import os
import re
import sys


def read_levels(readme):
    text = open(readme, encoding="utf-8").read()
    block = re.search(r"```layers\n(.*?)```", text, re.S)
    if not block:
        sys.exit(f"{readme}: no ```layers block")
    levels = {}
    for rank, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for folder in line.split():
            levels[folder.rstrip("/")] = rank
    return levels


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "server/qdb-engine/src"
    levels = read_levels(os.path.join(src, "README.md"))
    faults = []
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        if rel == ".":
            continue
        top = rel.split(os.sep)[0]
        if top not in levels:
            faults.append(f"{rel}: folder is not in the layer order")
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
                if not m or m.group(1) not in levels:
                    continue
                other = m.group(1)
                if other != top and levels[other] >= levels[top]:
                    faults.append(f"{os.path.relpath(path, src)}:{n}: {top}/ includes {other}/ ({line.strip()})")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
