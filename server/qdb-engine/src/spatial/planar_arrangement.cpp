// planar_arrangement.cpp: noding two shapes into nodes, labelled edges and
// face probes; point location against a shape's parts; the intersection
// matrix read from an arrangement.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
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

// Beyond this many overlapping pairs the lists would outgrow the split lists
// many times over, and the pairs are tested without them.
constexpr std::size_t kMaxListedPairs = 1000000;

// For each segment, the later segments (higher index) whose bounding boxes
// meet its own, ascending: a sweep over the segments by least x. None past
// kMaxListedPairs.
std::optional<std::vector<std::vector<std::uint32_t>>> overlapping_later_segments(const std::vector<Segment>& segs) {
  struct Extent {
    double x0, x1, y0, y1;
    std::uint32_t index;
  };
  std::vector<Extent> order(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    order[i] = {std::min(s.start.x, s.end.x), std::max(s.start.x, s.end.x), std::min(s.start.y, s.end.y),
                std::max(s.start.y, s.end.y), static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [](const Extent& a, const Extent& b) { return a.x0 < b.x0; });
  std::vector<std::vector<std::uint32_t>> later(segs.size());
  std::size_t listed = 0;
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    const Extent& p = order[oi];
    for (std::size_t oj = oi + 1; oj < order.size() && order[oj].x0 <= p.x1; ++oj) {
      const Extent& q = order[oj];
      if (q.y0 > p.y1 || q.y1 < p.y0) continue;
      if (++listed > kMaxListedPairs) return std::nullopt;
      later[std::min(p.index, q.index)].push_back(std::max(p.index, q.index));
    }
  }
  for (auto& list : later) std::sort(list.begin(), list.end());
  return later;
}

