// planar.h: the exact primitives of the planar kernel: the orientation test,
// segment intersection, point-segment distance and the order of points along
// a segment. Every topological decision of the kernel goes through them.
// Orientation signs are exact; coordinates are never rounded, snapped or moved,
// and there is no tolerance. The only computed coordinates are crossing points,
// exact wherever one segment is horizontal or vertical. z is carried, never read.
// Pure functions; thread-safe; nothing here allocates.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/shape.h"

namespace qdb {

// The determinant evaluated exactly in expansions on the stack; its sign is
// the exact sign. For the nearly degenerate triples the filter passes on.
[[gnu::cold]] double orient2d_exact(const Coord& a, const Coord& b, const Coord& c);

// A value whose sign is exactly the sign of
// (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x): positive when a, b, c turn
// counterclockwise, negative clockwise, zero when collinear. Inline, as the
// kernel's most frequent call; the filter's bound still holds should a caller's
// build fuse l - r into one multiply-add (that only shrinks the error).
inline double orient2d(const Coord& a, const Coord& b, const Coord& c) {
  const double l = (a.x - c.x) * (b.y - c.y);
  const double r = (a.y - c.y) * (b.x - c.x);
  const double det = l - r;
  // Shewchuk's first bound, |det| > (3 + 16u) u (|l| + |r|) with u = 2^-53,
  // follows from |det| > 2^-50 |l|: |r| <= |l| + |det| (1 + 2u), so the
  // bound's right side is under 6.7e-16 |l| + 3.4e-16 |det|. The test runs
  // on the bit patterns, where magnitudes order as unsigned integers once
  // the sign is shifted out and 2^-50 |l| is 50 less in the exponent field:
  // no |r|, no sum, and no floating-point constant for the exact path's call
  // to evict from a register. Below 2^-972 for |l| the subtraction wraps, and
  // det = 0 never passes: both go the exact way.
  const std::uint64_t det_bits = std::bit_cast<std::uint64_t>(det) << 1;
  const std::uint64_t l_bits = std::bit_cast<std::uint64_t>(l) << 1;
  if (l_bits - (std::uint64_t{50} << 53) < det_bits) [[likely]] return det;
  return orient2d_exact(a, b, c);
}

// Up to two points: endpoint contacts (p, q on r-s, then r, s on p-q; each
// with its own z; a collinear overlap gives its two ends), else the proper
// crossing point (z 0), else none.
struct SegmentHits {
  Coord at[2];
  std::size_t count = 0;
};
SegmentHits segment_intersections(const Coord& p, const Coord& q, const Coord& r, const Coord& s);

// The distance from p to the nearest point of segment a-b.
double point_segment_distance(const Coord& p, const Coord& a, const Coord& b);

// The order of u and v along a->b by their parameter on the segment's longer
// axis, compared in IEEE total order (so -0 before +0). Sorts using it are
// stable.
std::strong_ordering segment_param_order(const Coord& a, const Coord& b, const Coord& u, const Coord& v);

// ---- Arrangement: two shapes noded against each other -----------------------
// Quadratic by design and bounded by fixed budgets; running out of one is an
// error, never a degraded result. Points merge only when x and y are equal.

inline constexpr std::size_t kMaxPlanarSegments = 4096;

struct ShapeParts {
  std::vector<std::vector<std::vector<Coord>>> polygons;  // shell first, then holes
  std::vector<std::vector<Coord>> lines;
  std::vector<Coord> points;
  // A collection other than a MULTIPOLYGON may hold polygons that overlap or
  // share an edge, so a ring's outer side can still lie inside the shape.
  bool polygons_may_overlap = false;
};

struct Segment {
  Coord start, end;
  std::uint8_t source = 1;  // 1 the first shape, 2 the second
  bool from_ring = false;
  // For a ring segment, the side of start->end its polygon's interior is on,
  // exact from the ring's orientation: 1 left, 2 right, 0 unsigned.
  std::uint8_t inside_side = 0;
};

// Bit 0 the first shape, bit 1 the second.
struct ArrangementEdge {
  std::uint64_t a = 0, b = 0;  // node ids, a < b
  std::uint8_t line_sources = 0;
  std::uint8_t ring_sources = 0;
};

// Strictly left and strictly right of the directed edge a->b, beside `at`:
// its midpoint, or another point of its middle half when another edge passes
// within rounding of the midpoint. The edge is classified at `at`.
// left_inside and right_inside (bit 0 the first shape, bit 1 the second) say
// whether the face on that side lies in the shape's polygons. A face beside a
// ring is labelled by the side of the ring its interior is on, not by
// locating the probe: a face thinner than the spacing of doubles has no
// probe inside it. An edge too short, or between faces too thin, for any
// probe has left and right equal to `at`, and only its labels to go by.
struct EdgeProbes {
  Coord left, right;
  Coord at;
  std::uint8_t left_inside = 0, right_inside = 0;
};

struct Arrangement {
  ShapeParts parts_a, parts_b;
  std::vector<Coord> nodes;
  std::vector<ArrangementEdge> edges;  // ascending (a, b)
  std::vector<EdgeProbes> probes;      // one per edge
};

struct NodeMask {
  std::uint8_t lines = 0, rings = 0;
};

// Location codes.
inline constexpr int kInterior = 0;
inline constexpr int kBoundary = 1;
inline constexpr int kExterior = 2;

ShapeParts collect_parts(const Shape& shape);
std::vector<Segment> shape_segments(const ShapeParts& parts, std::uint8_t source);
// The segment and point budgets of one operation over two shapes, the same
// for every path through the kernel.
Result<void> check_planar_counts(std::size_t segments, std::size_t points);
Result<Arrangement> planar_arrangement(const Shape& first, const Shape& second);
std::vector<NodeMask> node_masks(const Arrangement& arrangement);
int locate_in_polygons(const std::vector<std::vector<std::vector<Coord>>>& polygons, const Coord& p);
int locate_in_parts(const ShapeParts& parts, const Coord& p, bool on_line, bool on_ring);

// ---- Intersection matrix ----------------------------------------------------
// Row-major II IB IE BI BB BE EI EB EE; -1 empty, else the dimension.
struct IntersectionMatrix {
  std::int8_t cell[9] = {-1, -1, -1, -1, -1, -1, -1, -1, 2};
};
IntersectionMatrix intersection_matrix(const Arrangement& arrangement);
std::string matrix_text(const IntersectionMatrix& matrix);

// Whether the closed point sets of two shapes share a point: the matrix's
// intersects, answered without noding. Boundaries are swept for one meeting
// pair by exact orientation signs; failing that, one shape can only hold the
// other whole, which one vertex of each component decides. Same budgets as
// the arrangement.
Result<bool> planar_intersects(const Shape& first, const Shape& second);

// ---- Overlay ----------------------------------------------------------------
// Operations by lower-case name: "union", "intersection", "difference",
// "symdifference", "clip"; any other name keeps nothing.
bool overlay_keeps(std::string_view operation, bool in_first, bool in_second);
// The kept faces as polygons (shells counterclockwise, holes clockwise), kept
// edges bounding no kept area as lines, lone kept nodes as points. Results are
// closed point sets; nothing is simplified.
Result<Shape> planar_polygons(const Arrangement& arrangement, std::string_view operation);
// Removes empty members, keeping the order of the others.
void drop_empty_members(std::vector<Shape>& shapes);

// Half the Kahan-summed fused cross products relative to the first position:
// positive counterclockwise.
double ring_area(const std::vector<Coord>& ring);
// The exact orientation of a closed ring whose edges do not cross: the sign of
// the turn at its lowest (then leftmost) position, +1 counterclockwise, -1
// clockwise, 0 when that turn is straight (no area there). ring_area's sign
// can be wrong, or 0, for a ring thinner than its rounding.
int ring_orientation(const std::vector<Coord>& ring);
// The exact sign of a ring's area (+1 counterclockwise, -1 clockwise, 0 for
// none), for any ring: what ring_area's sign would be without rounding.
int ring_area_sign(const std::vector<Coord>& ring);

// ---- Topology validation ----------------------------------------------------
// The check every geometry shape passes before it becomes a value; no repair.

// Point queries against one closed ring, answered from horizontal strips: a
// segment is listed in every strip its y extent meets, and both queries ignore
// every segment whose y extent misses the point, so the answers are those of a
// walk over the whole ring. Keeps a reference to the ring.
class RingLocator {
 public:
  explicit RingLocator(const std::vector<Coord>& ring);
  // On a segment: inside its bounding box (bounds included) with orient2d 0.
  bool on_ring(const Coord& p) const;
  // An odd number of crossings of the ring by the ray from p towards +x.
  bool odd_parity(const Coord& p) const;
  // Both in one walk: kBoundary when on_ring, else kInterior when odd_parity,
  // else kExterior.
  int locate(const Coord& p) const;

