// planar_arrangement.cpp: noding two shapes into nodes, labelled edges and
// face probes; point location against a shape's parts; the intersection
// matrix read from an arrangement.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "spatial/planar.h"

namespace qdb {

namespace {

constexpr std::uint64_t kMaxWork = 8500000;
constexpr std::size_t kMaxSplitEntries = 200000;
constexpr std::size_t kMaxNodes = 100000;
constexpr std::size_t kMaxEdges = 100000;

void collect(const Shape& shape, ShapeParts& parts) {
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (shape.point) parts.points.push_back(*shape.point);
      return;
    case Shape::Kind::LineString:
      if (!shape.line.empty()) parts.lines.push_back(shape.line);
      return;
    case Shape::Kind::Polygon:
      if (!shape.rings.empty()) parts.polygons.push_back(shape.rings);
      return;
    case Shape::Kind::Collection:
      for (const auto& m : shape.members) collect(m, parts);
      return;
  }
}

void add_segments(const std::vector<Coord>& cs, std::uint8_t source, bool ring, std::vector<Segment>& out) {
  for (std::size_t i = 1; i < cs.size(); ++i) {
    if (cs[i - 1].x == cs[i].x && cs[i - 1].y == cs[i].y) continue;
    out.push_back(Segment{cs[i - 1], cs[i], source, ring});
  }
}

bool in_box(const Coord& p, const Coord& a, const Coord& b) {
  return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
         p.y <= std::max(a.y, b.y);
}

bool on_segment(const Coord& p, const Coord& a, const Coord& b) { return in_box(p, a, b) && orient2d(a, b, p) == 0; }

// -0 and +0 are one key; no other distinct values merge.
std::uint64_t key_bits(double v) { return std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v); }

struct NodeKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
    return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
  }
};

EngineError limit(const char* message) { return spatial_error(SpatialErrorKind::LimitExceeded, message); }
EngineError numeric(const char* message) { return spatial_error(SpatialErrorKind::NumericalFailure, message); }

enum class RingPlace { Outside, Inside, On };

RingPlace ring_place(const std::vector<Coord>& ring, const Coord& p) {
  bool odd = false;
  for (std::size_t i = 1; i < ring.size(); ++i) {
    const Coord& a = ring[i - 1];
    const Coord& b = ring[i];
    const bool boxed = in_box(p, a, b);
    const double o = (boxed || (p.y < a.y) != (p.y < b.y)) ? orient2d(a, b, p) : 1.0;
    if (boxed && o == 0) return RingPlace::On;
    if ((p.y < a.y) != (p.y < b.y) && ((a.y < b.y && o > 0) || (a.y > b.y && o < 0))) odd = !odd;
  }
  return odd ? RingPlace::Inside : RingPlace::Outside;
}

}  // namespace

ShapeParts collect_parts(const Shape& shape) {
  ShapeParts parts;
  collect(shape, parts);
  return parts;
}

std::vector<Segment> shape_segments(const ShapeParts& parts, std::uint8_t source) {
  std::vector<Segment> out;
  for (const auto& polygon : parts.polygons)
    for (const auto& ring : polygon) add_segments(ring, source, true, out);
  for (const auto& line : parts.lines) add_segments(line, source, false, out);
  return out;
}

Result<void> check_planar_counts(std::size_t segments, std::size_t points) {
  if (segments > kMaxPlanarSegments)
    return Unexpected(limit("planar kernel supports at most 4096 segments per operation"));
  if (segments + points > kMaxPlanarSegments) return Unexpected(limit("planar point/segment count"));
  return {};
}

