#!/usr/bin/env python3
"""WKB cases for the display reader, written into the folder given as the only
argument: one file per case plus manifest.tsv, one tab-separated line each:

    name  key  domain  layout  srid  expected

key is "wkb" (the file holds the bytes), "wkbHex" (the file holds the text) or
"none" (no shape key at all). expected is "ok" or the reader's exact error
text. Deterministic: the same bytes on every run."""
import os
import struct
import sys

out = sys.argv[1]
lines = []

XY = ("geometry", "XY", 7203)
XYZ = ("geometry", "XYZ", 9157)
GEO = ("geography", "XY", 4326)


def head(code, big=False):
    return struct.pack(">BI" if big else "<BI", 0 if big else 1, code)


def u32(v, big=False):
    return struct.pack(">I" if big else "<I", v)


def pos(*ordinates, big=False):
    return struct.pack((">" if big else "<") + "d" * len(ordinates), *ordinates)


def point(x, y, big=False):
    return head(1, big) + pos(x, y, big=big)


def line(*points, big=False):
    return head(2, big) + u32(len(points), big) + b"".join(pos(*p, big=big) for p in points)


def ring(*points, big=False):
    return u32(len(points), big) + b"".join(pos(*p, big=big) for p in points)


def collection(code, members, big=False):
    return head(code, big) + u32(len(members), big) + b"".join(members)


def case(name, data, expected="ok", envelope=XY, key="wkb"):
    file = os.path.join(out, name + (".hex" if key == "wkbHex" else ".wkb"))
    with open(file, "wb") as f:
        f.write(data.encode("ascii") if isinstance(data, str) else data)
    domain, layout, srid = envelope
    lines.append("\t".join([name, key, domain, layout, str(srid), expected]))


def nested(depth):
    # A point inside `depth` GeometryCollections, so the point sits at `depth`.
    g = point(1, 2)
    for _ in range(depth):
        g = collection(7, [g])
    return g


nan = float("nan")
inf = float("inf")
square = ring((0, 0), (4, 0), (4, 4), (0, 0))
hole = ring((1, 1), (2, 1), (2, 2), (1, 1))

# Read alike by both readers.
case("point", point(1.5, -0.0))
case("point_big_endian", point(-7.25, 8e-300, big=True))
case("line", line((0, 0), (1e15, -3), (2, 2)))
case("polygon_with_hole_big_endian",
     head(3, True) + u32(2, True) + ring((0, 0), (4, 0), (4, 4), (0, 0), big=True)
     + ring((1, 1), (2, 1), (2, 2), (1, 1), big=True))
case("multi_point_mixed_orders", collection(4, [point(5, 6, big=True), point(-1, 0.5)]))
case("multi_line", collection(5, [line((0, 0), (1, 1)), line((2, 2), (3, 3))]))
case("multi_polygon", collection(6, [head(3) + u32(2) + square + hole, head(3) + u32(1) + square]))
case("collection_of_all", collection(7, [point(1, 1), line((0, 0), (1, 0)), head(3) + u32(1) + square,
                                         collection(4, [point(9, 9)])]))
case("nested_32", nested(32))
case("ewkb_srid", head(0x20000001) + u32(7203) + pos(3, 4))
case("iso_z_point", head(1001) + pos(1, 2, 3), envelope=XYZ)
case("ewkb_z_line", head(0x80000002) + u32(2) + pos(1, 2, 3) + pos(4, 5, 6), envelope=XYZ)
case("empty_point_all_nan", point(nan, nan))
case("empty_line", head(2) + u32(0))
case("empty_polygon", head(3) + u32(0))
case("collection_with_empties", collection(7, [head(2) + u32(0), point(1, 2), collection(4, [])]))
case("geography_at_180", point(180.0, -90.0), envelope=GEO)
case("geography_z_unranged", head(1001) + pos(10, 20, 1e9), envelope=("geography", "XYZ", 4979))
# Hex text: an optional lower-case 0x, digits in either case.
case("hex_lower", point(1, 2).hex(), key="wkbHex")
case("hex_upper", point(1, 2).hex().upper(), key="wkbHex")
case("hex_0x_prefix", "0x" + line((0, 0), (1, 1)).hex(), key="wkbHex")
case("hex_mixed_case", "0x" + "".join(c.upper() if i % 3 else c for i, c in enumerate(point(3, 4).hex())),
     key="wkbHex")

