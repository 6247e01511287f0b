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

void add_segments(const std::vector<Coord>& cs, std::uint8_t source, bool ring, std::uint8_t inside_side,
                  std::vector<Segment>& out) {
  for (std::size_t i = 1; i < cs.size(); ++i) {
    if (cs[i - 1].x == cs[i].x && cs[i - 1].y == cs[i].y) continue;
    out.push_back(Segment{cs[i - 1], cs[i], source, ring, inside_side});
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

// A computed crossing within a few ulps of an end of one of its two segments
// is taken as that end: the two points would be distinct nodes joined by an
// edge too short to have sides, where the crossing point was only rounded
// past the end (as when a shape meets a piece of itself that ends at one of
// its own rounded crossings). The end is then off the other segment by a
// rounding, as any crossing point is.
Coord snap_to_end(const Coord& h, const Coord& p, const Coord& q, const Coord& r, const Coord& s) {
  constexpr double kUlps = 4 * std::numeric_limits<double>::epsilon();
  for (const Coord* w : {&p, &q, &r, &s}) {
    const double tx = kUlps * std::max({std::fabs(h.x), std::fabs(w->x), std::numeric_limits<double>::min()});
    const double ty = kUlps * std::max({std::fabs(h.y), std::fabs(w->y), std::numeric_limits<double>::min()});
    if (std::fabs(h.x - w->x) <= tx && std::fabs(h.y - w->y) <= ty) return *w;
  }
  return h;
}

// The points where two segments of the arrangement meet: contacts as they
// are, a crossing point snapped to a near end.
SegmentHits meeting_points(const Coord& p, const Coord& q, const Coord& r, const Coord& s) {
  SegmentHits hits = segment_intersections(p, q, r, s);
  const auto is_end = [&](const Coord& c) {
    for (const Coord* w : {&p, &q, &r, &s})
      if (w->x == c.x && w->y == c.y) return true;
    return false;
  };
  if (hits.count == 1 && !is_end(hits.at[0])) hits.at[0] = snap_to_end(hits.at[0], p, q, r, s);
  return hits;
}

// One edge while the arrangement is built; bent when an end is a rounded
// crossing point that lies off the line of a segment the edge came from.
// inside_left and inside_right hold the source bit of each shape whose ring
// runs along the edge with the shape's interior on that side of a->b.
struct Piece {
  ArrangementEdge edge;
  bool bent = false;
  std::uint8_t inside_left = 0, inside_right = 0;
};

// Adds to `piece` the sides of `from`, a piece or segment running forward
// along a->b of `piece` or, when not forward, against it.
void add_sides(Piece& piece, std::uint8_t left, std::uint8_t right, bool forward) {
  piece.inside_left |= forward ? left : right;
  piece.inside_right |= forward ? right : left;
}

using EdgeMap = std::map<std::pair<std::uint64_t, std::uint64_t>, Piece>;

// Sorts points along a->b and drops repeats (equal x and y).
void sort_along(const Coord& a, const Coord& b, std::vector<Coord>& list) {
  std::stable_sort(list.begin(), list.end(), [&](const Coord& u, const Coord& v) {
    return segment_param_order(a, b, u, v) == std::strong_ordering::less;
  });
  list.erase(std::unique(list.begin(), list.end(), [](const Coord& u, const Coord& v) { return u.x == v.x && u.y == v.y; }),
             list.end());
}

// Rounds of noding after the first, until no edge meets another away from
// their shared nodes. A crossing point is rounded, so the pieces that end at
// it bend off their segments and can cross edges their segments did not;
// only a bent piece can, since straight pieces were noded with the whole
// segments. Each round tests the bent pieces against every edge and splits
// both where they meet; a piece split at a point off its own line is bent
// in turn. Pieces that end at a shared node cannot cross again, so a round
// or two settles the common case. Edges that run within rounding of each
// other over a stretch (two near-copies of one line) keep crossing, each
// round more often, so the rounds stop once the edges have grown well past
// what they were; the budgets of the first noding still hold, and a piece
// left unnoded is found by the probes below.
constexpr int kMaxRenodeRounds = 8;

template <class NodeFor>
Result<void> renode(const std::vector<Coord>& nodes, EdgeMap& edges, NodeFor& node_for, bool& too_many_nodes,
                    std::uint64_t& work, std::size_t& entries) {
  const std::size_t growth_cap = 2 * edges.size() + 256;
  for (int round = 0; round < kMaxRenodeRounds && edges.size() <= growth_cap; ++round) {
    std::vector<const Piece*> pieces;
    pieces.reserve(edges.size());
    bool any_bent = false;
    for (const auto& [key, piece] : edges) {
      pieces.push_back(&piece);
      any_bent |= piece.bent;
    }
    if (!any_bent) return {};
    struct Box {
      double x0, x1, y0, y1;
      std::uint32_t index;
    };
    std::vector<Box> boxes;
    boxes.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Coord& a = nodes[pieces[i]->edge.a];
      const Coord& b = nodes[pieces[i]->edge.b];
      boxes.push_back({std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y),
                       static_cast<std::uint32_t>(i)});
    }
    std::sort(boxes.begin(), boxes.end(), [](const Box& p, const Box& q) { return p.x0 < q.x0; });
    std::vector<std::vector<Coord>> cuts(pieces.size());
    const auto cut = [&](std::size_t i, const Coord& h) -> Result<void> {
      const ArrangementEdge& e = pieces[i]->edge;
      for (const std::uint64_t n : {e.a, e.b})
        if (nodes[n].x == h.x && nodes[n].y == h.y) return {};
      if (entries > kMaxSplitEntries - 1) return Unexpected(limit("noding memory budget"));
      if (!std::isfinite(h.x) || !std::isfinite(h.y)) return Unexpected(numeric("segment intersection is not finite"));
      cuts[i].push_back(h);
      ++entries;
      return {};
    };
    bool split = false;
    for (std::size_t oi = 0; oi < boxes.size(); ++oi) {
      const Box& p = boxes[oi];
      for (std::size_t oj = oi + 1; oj < boxes.size() && boxes[oj].x0 <= p.x1; ++oj) {
        const Box& q = boxes[oj];
        if (q.y0 > p.y1 || q.y1 < p.y0) continue;
        const Piece& u = *pieces[p.index];
        const Piece& v = *pieces[q.index];
        if (!u.bent && !v.bent) continue;
        if (++work > kMaxWork) return Unexpected(limit("planar arrangement work budget"));
        const SegmentHits hits = meeting_points(nodes[u.edge.a], nodes[u.edge.b], nodes[v.edge.a], nodes[v.edge.b]);
        for (std::size_t h = 0; h < hits.count; ++h) {
          QDB_TRY(cut(p.index, hits.at[h]));
          QDB_TRY(cut(q.index, hits.at[h]));
        }
      }
    }
    EdgeMap next;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const ArrangementEdge& e = pieces[i]->edge;
      if (cuts[i].empty()) {
        Piece& kept = next.try_emplace(std::make_pair(e.a, e.b), Piece{e, false}).first->second;
        kept.edge.line_sources |= e.line_sources;
        kept.edge.ring_sources |= e.ring_sources;
        add_sides(kept, pieces[i]->inside_left, pieces[i]->inside_right, true);
        continue;
      }
      split = true;
      const Coord a = nodes[e.a], b = nodes[e.b];
      std::vector<Coord>& list = cuts[i];
      list.push_back(a);
      list.push_back(b);
      sort_along(a, b, list);
      for (std::size_t k = 1; k < list.size(); ++k) {
        const std::uint64_t na = node_for(list[k - 1]);
        const std::uint64_t nb = node_for(list[k]);
        if (too_many_nodes) return Unexpected(limit("arrangement output node count"));
        if (na == nb) continue;
        const auto key = std::make_pair(std::min(na, nb), std::max(na, nb));
        Piece& piece = next.try_emplace(key, Piece{ArrangementEdge{key.first, key.second, 0, 0}, false}).first->second;
        piece.edge.line_sources |= e.line_sources;
        piece.edge.ring_sources |= e.ring_sources;
        piece.bent |= orient2d(a, b, list[k - 1]) != 0 || orient2d(a, b, list[k]) != 0;
        add_sides(piece, pieces[i]->inside_left, pieces[i]->inside_right, na < nb);
      }
      if (next.size() > kMaxEdges) return Unexpected(limit("arrangement edge count"));
    }
    edges = std::move(next);
    if (!split) return {};
  }
  return {};
}

