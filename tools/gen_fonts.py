#!/usr/bin/env python3
"""Writes the fonts the application embeds into src/fonts/, with their licences.

The output is committed; run this again only to move to newer font releases,
and commit the result. Needs Debian's fonttools (run /usr/bin/python3, which
sees it), fonts-dejavu-core, fonts-jetbrains-mono and npm (for Geist Mono and
Silkscreen, which Debian does not package).

Fonts, by the key under which the application registers them:
  geist-mono                Geist Mono Regular (npm geist)
  geist-mono-bold           Geist Mono Bold (npm geist)
  silkscreen                Silkscreen Regular (npm @fontsource/silkscreen,
                            whose Latin and Latin Extended halves are merged)
  jetbrains-mono-extrabold  JetBrains Mono ExtraBold (Debian)
  symbols                   DejaVu Sans Mono Book, cut to the symbol blocks
  symbols-bold              DejaVu Sans Mono Bold, cut to the symbol blocks
  dejavu-sans               DejaVu Sans Book, cut to the scripts of text; the
                            proportional face of the toolkit's default set,
                            which Dear ImGui (a monospace bitmap font only)
                            does not bring

Every font keeps its whole character map except where a cut is named; hinting
and OpenType layout tables are dropped, since the toolkit's rasteriser reads
neither. The generator checks the number of characters of each result and
stops when a font does not have what the application relies on.

Usage: gen_fonts.py [--out DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from fontTools import subset
from fontTools.merge import Merger
from fontTools.ttLib import TTFont

GEIST = "geist@1.10.0"
SILKSCREEN = "@fontsource/silkscreen@5.3.0"
DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu"
JETBRAINS = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-ExtraBold.ttf"

# The symbol blocks: Arrows, Mathematical Operators, Box Drawing, Block
# Elements, Geometric Shapes, Miscellaneous Symbols, Dingbats, and U+27DC.
SYMBOL_RANGES = [(0x2190, 0x21FF), (0x2200, 0x22FF), (0x2500, 0x257F), (0x2580, 0x259F),
                 (0x25A0, 0x25FF), (0x2600, 0x26FF), (0x2700, 0x27BF), (0x27DC, 0x27DC)]
# Text scripts of the proportional face: Latin with its extensions, Greek,
# Cyrillic, general punctuation, currency and letter-like symbols, and the
# replacement character.
TEXT_RANGES = [(0x0020, 0x024F), (0x0370, 0x03FF), (0x0400, 0x04FF), (0x2000, 0x206F),
               (0x20A0, 0x20CF), (0x2100, 0x214F), (0xFFFD, 0xFFFD)]

# Characters each output must map: what the application's labels rely on.
EXPECTED = {
    "geist-mono": 889,
    "geist-mono-bold": 889,
    # npm's Silkscreen maps 222 characters (Basic Latin, Latin-1, and the
    # Windows-1252 extras); the release it replaces mapped four control
    # characters besides, which are never drawn.
    "silkscreen": 222,
    "symbols": 840,
    "symbols-bold": 841,
}


def code_points(ranges):
    return [c for lo, hi in ranges for c in range(lo, hi + 1)]


def options():
    o = subset.Options()
    o.layout_features = []
    o.hinting = False
    o.drop_tables += ["DSIG", "GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "STAT", "kern"]
    o.name_IDs = ["*"]
    o.name_languages = ["*"]
    o.notdef_outline = True
    o.glyph_names = False
    return o


def cut(src, dst, ranges=None):
    # The source's time stamp is kept, so a run over the same inputs writes
    # the same bytes.
    font = TTFont(src, recalcTimestamp=False)
    wanted = code_points(ranges) if ranges else list(font.getBestCmap().keys())
    sub = subset.Subsetter(options())
    sub.populate(unicodes=wanted)
    sub.subset(font)
    font.flavor = None
    font.save(dst)
    return len(TTFont(dst).getBestCmap())


def npm_unpack(spec, into):
    out = subprocess.run(["npm", "pack", "--silent", spec], cwd=into, check=True,
                         capture_output=True, text=True).stdout.strip().splitlines()[-1]
    root = os.path.join(into, spec.replace("/", "_"))
    with tarfile.open(os.path.join(into, out)) as t:
        # Only plain files and folders below the target: a package cannot
        # place anything elsewhere.
        members = [m for m in t.getmembers() if (m.isfile() or m.isdir())
                   and not os.path.isabs(m.name) and ".." not in m.name.split("/")]
        t.extractall(root, members=members)
    return os.path.join(root, "package")


def merge_halves(halves, dst, tmp):
    # The two halves come from one font, so they share metrics and units;
    # where both map a character, the first half's glyph stays.
    plain = []
    for i, h in enumerate(halves):
        f = TTFont(h, recalcTimestamp=False)
        f.flavor = None
        p = os.path.join(tmp, f"half{i}.ttf")
        f.save(p)
        plain.append(p)
    merged = Merger().merge(plain)
    merged.recalcTimestamp = False
    first = TTFont(plain[0])["head"]
    merged["head"].created = first.created
    merged["head"].modified = first.modified
    merged.save(dst)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "src", "fonts"))
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    with tempfile.TemporaryDirectory() as tmp:
        geist = npm_unpack(GEIST, tmp)
        silk = npm_unpack(SILKSCREEN, tmp)
        mono = os.path.join(geist, "dist", "fonts", "geist-mono")

        counts = {}
        counts["geist-mono"] = cut(os.path.join(mono, "GeistMono-Regular.ttf"),
                                   os.path.join(out, "geist-mono.ttf"))
        counts["geist-mono-bold"] = cut(os.path.join(mono, "GeistMono-Bold.ttf"),
                                        os.path.join(out, "geist-mono-bold.ttf"))

        merged = os.path.join(tmp, "silkscreen-merged.ttf")
        merge_halves([os.path.join(silk, "files", "silkscreen-latin-400-normal.woff"),
                      os.path.join(silk, "files", "silkscreen-latin-ext-400-normal.woff")], merged, tmp)
        counts["silkscreen"] = cut(merged, os.path.join(out, "silkscreen.ttf"))

        counts["jetbrains-mono-extrabold"] = cut(JETBRAINS, os.path.join(out, "jetbrains-mono-extrabold.ttf"))
        counts["symbols"] = cut(os.path.join(DEJAVU_DIR, "DejaVuSansMono.ttf"),
                                os.path.join(out, "symbols.ttf"), SYMBOL_RANGES)
        counts["symbols-bold"] = cut(os.path.join(DEJAVU_DIR, "DejaVuSansMono-Bold.ttf"),
                                     os.path.join(out, "symbols-bold.ttf"), SYMBOL_RANGES)
        counts["dejavu-sans"] = cut(os.path.join(DEJAVU_DIR, "DejaVuSans.ttf"),
                                    os.path.join(out, "dejavu-sans.ttf"), TEXT_RANGES)

        bad = [f"{k}: {counts[k]} characters, expected {n}" for k, n in EXPECTED.items() if counts[k] != n]
        if bad:
            sys.exit("gen_fonts: " + "; ".join(bad))

        shutil.copyfile(os.path.join(geist, "LICENSE.txt"), os.path.join(out, "LICENSE-geist-mono.txt"))
        shutil.copyfile(os.path.join(silk, "LICENSE"), os.path.join(out, "LICENSE-silkscreen.txt"))
        shutil.copyfile("/usr/share/doc/fonts-dejavu-core/copyright", os.path.join(out, "LICENSE-dejavu.txt"))
        with open(os.path.join(out, "LICENSE-jetbrains-mono.txt"), "w") as f:
            # Debian's copyright file predates the font's move to the OFL; the
            # font names its licence itself (name records 0, 13 and 14), and
            # the licence's text is the one Geist carries after its own
            # copyright line.
            name = TTFont(JETBRAINS)["name"]
            for nid in (0, 13, 14):
                f.write((name.getDebugName(nid) or "").strip() + "\n\n")
            with open(os.path.join(geist, "LICENSE.txt")) as g:
                body = g.read()
            f.write(body[body.index("This Font Software is licensed"):])

    for k in sorted(counts):
        size = os.path.getsize(os.path.join(out, k + ".ttf"))
        print(f"{k:26} {counts[k]:5} characters {size:7} bytes")


if __name__ == "__main__":
    main()