Result<Arrangement> planar_arrangement(const Shape& first, const Shape& second) {
  Arrangement arr;
  arr.parts_a = collect_parts(first);
  arr.parts_b = collect_parts(second);
  std::vector<Segment> segs = shape_segments(arr.parts_a, 1);
  {
    std::vector<Segment> more = shape_segments(arr.parts_b, 2);
    QDB_TRY(check_planar_counts(segs.size() + more.size(), 0));
    segs.insert(segs.end(), more.begin(), more.end());
  }
  std::vector<Coord> points = arr.parts_a.points;
  points.insert(points.end(), arr.parts_b.points.begin(), arr.parts_b.points.end());
  QDB_TRY(check_planar_counts(segs.size(), points.size()));

  std::vector<std::vector<Coord>> splits(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) splits[i] = {segs[i].start, segs[i].end};
  std::size_t entries = 2 * segs.size();
  std::uint64_t work = 0;
  const auto tick = [&work]() { return ++work > kMaxWork; };

  for (std::size_t v = 0; v < segs.size(); ++v) {
    const Segment& sv = segs[v];
    for (const Coord& w : points) {
      if (tick()) return Unexpected(limit("planar arrangement work budget"));
      if (on_segment(w, sv.start, sv.end)) {
        if (entries > kMaxSplitEntries - 1) return Unexpected(limit("noding memory budget"));
        splits[v].push_back(w);
        ++entries;
      }
    }
    for (std::size_t j = v + 1; j < segs.size(); ++j) {
      if (tick()) return Unexpected(limit("planar arrangement work budget"));
      const SegmentHits hits = segment_intersections(sv.start, sv.end, segs[j].start, segs[j].end);
      for (std::size_t h = 0; h < hits.count; ++h) {
        if (entries > kMaxSplitEntries - 2) return Unexpected(limit("noding memory budget"));
        const Coord& c = hits.at[h];
        if (!std::isfinite(c.x) || !std::isfinite(c.y))
          return Unexpected(numeric("segment intersection is not finite"));
        splits[v].push_back(c);
        splits[j].push_back(c);
        entries += 2;
      }
    }
  }

  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, NodeKeyHash> ids;
  bool too_many_nodes = false;
  const auto node_for = [&](const Coord& c) -> std::uint64_t {
    const auto key = std::make_pair(key_bits(c.x), key_bits(c.y));
    if (auto it = ids.find(key); it != ids.end()) return it->second;
    if (arr.nodes.size() >= kMaxNodes) {
      too_many_nodes = true;
      return 0;
    }
    const std::uint64_t id = arr.nodes.size();
    ids.emplace(key, id);
    arr.nodes.push_back(c);
    return id;
  };
  for (const Coord& w : points) {
    node_for(w);
    if (too_many_nodes) return Unexpected(limit("arrangement output node count"));
  }

  std::map<std::pair<std::uint64_t, std::uint64_t>, ArrangementEdge> edges;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto& list = splits[i];
    const Segment& s = segs[i];
    std::stable_sort(list.begin(), list.end(), [&s](const Coord& u, const Coord& v) {
      return segment_param_order(s.start, s.end, u, v) == std::strong_ordering::less;
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Coord& u, const Coord& v) { return u.x == v.x && u.y == v.y; }),
               list.end());
    for (std::size_t k = 1; k < list.size(); ++k) {
      const std::uint64_t na = node_for(list[k - 1]);
      const std::uint64_t nb = node_for(list[k]);
      if (too_many_nodes) return Unexpected(limit("arrangement output node count"));
      if (na == nb) continue;
      const auto key = std::make_pair(std::min(na, nb), std::max(na, nb));
      auto [it, fresh] = edges.try_emplace(key, ArrangementEdge{key.first, key.second, 0, 0});
      (s.from_ring ? it->second.ring_sources : it->second.line_sources) |= s.source;
    }
  }
  splits.clear();
  splits.shrink_to_fit();
  if (edges.size() > kMaxEdges) return Unexpected(limit("arrangement edge count"));
  arr.edges.reserve(edges.size());
  for (const auto& [key, e] : edges) arr.edges.push_back(e);

  arr.probes.reserve(arr.edges.size());
  for (std::size_t i = 0; i < arr.edges.size(); ++i) {
    const Coord& a = arr.nodes[arr.edges[i].a];
    const Coord& b = arr.nodes[arr.edges[i].b];
    const Coord mid{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, 0};
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len = std::hypot(dx, dy);
    if (len == 0 || !std::isfinite(len)) return Unexpected(numeric("unresolvable edge length"));
    double delta = len * 0.125;
    for (std::size_t e = 0; e < arr.edges.size(); ++e) {
      if (tick()) return Unexpected(limit("planar arrangement work budget"));
      if (e == i) continue;
      const double dist = point_segment_distance(mid, arr.nodes[arr.edges[e].a], arr.nodes[arr.edges[e].b]);
      if (dist == 0) return Unexpected(numeric("arrangement contains an unnoded crossing"));
      delta = std::min(delta, dist * 0.25);
    }
    const Coord left{mid.x - delta * (dy / len), mid.y + delta * (dx / len), 0};
    const Coord right{mid.x + delta * (dy / len), mid.y - delta * (dx / len), 0};
    if ((left.x == mid.x && left.y == mid.y) || (right.x == mid.x && right.y == mid.y) ||
        orient2d(a, b, left) <= 0 || orient2d(a, b, right) >= 0)
      return Unexpected(numeric("insufficient precision to distinguish adjacent faces"));
    arr.probes.push_back(EdgeProbes{left, right});
  }
  return arr;
}

std::vector<NodeMask> node_masks(const Arrangement& arrangement) {
  std::vector<NodeMask> masks(arrangement.nodes.size());
  for (const auto& e : arrangement.edges) {
    masks[e.a].lines |= e.line_sources;
    masks[e.b].lines |= e.line_sources;
    masks[e.a].rings |= e.ring_sources;
    masks[e.b].rings |= e.ring_sources;
  }
  return masks;
}

