// planar_intersects.cpp: whether two shapes meet, without an arrangement.
// Noding every crossing and labelling faces is the price of a full matrix;
// intersects needs one shared point, and most meeting pairs show one early.
#include <algorithm>
#include <cmath>
#include <vector>

#include "spatial/planar.h"

namespace qdb {

namespace {

struct BoxedSegment {
  double x0, x1, y0, y1;
  Coord a, b;
};

std::vector<BoxedSegment> boxed(const std::vector<Segment>& segments) {
  std::vector<BoxedSegment> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) {
    out.push_back({std::min(s.start.x, s.end.x), std::max(s.start.x, s.end.x), std::min(s.start.y, s.end.y),
                   std::max(s.start.y, s.end.y), s.start, s.end});
  }
  std::sort(out.begin(), out.end(), [](const BoxedSegment& l, const BoxedSegment& r) { return l.x0 < r.x0; });
  return out;
}

bool in_box(const Coord& p, const BoxedSegment& s) { return p.x >= s.x0 && p.x <= s.x1 && p.y >= s.y0 && p.y <= s.y1; }

int sign(double v) { return (v > 0) - (v < 0); }

// Closed segments share a point: a proper crossing, or an end on the other
// segment. Only orientation signs, so no crossing point is computed.
bool segments_meet(const BoxedSegment& s, const BoxedSegment& t) {
  const int o1 = sign(orient2d(s.a, s.b, t.a));
  const int o2 = sign(orient2d(s.a, s.b, t.b));
  const int o3 = sign(orient2d(t.a, t.b, s.a));
  const int o4 = sign(orient2d(t.a, t.b, s.b));
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && in_box(t.a, s)) || (o2 == 0 && in_box(t.b, s)) || (o3 == 0 && in_box(s.a, t)) ||
         (o4 == 0 && in_box(s.b, t));
}

// A sweep over x: each segment is tested against the other shape's segments
// whose x extent is still open when it starts.
bool boundaries_meet(std::vector<BoxedSegment> first, std::vector<BoxedSegment> second) {
  std::vector<const BoxedSegment*> open_first, open_second;
  std::size_t i = 0, j = 0;
  while (i < first.size() || j < second.size()) {
    const bool from_first = j == second.size() || (i < first.size() && first[i].x0 <= second[j].x0);
    const BoxedSegment& s = from_first ? first[i++] : second[j++];
    auto& others = from_first ? open_second : open_first;
    for (std::size_t k = 0; k < others.size();) {
      const BoxedSegment& t = *others[k];
      if (t.x1 < s.x0) {
        others[k] = others.back();
        others.pop_back();
        continue;
      }
      if (t.y0 <= s.y1 && s.y0 <= t.y1 && segments_meet(s, t)) return true;
      ++k;
    }
    (from_first ? open_first : open_second).push_back(&s);
  }
  return false;
}

// One vertex of every component of `inner` inside or on an area of `outer`.
// Called once no boundaries meet, when a component lies wholly on one side
// of every ring of the other shape.
bool component_inside(const ShapeParts& inner, const ShapeParts& outer) {
  if (outer.polygons.empty()) return false;
  for (const auto& polygon : inner.polygons) {
    if (!polygon.empty() && !polygon[0].empty() && locate_in_polygons(outer.polygons, polygon[0][0]) != kExterior)
      return true;
  }
  for (const auto& line : inner.lines) {
    if (!line.empty() && locate_in_polygons(outer.polygons, line[0]) != kExterior) return true;
  }
  return false;
}

bool point_meets(const ShapeParts& points, const ShapeParts& other) {
  for (const Coord& p : points.points) {
    if (locate_in_parts(other, p, false, false) != kExterior) return true;
  }
  return false;
}

}  // namespace

Result<bool> planar_intersects(const Shape& first, const Shape& second) {
  const ShapeParts a = collect_parts(first);
  const ShapeParts b = collect_parts(second);
  const std::vector<Segment> sa = shape_segments(a, 1);
  const std::vector<Segment> sb = shape_segments(b, 2);
  QDB_TRY(check_planar_counts(sa.size() + sb.size(), 0));
  QDB_TRY(check_planar_counts(sa.size() + sb.size(), a.points.size() + b.points.size()));
  if (point_meets(a, b) || point_meets(b, a)) return true;
  if (boundaries_meet(boxed(sa), boxed(sb))) return true;
  return component_inside(a, b) || component_inside(b, a);
}

}  // namespace qdb