// Where the probes of an edge may stand, as parameters along it: its
// midpoint first, then points of its middle half.
constexpr double kProbeSpots[] = {0.5, 0.375, 0.625, 0.3125, 0.6875, 0.4375, 0.5625};

// Whether two edges share a point that is not a node of both.
bool edges_meet_apart(const ArrangementEdge& u, const ArrangementEdge& v, const std::vector<Coord>& nodes) {
  const SegmentHits hits = segment_intersections(nodes[u.a], nodes[u.b], nodes[v.a], nodes[v.b]);
  for (std::size_t h = 0; h < hits.count; ++h) {
    const Coord& p = hits.at[h];
    const auto is_node = [&](std::uint64_t n) { return nodes[n].x == p.x && nodes[n].y == p.y; };
    if (!((is_node(u.a) || is_node(u.b)) && (is_node(v.a) || is_node(v.b)))) return true;
  }
  return false;
}

// Labels the faces on the two sides of each edge with the shapes whose
// polygons hold them. Beside a ring of a shape, the side its interior is on
// holds it and the other does not. Elsewhere both sides lie where the edge
// lies: where its probes are, when they agree; else (a probe rounded across a
// ring the edge does not meet, or no probe at all) at an end of it that is off
// the shape's rings, or by the sector of the shape's interior that the edge
// leaves an end through. An edge that two pieces of one ring run along with
// the interior on opposite sides is a face collapsed by rounding, and cannot
// be labelled.
class FaceLabeller {
 public:
  FaceLabeller(const Arrangement& arr, std::vector<std::pair<std::uint8_t, std::uint8_t>> sides)
      : arr_(arr),
        sides_(std::move(sides)),
        masks_(node_masks(arr)),
        in_{PolygonsLocator(arr.parts_a.polygons), PolygonsLocator(arr.parts_b.polygons)} {}

