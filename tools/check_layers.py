#!/usr/bin/env python3
"""Fails when a file of a source tree includes a header from a folder above its own.

The order is the fenced layers block of the tree's README.md (the engine's
server/qdb-engine/src, the application's src): one line per
level, lowest first; folders named on one line stand side by side and may not
include each other. An entry may be a subfolder ("query/exec"): a file or an
include belongs to the longest entry its path starts with.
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


def layer_of(path, levels):
    """The entry a path (relative to the source root) belongs to, or None."""
    parts = path.split("/")
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in levels:
            return key
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "server/qdb-engine/src"
    levels = read_levels(os.path.join(src, "README.md"))
    faults = []
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        if rel == ".":
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            own = layer_of(os.path.join(rel, name).replace(os.sep, "/"), levels)
            if own is None:
                faults.append(f"{rel}/{name}: folder is not in the layer order")
                continue
            path = os.path.join(root, name)
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m or "/" not in m.group(1):
                    continue
                other = layer_of(m.group(1), levels)
                if other is None or other == own:
                    continue
                if levels[other] >= levels[own]:
                    faults.append(f"{os.path.relpath(path, src)}:{n}: {own}/ includes {other}/ ({line.strip()})")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