int locate_in_polygons(const std::vector<std::vector<std::vector<Coord>>>& polygons, const Coord& p) {
  bool contact = false;
  for (const auto& polygon : polygons) {
    if (polygon.empty()) continue;
    const RingPlace shell = ring_place(polygon[0], p);
    if (shell == RingPlace::Outside) continue;
    bool in_hole = false, on_hole = false;
    for (std::size_t h = 1; h < polygon.size() && !in_hole; ++h) {
      const RingPlace place = ring_place(polygon[h], p);
      if (place == RingPlace::Inside) in_hole = true;
      if (place == RingPlace::On) on_hole = true;
    }
    if (in_hole) continue;
    if (shell == RingPlace::On || on_hole) {
      contact = true;
      continue;
    }
    return kInterior;
  }
  return contact ? kBoundary : kExterior;
}

int locate_in_parts(const ShapeParts& parts, const Coord& p, bool on_line, bool on_ring) {
  // A point the caller knows to lie on a ring is on the boundary, whatever
  // the parity says: a rounded crossing point sits just off the ring.
  if (on_ring) return kBoundary;
  const int t = locate_in_polygons(parts.polygons, p);
  if (t == kInterior) return kInterior;
  if (t == kBoundary) return kBoundary;
  bool lined = on_line;
  for (std::size_t l = 0; l < parts.lines.size() && !lined; ++l) {
    const auto& line = parts.lines[l];
    for (std::size_t i = 1; i < line.size() && !lined; ++i) lined = on_segment(p, line[i - 1], line[i]);
  }
  if (lined) {
    std::size_t ends = 0;
    for (const auto& line : parts.lines) {
      if (line.empty()) continue;
      ends += line.front().x == p.x && line.front().y == p.y;
      ends += line.back().x == p.x && line.back().y == p.y;
    }
    return ends % 2 == 1 ? kBoundary : kInterior;
  }
  for (const Coord& q : parts.points)
    if (q.x == p.x && q.y == p.y) return kInterior;
  return kExterior;
}

IntersectionMatrix intersection_matrix(const Arrangement& arrangement) {
  IntersectionMatrix m;
  const auto raise = [&m](int row, int col, std::int8_t dim) {
    std::int8_t& c = m.cell[row * 3 + col];
    c = std::max(c, dim);
  };
  const std::vector<NodeMask> masks = node_masks(arrangement);
  for (std::size_t n = 0; n < arrangement.nodes.size(); ++n) {
    const Coord& p = arrangement.nodes[n];
    const int la = locate_in_parts(arrangement.parts_a, p, masks[n].lines & 1, masks[n].rings & 1);
    const int lb = locate_in_parts(arrangement.parts_b, p, masks[n].lines & 2, masks[n].rings & 2);
    raise(la, lb, 0);
  }
  for (std::size_t i = 0; i < arrangement.edges.size(); ++i) {
    const ArrangementEdge& e = arrangement.edges[i];
    const Coord& a = arrangement.nodes[e.a];
    const Coord& b = arrangement.nodes[e.b];
    const Coord mid{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, 0};
    const EdgeProbes& pr = arrangement.probes[i];
    const bool la = locate_in_polygons(arrangement.parts_a.polygons, pr.left) == kInterior;
    const bool ra = locate_in_polygons(arrangement.parts_a.polygons, pr.right) == kInterior;
    const bool lb = locate_in_polygons(arrangement.parts_b.polygons, pr.left) == kInterior;
    const bool rb = locate_in_polygons(arrangement.parts_b.polygons, pr.right) == kInterior;
    const int ua = la && ra ? kInterior : locate_in_parts(arrangement.parts_a, mid, e.line_sources & 1, e.ring_sources & 1);
    const int ub = lb && rb ? kInterior : locate_in_parts(arrangement.parts_b, mid, e.line_sources & 2, e.ring_sources & 2);
    raise(ua, ub, 1);
    raise(la ? kInterior : kExterior, lb ? kInterior : kExterior, 2);
    raise(ra ? kInterior : kExterior, rb ? kInterior : kExterior, 2);
  }
  return m;
}

std::string matrix_text(const IntersectionMatrix& matrix) {
  std::string out(9, 'F');
  for (int i = 0; i < 9; ++i)
    if (matrix.cell[i] >= 0) out[i] = static_cast<char>('0' + matrix.cell[i]);
  return out;
}

double ring_area(const std::vector<Coord>& ring) {
  if (ring.size() < 3) return 0;
  const Coord& p0 = ring[0];
  double sum = 0, comp = 0;
  for (std::size_t i = 1; i + 1 < ring.size(); ++i) {
    const double term =
        std::fma(ring[i].x - p0.x, ring[i + 1].y - p0.y, -((ring[i + 1].x - p0.x) * (ring[i].y - p0.y)));
    const double y = term - comp;
    const double t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
  return sum * 0.5;
}

}  // namespace qdb