  // With probed false the probes are not usable and only the rules without
  // them apply. False when a face cannot be labelled.
  bool label(std::size_t i, bool probed, EdgeProbes& probes) const {
    const ArrangementEdge& e = arr_.edges[i];
    const auto [inside_left, inside_right] = sides_[i];
    for (int s = 0; s < 2; ++s) {
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << s);
      bool left = false, right = false;
      if (e.ring_sources & bit) {
        const bool claimed_left = (inside_left & bit) != 0, claimed_right = (inside_right & bit) != 0;
        if ((s == 0 ? arr_.parts_a : arr_.parts_b).polygons_may_overlap) {
          // The side a ring's interior is on holds the shape; the other may
          // still lie in another of its polygons.
          if (claimed_left && claimed_right) {
            left = right = true;
          } else if (probed) {
            left = claimed_left || in_[s].locate(probes.left) == kInterior;
            right = claimed_right || in_[s].locate(probes.right) == kInterior;
          } else {
            return false;
          }
        } else if (claimed_left && claimed_right) {
          return false;
        } else if (claimed_left != claimed_right) {
          left = claimed_left;
          right = claimed_right;
        } else if (probed) {
          left = in_[s].locate(probes.left) == kInterior;
          right = in_[s].locate(probes.right) == kInterior;
        } else {
          return false;
        }
      } else if (!(s == 0 ? arr_.parts_a : arr_.parts_b).polygons.empty()) {
        const bool l = probed && in_[s].locate(probes.left) == kInterior;
        const bool r = probed && in_[s].locate(probes.right) == kInterior;
        if (probed && l == r) {
          left = right = l;
        } else if (const std::optional<bool> in = edge_inside(e, s)) {
          left = right = *in;
        } else if (probed) {
          left = right = in_[s].locate(probes.at) == kInterior;
        } else {
          return false;
        }
      }
      if (left) probes.left_inside |= bit;
      if (right) probes.right_inside |= bit;
    }
    return true;
  }

 private:
  std::optional<bool> edge_inside(const ArrangementEdge& e, int s) const {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << s);
    for (const std::uint64_t n : {e.a, e.b}) {
      if (masks_[n].rings & bit) continue;
      const int place = in_[s].locate(arr_.nodes[n]);
      if (place != kBoundary) return place == kInterior;
    }
    if (const auto in = leaves_into(e.a, e.b, bit)) return in;
    return leaves_into(e.b, e.a, bit);
  }

  // Whether the edge from node n towards node o enters the shape's interior,
  // when n lies on one piece of the shape's rings: two ring edges there, the
  // interior on the left of one (directed away from n) and on the right of
  // the other, between them counterclockwise. Exact signs on the nodes.
  std::optional<bool> leaves_into(std::uint64_t n, std::uint64_t o, std::uint8_t bit) const {
    if (ring_edges_.empty()) {
      // Built on first use: most arrangements never need it.
      ring_edges_.resize(arr_.nodes.size());
      for (std::size_t i = 0; i < arr_.edges.size(); ++i) {
        const ArrangementEdge& e = arr_.edges[i];
        if (e.ring_sources == 0) continue;
        ring_edges_[e.a].push_back(static_cast<std::uint32_t>(i));
        ring_edges_[e.b].push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::uint64_t from = 0, to = 0;
    int lefts = 0, rights = 0;
    for (const std::uint32_t k : ring_edges_[n]) {
      const ArrangementEdge& r = arr_.edges[k];
      if (!(r.ring_sources & bit)) continue;
      const bool out_is_ab = r.a == n;
      const std::uint8_t l = out_is_ab ? sides_[k].first : sides_[k].second;
      const std::uint8_t rt = out_is_ab ? sides_[k].second : sides_[k].first;
      const std::uint64_t far = out_is_ab ? r.b : r.a;
      if ((l & bit) && !(rt & bit)) {
        from = far;
        ++lefts;
      } else if ((rt & bit) && !(l & bit)) {
        to = far;
        ++rights;
      } else {
        return std::nullopt;
      }
    }
    if (lefts != 1 || rights != 1) return std::nullopt;
    const Coord& c = arr_.nodes[n];
    const Coord& f = arr_.nodes[from];
    const Coord& t = arr_.nodes[to];
    const Coord& d = arr_.nodes[o];
    const double turn = orient2d(c, f, t);
    const double past_from = orient2d(c, f, d), before_to = orient2d(c, t, d);
    if (past_from == 0 || before_to == 0) return std::nullopt;
    if (turn > 0) return past_from > 0 && before_to < 0;
    if (turn < 0) return past_from > 0 || before_to < 0;
    // The ring runs straight through n.
    if ((f.x - c.x) * (t.x - c.x) + (f.y - c.y) * (t.y - c.y) >= 0) return std::nullopt;
    return past_from > 0;
  }

  const Arrangement& arr_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> sides_;
  std::vector<NodeMask> masks_;
  PolygonsLocator in_[2];
  // The ring edges at each node.
  mutable std::vector<std::vector<std::uint32_t>> ring_edges_;
};

}  // namespace

