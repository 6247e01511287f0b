"""Reads lines of "WKT<TAB>GeoJSON" and prints, for each, its number and 1
when shapely reads the GeoJSON text as the geometry of the WKT (same type,
emptiness, z, point set and coordinates), else 0 and what differed."""
import json
import sys

from shapely import wkt
from shapely.geometry import shape


def coords(g):
    if g.is_empty:
        return []
    kind = g.geom_type
    if kind in ("Point", "LineString", "LinearRing"):
        return [tuple(c) for c in g.coords]
    if kind == "Polygon":
        out = coords(g.exterior)
        for ring in g.interiors:
            out += coords(ring)
        return out
    out = []
    for m in g.geoms:
        out += coords(m)
    return out


def same_points(a, b):
    # GEOS compares no collections of mixed members: compare them in order.
    if a.geom_type == "GeometryCollection":
        return len(a.geoms) == len(b.geoms) and all(same_points(x, y) for x, y in zip(a.geoms, b.geoms))
    return a.is_empty and b.is_empty or a.equals(b)


def main(path):
    with open(path) as f:
        for i, line in enumerate(f):
            text, geojson = line.rstrip("\n").split("\t")
            try:
                a = wkt.loads(text)
                b = shape(json.loads(geojson))
            except Exception as e:  # a reader refused: report, never crash
                print(i, 0, "unread:", e)
                continue
            why = ""
            if a.geom_type != b.geom_type:
                why = "type %s vs %s" % (a.geom_type, b.geom_type)
            elif a.is_empty != b.is_empty or a.has_z != b.has_z:
                why = "emptiness or z"
            elif sorted(coords(a)) != sorted(coords(b)):
                why = "coordinates"
            elif not same_points(a, b):
                why = "point sets"
            print(i, 0 if why else 1, why)


if __name__ == "__main__":
    main(sys.argv[1])
