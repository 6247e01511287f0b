// planar_overlay.cpp: assembling the result of an overlay from an arrangement:
// rings traced along the edges between kept and unkept faces, lines from kept
// edges that bound no kept area, points from lone kept nodes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "spatial/planar.h"

namespace qdb {

namespace {

// Faces, edges and nodes are put to one predicate, overlay_keeps, in falling order of dimension,
// and each pass leaves out what an earlier one already covers. The area pass marks the edges with
// a kept face on either side, the line pass looks only at unmarked edges, and the point pass skips
// the ends of both, so the passes depend on their order. A boundary that cannot be traced into
// proper rings ends the overlay with a numerical failure, not a partial shape.
constexpr double kTwoPi = 6.283185307179586;

EngineError numeric(const char* message) { return spatial_error(SpatialErrorKind::NumericalFailure, message); }

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double v) {
  const auto b = std::bit_cast<std::int64_t>(v);
  // For a negative v the shift smears the sign bit, and the xor flips the other 63 bits, so larger
  // magnitudes sort lower. -0.0 maps to -1 and +0.0 to 0, which makes them distinct and ordered.
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

Shape empty_collection() {
  Shape s;
  s.kind = Shape::Kind::Collection;
  s.collection = kGeometryCollection;
  return s;
}

// No members gives an empty geometry collection, not an empty multi; a single member is returned
// bare, so `multi` is used from two members on.
Shape part_of(std::vector<Shape> members, std::uint32_t multi) {
  if (members.empty()) return empty_collection();
  if (members.size() == 1) return std::move(members.front());
  Shape s;
  s.kind = Shape::Kind::Collection;
  s.collection = multi;
  s.members = std::move(members);
  return s;
}

// Expects a closed ring, the first position repeated at the end, since only consecutive pairs are
// read as edges. Crossings to the right of p flip the parity.
bool contains_on_or_inside(const std::vector<Coord>& ring, const Coord& p) {
  bool odd = false;
  for (std::size_t i = 1; i < ring.size(); ++i) {
    const Coord& a = ring[i - 1];
    const Coord& b = ring[i];
    const bool boxed = p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
                       p.y <= std::max(a.y, b.y);
    // Half-open in y, so a vertex level with p is counted once where the ring passes through it:
    // with p.y = 1, an edge from y 0 to 1 does not straddle, but the next one from 1 to 2 does.
    const bool straddles = (p.y < a.y) != (p.y < b.y);
    if (!boxed && !straddles) continue;
    const double o = orient2d(a, b, p);
    if (boxed && o == 0) return true;
    if (straddles && ((a.y < b.y && o > 0) || (a.y > b.y && o < 0))) odd = !odd;
  }
  return odd;
}

// Node indices of a boundary edge, directed so that the kept face lies on its left.
struct Directed {
  std::uint64_t from, to;
};

}  // namespace

// Serves faces, edges and nodes alike. An unknown operation keeps nothing, so it yields an empty
// result and no error.
bool overlay_keeps(std::string_view operation, bool in_first, bool in_second) {
  if (operation == "union") return in_first || in_second;
  if (operation == "intersection" || operation == "clip") return in_first && in_second;
  if (operation == "difference") return in_first && !in_second;
  if (operation == "symdifference") return in_first != in_second;
  return false;
}

Result<Shape> planar_polygons(const Arrangement& arr, std::string_view operation) {
  const std::size_t edge_count = arr.edges.size();
  std::vector<Directed> boundary;
  std::vector<bool> touched(edge_count, false);
  const PolygonsLocator in_a(arr.parts_a.polygons), in_b(arr.parts_b.polygons);
  for (std::size_t i = 0; i < edge_count; ++i) {
    const ArrangementEdge& e = arr.edges[i];
    const EdgeProbes& pr = arr.probes[i];
    const bool keep_left = overlay_keeps(operation, pr.left_inside & 1, pr.left_inside & 2);
    const bool keep_right = overlay_keeps(operation, pr.right_inside & 1, pr.right_inside & 2);
    if (keep_left != keep_right) boundary.push_back(keep_left ? Directed{e.a, e.b} : Directed{e.b, e.a});
    // Also set when both faces are kept: such an edge is dissolved inside the result and must
    // return neither as a ring edge nor as a line.
    touched[i] = keep_left || keep_right;
  }

  std::map<std::uint64_t, std::vector<std::size_t>> outgoing;
  for (std::size_t k = 0; k < boundary.size(); ++k) outgoing[boundary[k].from].push_back(k);

  std::vector<bool> used(boundary.size(), false);
  std::vector<std::vector<Coord>> shells, holes;
  std::vector<double> shell_areas;
  for (std::size_t first = 0; first < boundary.size(); ++first) {
    if (used[first]) continue;
    const std::uint64_t start = boundary[first].from;
    std::vector<std::uint64_t> ring{start};
    std::size_t current = first;
    for (;;) {
      if (used[current]) return Unexpected(numeric("polygon boundary did not close"));
      used[current] = true;
      const std::uint64_t cur = boundary[current].to;
      ring.push_back(cur);
      if (cur == start) break;
      const auto out = outgoing.find(cur);
      if (out == outgoing.end()) return Unexpected(numeric("dangling polygon boundary"));
      const Coord& c = arr.nodes[cur];
      const Coord& prev = arr.nodes[boundary[current].from];
      // Direction back to where the walk came from. The clockwise turn from it to each way out is
      // smallest for the edge bounding the same kept face. Arriving eastward, back is pi: leaving
      // north turns pi/2, leaving south 3pi/2, so north is taken.
      const double back = std::atan2(prev.y - c.y, prev.x - c.x);
      std::size_t best = boundary.size();
      std::int64_t best_turn = 0;
      for (const std::size_t k : out->second) {
        if (used[k]) continue;
        const Coord& end = arr.nodes[boundary[k].to];
        double turn = std::fmod(back - std::atan2(end.y - c.y, end.x - c.x), kTwoPi);
        if (turn < 0) turn += kTwoPi;
        // Integer keys give a strict order even for -0.0; on equal keys the edge listed first
        // stays.
        const std::int64_t key = total_order_key(turn);
        if (best == boundary.size() || key < best_turn) {
          best = k;
          best_turn = key;
        }
      }
      if (best == boundary.size()) return Unexpected(numeric("no continuation of polygon boundary"));
      if (ring.size() > boundary.size() + 1) return Unexpected(numeric("polygon traversal overflow"));
      current = best;
    }
    // A face whose boundary passes a node twice (a hole touching its shell at a
    // vertex) is cut there into loops, so that every ring is simple: the loop
    // that closes first leaves the walk as a ring of its own.
    std::vector<std::vector<std::uint64_t>> loops;
    std::vector<std::uint64_t> stack;
    std::map<std::uint64_t, std::size_t> at;
    // The walk s A B C A D s cuts out A B C A at the second A; the stack falls back to s A and
    // ends as s A D s. A stays recorded, so it can close further loops.
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
      const std::uint64_t n = ring[k];
      if (auto seen = at.find(n); seen != at.end()) {
        std::vector<std::uint64_t> loop(stack.begin() + static_cast<std::ptrdiff_t>(seen->second), stack.end());
        loop.push_back(n);
        for (std::size_t m = seen->second + 1; m < stack.size(); ++m) at.erase(stack[m]);
        stack.resize(seen->second + 1);
        loops.push_back(std::move(loop));
      } else {
        at.emplace(n, stack.size());
        stack.push_back(n);
      }
    }
    stack.push_back(ring.front());
    loops.push_back(std::move(stack));
    for (const auto& loop : loops) {
      std::vector<Coord> coords;
      coords.reserve(loop.size());
      for (const std::uint64_t n : loop) coords.push_back(arr.nodes[n]);
      // Shell or hole by the exact orientation: the summed area of a ring
      // thinner than its rounding can have either sign.
      const int turn = ring_orientation(coords);
      // A closed triangle already has four positions, so fewer means the loop encloses nothing.
      if (coords.size() < 4 || turn == 0) return Unexpected(numeric("collapsed polygon boundary"));
      const double area = ring_area(coords);
      // With the kept area on the left, outer boundaries run counterclockwise and holes clockwise.
      if (turn > 0) {
        shells.push_back(std::move(coords));
        shell_areas.push_back(area);
      } else {
        holes.push_back(std::move(coords));
      }
    }
  }