ShapeParts collect_parts(const Shape& shape) {
  ShapeParts parts;
  collect(shape, parts);
  parts.polygons_may_overlap = parts.polygons.size() > 1 &&
                               !(shape.kind == Shape::Kind::Collection && shape.collection == kMultiPolygon);
  return parts;
}

std::vector<Segment> shape_segments(const ShapeParts& parts, std::uint8_t source) {
  std::vector<Segment> out;
  for (const auto& polygon : parts.polygons) {
    for (std::size_t r = 0; r < polygon.size(); ++r) {
      // A shell's interior is on its counterclockwise side, a hole's on the other.
      const int turn = ring_orientation(polygon[r]) * (r == 0 ? 1 : -1);
      add_segments(polygon[r], source, true, turn > 0 ? 1 : turn < 0 ? 2 : 0, out);
    }
  }
  for (const auto& line : parts.lines) add_segments(line, source, false, 0, out);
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
      const SegmentHits hits = meeting_points(sv.start, sv.end, segs[j].start, segs[j].end);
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

  EdgeMap edges;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto& list = splits[i];
    const Segment& s = segs[i];
    sort_along(s.start, s.end, list);
    for (std::size_t k = 1; k < list.size(); ++k) {
      const std::uint64_t na = node_for(list[k - 1]);
      const std::uint64_t nb = node_for(list[k]);
      if (too_many_nodes) return Unexpected(limit("arrangement output node count"));
      if (na == nb) continue;
      const auto key = std::make_pair(std::min(na, nb), std::max(na, nb));
      auto [it, fresh] = edges.try_emplace(key, Piece{ArrangementEdge{key.first, key.second, 0, 0}, false});
      (s.from_ring ? it->second.edge.ring_sources : it->second.edge.line_sources) |= s.source;
      add_sides(it->second, s.inside_side == 1 ? s.source : 0, s.inside_side == 2 ? s.source : 0, na < nb);
      // A piece that ends at a rounded crossing point off its segment's line
      // is not part of the segment, so it may meet pieces the segment missed.
      it->second.bent |= orient2d(s.start, s.end, list[k - 1]) != 0 || orient2d(s.start, s.end, list[k]) != 0;
    }
  }
  splits.clear();
  splits.shrink_to_fit();
  QDB_TRY(renode(arr.nodes, edges, node_for, too_many_nodes, work, entries));
  if (edges.size() > kMaxEdges) return Unexpected(limit("arrangement edge count"));
  arr.edges.reserve(edges.size());
  std::vector<std::pair<std::uint8_t, std::uint8_t>> edge_sides;
  edge_sides.reserve(edges.size());
  for (const auto& [key, piece] : edges) {
    arr.edges.push_back(piece.edge);
    edge_sides.emplace_back(piece.inside_left, piece.inside_right);
  }
  edges.clear();
  const FaceLabeller labels(arr, std::move(edge_sides));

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
    // Only edges nearer than len / 2 to a point of the middle half can lower
    // delta below len / 8 (an edge through it is at distance 0); the window
    // of a whole len each way around mid, with slack for rounding, holds them.
    const double reach = len + (std::fabs(mid.x) + std::fabs(mid.y) + len) * 1e-9;
    near_edges.find(mid.x - reach, mid.y - reach, mid.x + reach, mid.y + reach, found);
    // The probes stand beside the midpoint, unless an edge passes through
    // it. One that meets this edge away from their nodes is a crossing left
    // unnoded; one that does not only passes within rounding of the rounded
    // midpoint (an end of it may even be that point), so the probes move to
    // another point of the edge's middle, where it is clear of the others.
    std::uint64_t first_zero = edge_count;
    bool unnoded = false;
    std::optional<EdgeProbes> probes;
    for (const double t : kProbeSpots) {
      const Coord at = t == 0.5 ? mid : Coord{std::fma(dx, t, a.x), std::fma(dy, t, a.y), 0};
      double delta = len * 0.125;
      bool blocked = false;
      for (const std::uint32_t e : found) {
        if (e == i) continue;
        const Coord& ea = arr.nodes[arr.edges[e].a];
        const Coord& eb = arr.nodes[arr.edges[e].b];
        const double dist = point_segment_distance(at, ea, eb);
        if (dist == 0) {
          blocked = true;
          if (edges_meet_apart(arr.edges[i], arr.edges[e], arr.nodes)) {
            first_zero = std::min<std::uint64_t>(first_zero, e);
            unnoded = true;
          }
          continue;
        }
        delta = std::min(delta, dist * 0.25);
      }
      if (unnoded) break;
      if (blocked) continue;
      const Coord left{at.x - delta * (dy / len), at.y + delta * (dx / len), 0};
      const Coord right{at.x + delta * (dy / len), at.y - delta * (dx / len), 0};
      if ((left.x == at.x && left.y == at.y) || (right.x == at.x && right.y == at.y) || orient2d(a, b, left) <= 0 ||
          orient2d(a, b, right) >= 0)
        continue;
      probes = EdgeProbes{left, right, at};
      break;
    }
    if (over && budget_at <= first_zero) return Unexpected(limit("planar arrangement work budget"));
    if (unnoded) return Unexpected(numeric("arrangement contains an unnoded crossing"));
    // An edge too short, or between faces too thin, for a double to stand on
    // either side still has its faces labelled from the rings beside it and
    // its ends; its probes are then its point `at` itself.
    const bool probed = probes.has_value();
    if (!probed) probes = EdgeProbes{mid, mid, mid};
    if (!labels.label(i, probed, *probes))
      return Unexpected(numeric("insufficient precision to distinguish adjacent faces"));
    arr.probes.push_back(*probes);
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

