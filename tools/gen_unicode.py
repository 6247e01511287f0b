#!/usr/bin/env python3
"""Writes server/qdb-engine/src/text/unicode_data.cpp from the Unicode
Character Database (Debian's unicode-data package, /usr/share/unicode).

The output is committed; run this again only to move to a new Unicode version,
and commit the result. Every table comes from one version: the generator
refuses files whose headers name different versions.

Tables:
  enumerated properties  sorted (start << 5 | value) words, one per run of
                         code points with the same value; every code point is
                         covered, so a lookup is one binary search
  binary properties      sorted, disjoint, inclusive [first, last] ranges
  case mappings          sorted (from, to) pairs of the single-character
                         mappings, only for code points that do not map to
                         themselves
  full mappings          sorted (from, to[3]) entries, zero-padded, for the
                         code points whose full mapping is not their
                         single-character one (one character becoming several)

To add a property, read it into a per-code-point list or a set of code points
and append an Enumerated or Binary entry in tables() (a Mapping for a
character-to-character map, a FullMapping for one that may give several
characters); unicode_data.h declares what the C++ side sees.

Usage: gen_unicode.py [--ucd DIR] [--out FILE]
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF

# The order of GeneralCategory in text/unicode.h; the generated file asserts it.
GENERAL_CATEGORIES = [
    "Lu", "Ll", "Lt", "Lm", "Lo",
    "Mn", "Mc", "Me",
    "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po",
    "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp",
    "Cc", "Cf", "Cs", "Co", "Cn",
]


class Enumerated:
    """A property with one small value per code point, kept as value runs."""

    def __init__(self, name, comment, values, value_names, enum_type):
        self.name = name
        self.comment = comment
        self.values = values  # list indexed by code point
        self.value_names = value_names
        self.enum_type = enum_type
        assert len(value_names) <= 32, "run words hold 5 value bits"


class Binary:
    """A property that a code point has or lacks, kept as ranges."""

    def __init__(self, name, comment, code_points):
        self.name = name
        self.comment = comment
        self.code_points = code_points  # set of ints


class Mapping:
    """A single-character mapping, kept as (from, to) pairs."""

    def __init__(self, name, comment, pairs):
        self.name = name
        self.comment = comment
        self.pairs = pairs  # dict from code point to code point


class FullMapping:
    """A mapping to up to three characters, kept as (from, to[3]) entries."""

    def __init__(self, name, comment, pairs):
        self.name = name
        self.comment = comment
        self.pairs = pairs  # dict from code point to a list of code points
        assert all(1 <= len(v) <= 3 for v in pairs.values()), "entries hold three characters"


def read_version(path):
    """The version in a file's first line, as "# PropList-15.0.0.txt"."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.match(r"#\s*\S+?-(\d+\.\d+\.\d+)\.txt", first)
    if not m:
        sys.exit(f"gen_unicode: no version in the first line of {path}")
    return m.group(1)


def read_general_category(ucd):
    """General_Category of every code point from UnicodeData.txt: First/Last
    pairs stand for whole ranges, and code points not listed are Cn."""
    values = [GENERAL_CATEGORIES.index("Cn")] * (MAX_CODE_POINT + 1)
    range_start = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cp = int(fields[0], 16)
            name = fields[1]
            gc = GENERAL_CATEGORIES.index(fields[2])
            if name.endswith(", First>"):
                range_start = cp
                continue
            if name.endswith(", Last>"):
                if range_start is None:
                    sys.exit(f"gen_unicode: {fields[0]} ends a range that never began")
                for c in range(range_start, cp + 1):
                    values[c] = gc
                range_start = None
                continue
            values[cp] = gc
    return values


def check_general_category(ucd, values):
    """UnicodeData.txt carries no version line: agreeing with the versioned
    DerivedGeneralCategory.txt at every code point shows it is the same one."""
    path = os.path.join(ucd, "extracted", "DerivedGeneralCategory.txt")
    seen = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cp_field, name = [s.strip() for s in line.split(";")[:2]]
            lo, _, hi = cp_field.partition("..")
            lo = int(lo, 16)
            hi = int(hi, 16) if hi else lo
            gc = GENERAL_CATEGORIES.index(name)
            for c in range(lo, hi + 1):
                if values[c] != gc:
                    sys.exit(f"gen_unicode: UnicodeData.txt and {path} disagree at U+{c:04X}")
            seen += hi - lo + 1
    if seen != MAX_CODE_POINT + 1:
        sys.exit(f"gen_unicode: {path} covers {seen} code points, not all")