 private:
  std::size_t strip(double y) const;

  const std::vector<Coord>& ring_;
  double y0_ = 0, y1_ = 0, x1_ = 0, scale_ = 0;
  std::size_t strips_ = 1;
  std::vector<std::uint32_t> start_;  // strips_ + 1 offsets into items_
  std::vector<std::uint32_t> items_;  // index i of segment ring_[i - 1] -> ring_[i]
};

// locate_in_polygons answered through one RingLocator per ring: the same
// answers, in time that follows the segments near p rather than all of them.
// Keeps a reference to the polygons.
class PolygonsLocator {
 public:
  explicit PolygonsLocator(const std::vector<std::vector<std::vector<Coord>>>& polygons);
  int locate(const Coord& p) const;

 private:
  std::vector<std::vector<RingLocator>> polygons_;
};
// locate_in_parts with the parts' polygons behind `polygons`.
int locate_in_parts(const ShapeParts& parts, const PolygonsLocator& polygons, const Coord& p, bool on_line,
                    bool on_ring);

// locate_in_parts for the interior of an arrangement edge, given by its
// probe point `at`, with the polygons' answer taken from the edge's face
// labels (in_polygons: the faces on both sides lie in the shape's polygons),
// which a rounded point could contradict. No isolated point lies inside an
// edge (noding made every point on a segment a node), so none is matched: the
// rounded midpoint of an edge can equal a point that is off the edge.
int locate_edge_in_parts(const ShapeParts& parts, const Coord& at, bool on_line, bool on_ring, bool in_polygons);

Result<void> validate_topology(const Shape& shape);
Result<void> validate_shape_topology(const Shape& shape);

}  // namespace qdb