// The edges of an arrangement whose bounding boxes meet a query box, by a
// walk over the edges sorted by least x that starts as far left as the
// widest edge reaches.
class EdgeFinder {
 public:
  explicit EdgeFinder(const Arrangement& arr) {
    boxes_.reserve(arr.edges.size());
    for (std::size_t i = 0; i < arr.edges.size(); ++i) {
      const Coord& a = arr.nodes[arr.edges[i].a];
      const Coord& b = arr.nodes[arr.edges[i].b];
      const Box box{std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y),
                    static_cast<std::uint32_t>(i)};
      widest_ = std::max(widest_, box.x1 - box.x0);
      boxes_.push_back(box);
    }
    std::sort(boxes_.begin(), boxes_.end(), [](const Box& p, const Box& q) { return p.x0 < q.x0; });
  }
  // Into out, in no particular order.
  void find(double x0, double y0, double x1, double y1, std::vector<std::uint32_t>& out) const {
    out.clear();
    const double from = x0 - widest_ - (std::fabs(x0) + widest_) * 1e-9;
    auto it = std::lower_bound(boxes_.begin(), boxes_.end(), from, [](const Box& b, double x) { return b.x0 < x; });
    if (!(from > -std::numeric_limits<double>::infinity())) it = boxes_.begin();
    for (; it != boxes_.end() && it->x0 <= x1; ++it) {
      if (it->x1 >= x0 && it->y1 >= y0 && it->y0 <= y1) out.push_back(it->index);
    }
  }

 private:
  struct Box {
    double x0, x1, y0, y1;
    std::uint32_t index;
  };
  std::vector<Box> boxes_;
  double widest_ = 0;
};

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
  // Every segment-point and segment-segment pair counts one unit of work, as
  // if each were examined. With at most 4096 segments and points together
  // noding stays under the budget (at most (4096^2 - points^2) / 2 units);
  // the probes below may pass it.
  const std::uint64_t n_segs = segs.size();
  std::uint64_t work = n_segs * points.size() + n_segs * (n_segs - (n_segs > 0 ? 1 : 0)) / 2;

  // Pairs whose boxes are apart give no points, so only the pairs an x sweep
  // finds with overlapping boxes are tested, in the order of the full loop:
  // V ascending, its points, then each later J ascending. The split lists
  // grow in the same order, so every later step sees the same lists.
  const auto later = overlapping_later_segments(segs);
  std::vector<std::uint32_t> all_later;
  for (std::size_t v = 0; v < segs.size(); ++v) {
    const Segment& sv = segs[v];
    for (const Coord& w : points) {
      if (on_segment(w, sv.start, sv.end)) {
        if (entries > kMaxSplitEntries - 1) return Unexpected(limit("noding memory budget"));
        splits[v].push_back(w);
        ++entries;
      }
    }
    if (!later) {
      all_later.clear();
      for (std::size_t j = v + 1; j < segs.size(); ++j) all_later.push_back(static_cast<std::uint32_t>(j));
    }
    for (const std::uint32_t j : later ? (*later)[v] : all_later) {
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
  const EdgeFinder near_edges(arr);
  std::vector<std::uint32_t> found;
  const std::uint64_t edge_count = arr.edges.size();
  for (std::size_t i = 0; i < arr.edges.size(); ++i) {
    const Coord& a = arr.nodes[arr.edges[i].a];
    const Coord& b = arr.nodes[arr.edges[i].b];
    const Coord mid{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, 0};
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len = std::hypot(dx, dy);
    if (len == 0 || !std::isfinite(len)) return Unexpected(numeric("unresolvable edge length"));
    // Each edge counts one unit per edge, itself included; the unit that
    // passes the budget ends the call there, so an unnoded crossing at an
    // earlier edge is still the error.
    const std::uint64_t budget_at = work >= kMaxWork ? 0 : kMaxWork - work;
    const bool over = budget_at < edge_count;
    work += edge_count;
    // Only edges nearer than len / 2 can lower delta below len / 8 (an edge
    // through mid is at distance 0); the window of a whole len each way, with
    // slack for rounding, holds them all.
    const double reach = len + (std::fabs(mid.x) + std::fabs(mid.y) + len) * 1e-9;
    near_edges.find(mid.x - reach, mid.y - reach, mid.x + reach, mid.y + reach, found);
    double delta = len * 0.125;
    std::uint64_t first_zero = edge_count;
    for (const std::uint32_t e : found) {
      if (e == i) continue;
      const double dist = point_segment_distance(mid, arr.nodes[arr.edges[e].a], arr.nodes[arr.edges[e].b]);
      if (dist == 0) {
        first_zero = std::min<std::uint64_t>(first_zero, e);
        continue;
      }
      delta = std::min(delta, dist * 0.25);
    }
    if (over && budget_at <= first_zero) return Unexpected(limit("planar arrangement work budget"));
    if (first_zero != edge_count) return Unexpected(numeric("arrangement contains an unnoded crossing"));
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

PolygonsLocator::PolygonsLocator(const std::vector<std::vector<std::vector<Coord>>>& polygons) {
  polygons_.reserve(polygons.size());
  for (const auto& polygon : polygons) {
    std::vector<RingLocator>& rings = polygons_.emplace_back();
    rings.reserve(polygon.size());
    for (const auto& ring : polygon) rings.emplace_back(ring);
  }
}

int PolygonsLocator::locate(const Coord& p) const {
  bool contact = false;
  for (const auto& polygon : polygons_) {
    if (polygon.empty()) continue;
    const int shell = polygon[0].locate(p);
    if (shell == kExterior) continue;
    bool in_hole = false, on_hole = false;
    for (std::size_t h = 1; h < polygon.size() && !in_hole; ++h) {
      const int place = polygon[h].locate(p);
      if (place == kInterior) in_hole = true;
      if (place == kBoundary) on_hole = true;
    }
    if (in_hole) continue;
    if (shell == kBoundary || on_hole) {
      contact = true;
      continue;
    }
    return kInterior;
  }
  return contact ? kBoundary : kExterior;
}

namespace {

// locate_in_parts after the polygons' answer t.
int locate_beyond_polygons(const ShapeParts& parts, const Coord& p, bool on_line, bool on_ring, int t) {
  // A point the caller knows to lie on a ring is on the boundary, whatever
  // the parity says: a rounded crossing point sits just off the ring.
  if (on_ring) return kBoundary;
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

}  // namespace

int locate_in_parts(const ShapeParts& parts, const Coord& p, bool on_line, bool on_ring) {
  if (on_ring) return kBoundary;
  return locate_beyond_polygons(parts, p, on_line, on_ring, locate_in_polygons(parts.polygons, p));
}

int locate_in_parts(const ShapeParts& parts, const PolygonsLocator& polygons, const Coord& p, bool on_line,
                    bool on_ring) {
  if (on_ring) return kBoundary;
  return locate_beyond_polygons(parts, p, on_line, on_ring, polygons.locate(p));
}

IntersectionMatrix intersection_matrix(const Arrangement& arrangement) {
  IntersectionMatrix m;
  const auto raise = [&m](int row, int col, std::int8_t dim) {
    std::int8_t& c = m.cell[row * 3 + col];
    c = std::max(c, dim);
  };
  const std::vector<NodeMask> masks = node_masks(arrangement);
  const PolygonsLocator in_a(arrangement.parts_a.polygons), in_b(arrangement.parts_b.polygons);
  for (std::size_t n = 0; n < arrangement.nodes.size(); ++n) {
    const Coord& p = arrangement.nodes[n];
    const int la = locate_in_parts(arrangement.parts_a, in_a, p, masks[n].lines & 1, masks[n].rings & 1);
    const int lb = locate_in_parts(arrangement.parts_b, in_b, p, masks[n].lines & 2, masks[n].rings & 2);
    raise(la, lb, 0);
  }
  for (std::size_t i = 0; i < arrangement.edges.size(); ++i) {
    const ArrangementEdge& e = arrangement.edges[i];
    const Coord& a = arrangement.nodes[e.a];
    const Coord& b = arrangement.nodes[e.b];
    const Coord mid{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, 0};
    const EdgeProbes& pr = arrangement.probes[i];
    const bool la = in_a.locate(pr.left) == kInterior;
    const bool ra = in_a.locate(pr.right) == kInterior;
    const bool lb = in_b.locate(pr.left) == kInterior;
    const bool rb = in_b.locate(pr.right) == kInterior;
    const int ua =
        la && ra ? kInterior : locate_in_parts(arrangement.parts_a, in_a, mid, e.line_sources & 1, e.ring_sources & 1);
    const int ub =
        lb && rb ? kInterior : locate_in_parts(arrangement.parts_b, in_b, mid, e.line_sources & 2, e.ring_sources & 2);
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