def read_binary(path, prop):
    """The code points of one binary property in a PropList-style file."""
    cps = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cp_field, name = [s.strip() for s in line.split(";")[:2]]
            if name != prop:
                continue
            if ".." in cp_field:
                lo, hi = (int(x, 16) for x in cp_field.split(".."))
            else:
                lo = hi = int(cp_field, 16)
            cps.update(range(lo, hi + 1))
    if not cps:
        sys.exit(f"gen_unicode: {path} has no {prop}")
    return cps


def read_case_mappings(ucd):
    """The simple lowercase and uppercase mappings of UnicodeData.txt, except
    that a character whose full mapping (an unconditional entry of
    SpecialCasing.txt) has more than one character maps to itself: matching
    compares one character with one, and a partial answer would be wrong.

    Also the full lowercase and uppercase mappings where they differ from
    those simple ones: the unconditional entries of SpecialCasing.txt over the
    simple mappings. The one conditional mapping the engine applies, Final_Sigma, is
    code (it needs the context), not a table."""
    lower, upper = {}, {}
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
            if fields[12]:
                upper[cp] = int(fields[12], 16)
    full_lower = {c: [m] for c, m in lower.items()}
    full_upper = {c: [m] for c, m in upper.items()}
    with open(os.path.join(ucd, "SpecialCasing.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [s.strip() for s in line.split(";")]
            # code; lower; title; upper; [conditions;] -- a condition list
            # makes the entry conditional (language or context), not ours.
            if len(fields) > 5 and fields[4]:
                continue
            cp = int(fields[0], 16)
            full_lower[cp] = [int(x, 16) for x in fields[1].split()]
            full_upper[cp] = [int(x, 16) for x in fields[3].split()]
            if len(fields[1].split()) > 1:
                lower.pop(cp, None)
            if len(fields[3].split()) > 1:
                upper.pop(cp, None)
    lower = {c: m for c, m in lower.items() if c != m}
    upper = {c: m for c, m in upper.items() if c != m}
    special_lower = {c: m for c, m in full_lower.items() if m != [lower.get(c, c)]}
    special_upper = {c: m for c, m in full_upper.items() if m != [upper.get(c, c)]}
    return lower, upper, special_lower, special_upper


def runs(values):
    """(start, value) for each maximal run of equal values."""
    out = []
    prev = None
    for cp, v in enumerate(values):
        if v != prev:
            out.append((cp, v))
            prev = v
    return out


def ranges(code_points):
    """Inclusive (first, last) ranges covering a set, in order."""
    out = []
    for cp in sorted(code_points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def wrap(items, indent="    ", width=100):
    """Comma-separated items filled into lines."""
    lines = []
    line = indent
    for item in items:
        cell = item + ","
        if len(line) + len(cell) + 1 > width and line.strip():
            lines.append(line.rstrip())
            line = indent
        line += cell + " "
    if line.strip():
        lines.append(line.rstrip())
    return "\n".join(lines)


def tables(ucd):
    gc = read_general_category(ucd)
    check_general_category(ucd, gc)
    core = os.path.join(ucd, "DerivedCoreProperties.txt")
    lower, upper, special_lower, special_upper = read_case_mappings(ucd)
    alphabetic = read_binary(core, "Alphabetic")
    numbers = {GENERAL_CATEGORIES.index(n) for n in ("Nd", "Nl", "No")}
    alphanumeric = alphabetic | {c for c, v in enumerate(gc) if v in numbers}
    return [
        Enumerated("general_category", "General_Category of every code point",
                   gc, GENERAL_CATEGORIES, "GeneralCategory"),
        Binary("grapheme_extend", "Grapheme_Extend",
               read_binary(os.path.join(ucd, "DerivedCoreProperties.txt"), "Grapheme_Extend")),
        Binary("white_space", "White_Space",
               read_binary(os.path.join(ucd, "PropList.txt"), "White_Space")),
        Binary("alphabetic", "Alphabetic", alphabetic),
        Binary("uppercase", "Uppercase", read_binary(core, "Uppercase")),
        Binary("lowercase", "Lowercase", read_binary(core, "Lowercase")),
        Mapping("lowercase_mapping", "Single-character lowercase mapping", lower),
        Mapping("uppercase_mapping", "Single-character uppercase mapping", upper),
        Binary("cased", "Cased", read_binary(core, "Cased")),
        Binary("case_ignorable", "Case_Ignorable", read_binary(core, "Case_Ignorable")),
        Binary("alphanumeric", "Alphabetic or a number (Nd, Nl, No)", alphanumeric),
        FullMapping("special_lowercase", "Full lowercase mapping where it is not the single-character one",
                    special_lower),
        FullMapping("special_uppercase", "Full uppercase mapping where it is not the single-character one",
                    special_upper),
    ]


def render(version, props):
    out = []
    out.append(f"// unicode_data.cpp: generated by tools/gen_unicode.py from Unicode {version}; do not edit.")
    out.append("#include \"text/unicode_data.h\"")
    out.append("")
    out.append("#include \"text/unicode.h\"")
    out.append("")
    out.append("namespace qdb::unicode_data {")
    out.append("")
    out.append(f"const std::string_view kVersion = \"{version}\";")
    for p in props:
        out.append("")
        if isinstance(p, Enumerated):
            rs = runs(p.values)
            out.append(f"// {p.comment}: {len(rs)} runs of (first code point << 5 | value).")
            for i, n in enumerate(p.value_names):
                out.append(f"static_assert(static_cast<int>({p.enum_type}::{n}) == {i});")
            out.append(f"static constexpr std::uint32_t k_{p.name}[] = {{")
            out.append(wrap(f"0x{(start << 5) | v:x}" for start, v in rs))
            out.append("};")
            out.append(f"const std::span<const std::uint32_t> {p.name}_runs{{k_{p.name}}};")
        elif isinstance(p, FullMapping):
            pairs = sorted(p.pairs.items())
            out.append(f"// {p.comment}: {len(pairs)} characters.")
            out.append(f"static constexpr FullCaseMapping k_{p.name}[] = {{")
            out.append(wrap("{0x%x, {%s}}" % (a, ", ".join(f"0x{c:x}" for c in b + [0] * (3 - len(b))))
                            for a, b in pairs))
            out.append("};")
            out.append(f"const std::span<const FullCaseMapping> {p.name}{{k_{p.name}}};")
        elif isinstance(p, Mapping):
            pairs = sorted(p.pairs.items())
            out.append(f"// {p.comment}: {len(pairs)} characters that change.")
            out.append(f"static constexpr CaseMapping k_{p.name}[] = {{")
            out.append(wrap(f"{{0x{a:x}, 0x{b:x}}}" for a, b in pairs))
            out.append("};")
            out.append(f"const std::span<const CaseMapping> {p.name}{{k_{p.name}}};")
        else:
            rs = ranges(p.code_points)
            out.append(f"// {p.comment}: {len(rs)} ranges.")
            out.append(f"static constexpr CodeRange k_{p.name}[] = {{")
            out.append(wrap(f"{{0x{a:x}, 0x{b:x}}}" for a, b in rs))
            out.append("};")
            out.append(f"const std::span<const CodeRange> {p.name}_ranges{{k_{p.name}}};")
    out.append("")
    out.append("}  // namespace qdb::unicode_data")
    return "\n".join(out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(
        here, "..", "server", "qdb-engine", "src", "text", "unicode_data.cpp"))
    args = ap.parse_args()

    versioned = ["PropList.txt", "DerivedCoreProperties.txt", "SpecialCasing.txt",
                 os.path.join("extracted", "DerivedGeneralCategory.txt")]
    versions = {f: read_version(os.path.join(args.ucd, f)) for f in versioned}
    if len(set(versions.values())) != 1:
        sys.exit(f"gen_unicode: the files disagree on the Unicode version: {versions}")
    version = next(iter(versions.values()))

    text = render(version, tables(args.ucd))
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