  std::vector<Shape> polygons;
  for (auto& shell : shells) {
    Shape p;
    p.kind = Shape::Kind::Polygon;
    p.rings.push_back(std::move(shell));
    polygons.push_back(std::move(p));
  }
  for (auto& hole : holes) {
    // An edge midpoint, not a vertex: an island may touch the hole at a vertex, and would then
    // count as containing it.
    const Coord test{(hole[0].x + hole[1].x) * 0.5, (hole[0].y + hole[1].y) * 0.5, 0};
    std::size_t owner = polygons.size();
    for (std::size_t i = 0; i < polygons.size(); ++i) {
      if (!contains_on_or_inside(polygons[i].rings[0], test)) continue;
      // Shells can nest, as an island within a hole does, so the smallest containing shell owns
      // the hole. shell_areas runs parallel to polygons.
      if (owner == polygons.size() || std::fabs(shell_areas[i]) < std::fabs(shell_areas[owner])) owner = i;
    }
    if (owner == polygons.size()) return Unexpected(numeric("hole has no containing shell"));
    polygons[owner].rings.push_back(std::move(hole));
  }
  Shape polygon_part = part_of(std::move(polygons), kMultiPolygon);

  // Kept edges that bound no kept area.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < edge_count; ++i) {
    if (touched[i]) continue;
    const ArrangementEdge& e = arr.edges[i];
    const EdgeProbes& pr = arr.probes[i];
    // A bit survives only if both sides lie inside that shape, which puts the edge in its
    // interior. Two squares side by side give 1 and 2, so 0; their shared edge still counts for
    // both through ring_sources, and intersection keeps it as a line.
    const std::uint8_t faces_inside = pr.left_inside & pr.right_inside;
    const bool in_first = ((e.line_sources | e.ring_sources) & 1) != 0 ||
                          locate_edge_in_parts(arr.parts_a, pr.at, false, false, faces_inside & 1) != kExterior;
    const bool in_second = ((e.line_sources | e.ring_sources) & 2) != 0 ||
                           locate_edge_in_parts(arr.parts_b, pr.at, false, false, faces_inside & 2) != kExterior;
    if (overlay_keeps(operation, in_first, in_second)) kept.push_back(i);
  }
  // Each kept edge is listed under both of its ends, as its index in `kept` and the node across.
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::uint64_t>>> ends;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const ArrangementEdge& e = arr.edges[kept[k]];
    ends[e.a].emplace_back(k, e.b);
    ends[e.b].emplace_back(k, e.a);
  }
  std::vector<bool> line_used(kept.size(), false);
  std::vector<Shape> lines;
  for (const auto& [node, list] : ends) {
    for (const auto& [k, other] : list) {
      if (line_used[k]) continue;
      line_used[k] = true;
      std::vector<std::uint64_t> chain{node, other};
      for (;;) {
        const auto& next = ends.at(chain.back());
        // A chain runs on only through nodes with exactly two kept edges, so it stops at loose
        // ends and at branchings. A closed loop stops back at its start, where both edges are
        // used.
        if (next.size() != 2) break;
        const auto free = std::find_if(next.begin(), next.end(), [&](const auto& x) { return !line_used[x.first]; });
        if (free == next.end()) break;
        line_used[free->first] = true;
        chain.push_back(free->second);
      }
      Shape l;
      l.kind = Shape::Kind::LineString;
      for (const std::uint64_t n : chain) l.line.push_back(arr.nodes[n]);
      lines.push_back(std::move(l));
    }
  }
  Shape line_part = part_of(std::move(lines), kMultiLineString);

  const ShapeParts result_polygons = collect_parts(polygon_part);
  const ShapeParts result_lines = collect_parts(line_part);
  std::vector<bool> busy(arr.nodes.size(), false);
  for (std::size_t i = 0; i < edge_count; ++i)
    if (touched[i]) busy[arr.edges[i].a] = busy[arr.edges[i].b] = true;
  for (const std::size_t i : kept) busy[arr.edges[i].a] = busy[arr.edges[i].b] = true;
  const std::vector<NodeMask> masks = node_masks(arr);
  const PolygonsLocator in_result(result_polygons.polygons);
  std::vector<Shape> points;
  for (std::size_t n = 0; n < arr.nodes.size(); ++n) {
    const Coord& p = arr.nodes[n];
    // The index check is the cheap one; the locate calls catch nodes that no kept edge ends at but
    // the result still covers.
    if (busy[n] || in_result.locate(p) != kExterior ||
        locate_in_parts(result_lines, p, false, false) != kExterior)
      continue;
    const bool in_first = locate_in_parts(arr.parts_a, in_a, p, masks[n].lines & 1, masks[n].rings & 1) != kExterior;
    const bool in_second = locate_in_parts(arr.parts_b, in_b, p, masks[n].lines & 2, masks[n].rings & 2) != kExterior;
    // Two squares touching at one corner reach this with no kept face or edge, and intersection
    // keeps the corner as a point.
    if (!overlay_keeps(operation, in_first, in_second)) continue;
    Shape pt;
    pt.point = p;
    points.push_back(std::move(pt));
  }
  Shape point_part = part_of(std::move(points), kMultiPoint);

  std::vector<Shape> parts;
  // Areas, lines, points, in that order. Two polygons and a line give a collection of a
  // multipolygon and a linestring; a lone part is returned unwrapped, and no parts give an empty
  // collection.
  for (Shape* s : {&polygon_part, &line_part, &point_part})
    if (!shape_is_empty(*s)) parts.push_back(std::move(*s));
  if (parts.size() == 1) return std::move(parts.front());
  Shape result = empty_collection();
  result.members = std::move(parts);
  return result;
}

// Works in place and keeps the order of the rest. Only the top level is filtered; members within a
// remaining shape are left alone.
void drop_empty_members(std::vector<Shape>& shapes) {
  std::erase_if(shapes, [](const Shape& s) { return shape_is_empty(s); });
}

}  // namespace qdb