// locate_in_parts after the polygons' answer t; match_points is false for an
// edge's midpoint (see locate_edge_in_parts).
int locate_beyond_polygons(const ShapeParts& parts, const Coord& p, bool on_line, bool on_ring, int t,
                           bool match_points = true) {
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
  if (match_points)
    for (const Coord& q : parts.points)
      if (q.x == p.x && q.y == p.y) return kInterior;
  return kExterior;
}

}  // namespace

int locate_edge_in_parts(const ShapeParts& parts, const Coord& at, bool on_line, bool on_ring, bool in_polygons) {
  if (on_ring) return kBoundary;
  return locate_beyond_polygons(parts, at, on_line, on_ring, in_polygons ? kInterior : kExterior, false);
}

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
    const EdgeProbes& pr = arrangement.probes[i];
    const Coord& mid = pr.at;
    const bool la = pr.left_inside & 1, ra = pr.right_inside & 1;
    const bool lb = pr.left_inside & 2, rb = pr.right_inside & 2;
    const int ua = la && ra ? kInterior
                            : locate_edge_in_parts(arrangement.parts_a, mid, e.line_sources & 1, e.ring_sources & 1, false);
    const int ub = lb && rb ? kInterior
                            : locate_edge_in_parts(arrangement.parts_b, mid, e.line_sources & 2, e.ring_sources & 2, false);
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

int ring_orientation(const std::vector<Coord>& ring) {
  // The ring's last position repeats its first.
  const std::size_t n = ring.size() > 1 && ring.front().x == ring.back().x && ring.front().y == ring.back().y
                            ? ring.size() - 1
                            : ring.size();
  if (n < 3) return 0;
  std::size_t low = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (ring[i].y < ring[low].y || (ring[i].y == ring[low].y && ring[i].x < ring[low].x)) low = i;
  const auto same = [&](std::size_t i) { return ring[i].x == ring[low].x && ring[i].y == ring[low].y; };
  std::size_t prev = low, next = low;
  for (std::size_t k = 1; k < n && same(prev); ++k) prev = (low + n - k) % n;
  for (std::size_t k = 1; k < n && same(next); ++k) next = (low + k) % n;
  if (same(prev) || same(next)) return 0;
  const double o = orient2d(ring[prev], ring[low], ring[next]);
  return (o > 0) - (o < 0);
}

}  // namespace qdb