# Refused, one or more per error text.
case("truncated_empty", b"", "Truncated WKB")
case("truncated_header", b"\x01\x01\x00", "Truncated WKB")
case("truncated_point", head(1) + pos(1), "Truncated WKB")
case("truncated_ewkb_srid", head(0x20000001) + b"\x00\x00", "Truncated WKB")
case("truncated_member", collection(4, [point(1, 2)])[:-4], "Truncated WKB")
case("count_50000_in_10_bytes", head(2) + u32(50000) + bytes(10), "Truncated WKB")
case("count_ffffffff_in_10_bytes", head(2) + u32(0xFFFFFFFF) + bytes(10), "Geometry display limit reached")
case("hex_empty", "", "Truncated WKB", key="wkbHex")
case("byte_order_2", b"\x02" + u32(1) + pos(1, 2), "Invalid WKB byte order")
case("member_byte_order_2", collection(4, [b"\x02" + u32(1) + pos(1, 2)]), "Invalid WKB byte order")
case("type_8", head(8) + u32(0), "Unsupported WKB type or layout")
case("type_0", head(0), "Unsupported WKB type or layout")
case("iso_m_2001", head(2001) + pos(1, 2, 3), "Unsupported WKB type or layout")
case("ewkb_m_bit", head(0x40000001) + pos(1, 2, 3), "Unsupported WKB type or layout")
case("z_in_xy", head(1001) + pos(1, 2, 3), "Unsupported WKB type or layout")
case("xy_in_xyz", point(1, 2), "Unsupported WKB type or layout", envelope=XYZ)
case("multi_point_holding_line", collection(4, [line((0, 0), (1, 1))]), "Unsupported WKB type or layout")
case("ewkb_srid_mismatch", head(0x20000001) + u32(4326) + pos(3, 4), "WKB SRID mismatch")
case("ewkb_member_srid_mismatch", collection(7, [head(0x20000001) + u32(9157) + pos(3, 4)]), "WKB SRID mismatch")
case("nested_33", nested(33), "Geometry display limit reached")
case("count_over_limit", head(4) + u32(50001) + bytes(9 * 50001), "Geometry display limit reached")
# 10^6 empty rings in 25 polygons of 40000: each count is within its limit,
# and the rings still count toward the geometry headers.
rings = head(3) + u32(40000) + bytes(4 * 40000)
case("empty_rings_1e6", ("0x" + collection(6, [rings] * 25).hex()), "Geometry display limit reached", key="wkbHex")
case("coordinates_over_limit", collection(5, [line(*[(i, i)] * 30000) for i in range(2)]),
     "Coordinate display limit reached")
case("nan_x", point(nan, 2), "Invalid coordinate")
case("infinite_in_line", line((0, 0), (inf, 1)), "Invalid coordinate")
case("geography_past_180", point(180.0000001, 0), "Invalid geographic coordinates", envelope=GEO)
case("geography_past_90_in_ring", head(3) + u32(1) + ring((0, 0), (1, 90.5), (0, 0)),
     "Invalid geographic coordinates", envelope=GEO)
case("trailing_byte", point(1, 2) + b"\x00", "Trailing WKB bytes")
case("hex_odd", point(1, 2).hex()[:-1], "Invalid WKB hex", key="wkbHex")
case("hex_capital_0X", "0X" + point(1, 2).hex(), "Invalid WKB hex", key="wkbHex")
case("hex_not_a_digit", "g" + point(1, 2).hex()[1:], "Invalid WKB hex", key="wkbHex")
case("hex_inner_space", point(1, 2).hex()[:4] + " " + point(1, 2).hex()[5:], "Invalid WKB hex", key="wkbHex")
case("hex_over_digit_limit", "00" * (16 * 1024 * 1024 + 1), "Invalid WKB hex", key="wkbHex")
case("missing_shape", b"", "Missing WKB bytes", key="none")
case("envelope_domain_capital", point(1, 2), "Unsupported spatial envelope", envelope=("Geography", "XY", 4326))
case("envelope_xyz_with_2d_srid", point(1, 2), "Unsupported coordinate reference system",
     envelope=("geometry", "XYZ", 7203))

with open(os.path.join(out, "manifest.tsv"), "w") as f:
    f.write("\n".join(lines) + "\n")
