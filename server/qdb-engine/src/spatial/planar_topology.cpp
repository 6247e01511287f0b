// planar_topology.cpp: the topology rules a shape must meet before it becomes a
// value. The first problem found is reported; nothing is repaired.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "spatial/measures.h"
#include "spatial/planar.h"

namespace qdb {

namespace {

constexpr std::size_t kMaxRingCoordinates = 4096;
constexpr std::size_t kMaxMultipolygonMembers = 256;
constexpr std::uint64_t kMaxMultipolygonWork = 8500000;

EngineError invalid(const char* message) { return spatial_error(SpatialErrorKind::InvalidGeometry, message); }

struct RingSegment {
  const Coord* start;
  const Coord* end;
};

std::vector<RingSegment> ring_segments(const std::vector<Coord>& ring) {
  std::vector<RingSegment> out;
  for (std::size_t i = 1; i < ring.size(); ++i)
    if (ring[i - 1].x != ring[i].x || ring[i - 1].y != ring[i].y) out.push_back({&ring[i - 1], &ring[i]});
  return out;
}

bool same_xy(const Coord& a, const Coord& b) { return a.x == b.x && a.y == b.y; }

bool strictly_inside(const RingLocator& ring, const Coord& p) { return ring.locate(p) == kInterior; }

std::uint64_t count_segments(const Shape& shape) {
  const auto of = [](const std::vector<Coord>& cs) {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < cs.size(); ++i) n += cs[i - 1].x != cs[i].x || cs[i - 1].y != cs[i].y;
    return n;
  };
  switch (shape.kind) {
    case Shape::Kind::Point: return 0;
    case Shape::Kind::LineString: return of(shape.line);
    case Shape::Kind::Polygon: {
      std::uint64_t n = 0;
      for (const auto& r : shape.rings) n += of(r);
      return n;
    }
    case Shape::Kind::Collection: {
      std::uint64_t n = 0;
      for (const auto& m : shape.members) n += count_segments(m);
      return n;
    }
  }
  return 0;
}

Result<void> check_ring(const std::vector<Coord>& ring) {
  // Exactly: a sliver's summed area can round to 0, and a ring of collinear
  // positions can sum to a rounding.
  if (ring.size() < 3 || ring_area_sign(ring) == 0) return Unexpected(invalid("polygon ring has zero area"));
  if (ring.size() > kMaxRingCoordinates)
    return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "polygon validation segment budget"));
  const std::vector<RingSegment> s = ring_segments(ring);
  // Every pair is judged, but pairs whose x extents are apart cannot meet:
  // walking the segments by their least x visits only those that can. The
  // verdict is the same as over all pairs, and there is one message.
  struct Extent {
    double lo, hi, y_lo, y_hi;
    std::size_t index;
  };
  std::vector<Extent> order(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    order[i] = {std::min(s[i].start->x, s[i].end->x), std::max(s[i].start->x, s[i].end->x),
                std::min(s[i].start->y, s[i].end->y), std::max(s[i].start->y, s[i].end->y), i};
  // A ring's least x rises and falls in a few long runs (two for a convex
  // ring): reverse the falling ones and merge the runs.
  const auto by_lo = [](const Extent& a, const Extent& b) { return a.lo < b.lo; };
  std::vector<std::size_t> runs{0};
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    if (j < order.size() && order[j].lo < order[i].lo) {
      while (j < order.size() && order[j].lo < order[j - 1].lo) ++j;
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      while (j < order.size() && order[j].lo >= order[j - 1].lo) ++j;
    }
    runs.push_back(j);
    i = j;
  }
  while (runs.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t r = 2; r < runs.size(); r += 2) {
      std::inplace_merge(order.begin() + static_cast<std::ptrdiff_t>(runs[r - 2]),
                         order.begin() + static_cast<std::ptrdiff_t>(runs[r - 1]),
                         order.begin() + static_cast<std::ptrdiff_t>(runs[r]), by_lo);
      merged.push_back(runs[r]);
    }
    if (runs.size() % 2 == 0) merged.push_back(runs.back());
    runs = std::move(merged);
  }
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    for (std::size_t oj = oi + 1; oj < order.size() && order[oj].lo <= order[oi].hi; ++oj) {
      // Apart in y: no point in common, as segment_intersections would find.
      if (order[oj].y_lo > order[oi].y_hi || order[oj].y_hi < order[oi].y_lo) continue;
      const std::size_t i = std::min(order[oi].index, order[oj].index);
      const std::size_t j = std::max(order[oi].index, order[oj].index);
      const std::size_t allowed = (j == i + 1 || (i == 0 && j + 1 == s.size())) ? 1 : 0;
      if (segment_intersections(*s[i].start, *s[i].end, *s[j].start, *s[j].end).count > allowed)
        return Unexpected(invalid("self-intersecting polygon ring"));
    }
  }
  return {};
}

// Hole l against an earlier ring k: no shared edge, no crossing, every piece on
// the right side; returns the distinct single-point contacts.
struct Contacts {
  std::size_t count = 0;
  std::pair<std::uint64_t, std::uint64_t> first;  // the point's key when there is one
};

Result<Contacts> ring_contacts(const std::vector<Coord>& hole, const std::vector<Coord>& other,
                               const RingLocator& other_locator, bool other_is_shell) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> contacts;
  const auto key = [](const Coord& c) {
    return std::make_pair(std::bit_cast<std::uint64_t>(c.x == 0 ? 0.0 : c.x),
                          std::bit_cast<std::uint64_t>(c.y == 0 ? 0.0 : c.y));
  };
  // Only the pairs of the other ring that reach the hole's box can meet it.
  BoundingBox box{hole[0].x, hole[0].y, hole[0].x, hole[0].y};
  for (const Coord& c : hole) {
    box.min_x = std::min(box.min_x, c.x), box.max_x = std::max(box.max_x, c.x);
    box.min_y = std::min(box.min_y, c.y), box.max_y = std::max(box.max_y, c.y);
  }
  std::vector<std::size_t> near;
  for (std::size_t i = 1; i < other.size(); ++i) {
    const Coord& a = other[i - 1];
    const Coord& b = other[i];
    if (std::max(a.x, b.x) >= box.min_x && std::min(a.x, b.x) <= box.max_x && std::max(a.y, b.y) >= box.min_y &&
        std::min(a.y, b.y) <= box.max_y)
      near.push_back(i);
  }
  std::vector<Coord> splits;
  const std::vector<RingSegment> pieces = ring_segments(hole);
  if (near.empty() && !pieces.empty()) {
    // No segment of the other ring reaches the hole's box, so the box lies in
    // one face of it and every piece's midpoint is placed alike: one answers
    // for all.
    const Coord mid{(pieces[0].start->x + pieces[0].end->x) * 0.5, (pieces[0].start->y + pieces[0].end->y) * 0.5, 0};
    const int place = other_locator.locate(mid);
    if (place != kBoundary && (place == kInterior) != other_is_shell)
      return Unexpected(invalid("polygon rings cross or overlap"));
    return Contacts{};
  }
  for (const RingSegment& s : pieces) {
    splits.assign({*s.start, *s.end});
    for (const std::size_t i : near) {
      const Coord& t0 = other[i - 1];
      const Coord& t1 = other[i];
      const SegmentHits hits = segment_intersections(*s.start, *s.end, t0, t1);
      if (hits.count == 2) return Unexpected(invalid("rings share an edge"));
      if (hits.count == 1) {
        const Coord& c = hits.at[0];
        if (!same_xy(c, *s.start) && !same_xy(c, *s.end) && !same_xy(c, t0) && !same_xy(c, t1))
          return Unexpected(invalid("polygon rings cross"));
        contacts.insert(key(c));
        splits.push_back(c);
      }
    }
    // The two ends alone are in order already: the start's parameter is 0, the end's 1.
    if (splits.size() > 2) {
      std::stable_sort(splits.begin(), splits.end(), [&s](const Coord& u, const Coord& v) {
        return segment_param_order(*s.start, *s.end, u, v) == std::strong_ordering::less;
      });
    }
    splits.erase(std::unique(splits.begin(), splits.end(), same_xy), splits.end());
    for (std::size_t i = 1; i < splits.size(); ++i) {
      const Coord mid{(splits[i - 1].x + splits[i].x) * 0.5, (splits[i - 1].y + splits[i].y) * 0.5, 0};
      const int place = other_locator.locate(mid);
      if (place == kBoundary) continue;
      if ((place == kInterior) != other_is_shell) return Unexpected(invalid("polygon rings cross or overlap"));
    }
  }
  Contacts out;
  out.count = contacts.size();
  if (!contacts.empty()) out.first = *contacts.begin();
  return out;
}

Result<void> check_polygon(const std::vector<std::vector<Coord>>& rings) {
  for (const auto& ring : rings)
    if (auto ok = check_ring(ring); !ok) return ok;
  std::vector<RingLocator> locators;
  locators.reserve(rings.size());
  for (const auto& ring : rings) locators.emplace_back(ring);
  // The contact forest links rings through their contact points, so that
  // several rings meeting at one point make a star, not a cycle: the interior
  // stays connected there. Ring i is node i; contact points follow.
  std::vector<std::size_t> parent(rings.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto root = [&parent](std::size_t i) {
    while (parent[i] != i) i = parent[i];
    return i;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> point_node;
  std::set<std::pair<std::size_t, std::size_t>> links;
  for (std::size_t l = 1; l < rings.size(); ++l) {
    const auto& hole = rings[l];
    for (const Coord& c : hole)
      if (locators[0].locate(c) == kExterior) return Unexpected(invalid("hole outside shell"));
    for (std::size_t k = 0; k < l; ++k) {
      auto contacts = ring_contacts(hole, rings[k], locators[k], k == 0);
      if (!contacts) return Unexpected(std::move(contacts.error()));
      if (contacts->count > 1) return Unexpected(invalid("rings disconnect polygon interior"));
      if (contacts->count == 1) {
        auto [at, fresh] = point_node.try_emplace(contacts->first, parent.size());
        if (fresh) parent.push_back(parent.size());
        for (const std::size_t ring : {l, k}) {
          if (!links.emplace(ring, at->second).second) continue;
          const std::size_t rr = root(ring), rp = root(at->second);
          if (rr == rp) return Unexpected(invalid("ring contact cycle disconnects polygon interior"));
          parent[rr] = rp;
        }
      }
    }
    for (std::size_t h = 1; h < l; ++h) {
      const bool nested = std::any_of(hole.begin(), hole.end(),
                                      [&](const Coord& c) { return strictly_inside(locators[h], c); }) ||
                          std::any_of(rings[h].begin(), rings[h].end(),
                                      [&](const Coord& c) { return strictly_inside(locators[l], c); });
      if (nested) return Unexpected(invalid("holes overlap or nest"));
    }
  }
  return {};
}

Result<void> check_multipolygon(const Shape& shape) {
  const std::uint64_t m = shape.members.size();
  if (m > kMaxMultipolygonMembers)
    return Unexpected(
        spatial_error(SpatialErrorKind::LimitExceeded, "multipolygon validation component budget"));
  std::uint64_t f = 0;
  for (const auto& member : shape.members) f += shape_segments(collect_parts(member), 1).size();
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(m, f, &work) || __builtin_mul_overflow(work, f, &work) || work > kMaxMultipolygonWork)
    return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "multipolygon validation work budget"));
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    for (std::size_t j = i + 1; j < shape.members.size(); ++j) {
      auto arr = planar_arrangement(shape.members[i], shape.members[j]);
      if (!arr) return Unexpected(std::move(arr.error()));
      const IntersectionMatrix im = intersection_matrix(*arr);
      if (im.cell[0] == 2 || im.cell[4] == 1)
        return Unexpected(invalid("multipolygon interiors overlap or share an edge"));
    }
  }
  return {};
}

}  // namespace

RingLocator::RingLocator(const std::vector<Coord>& ring) : ring_(ring) {
  if (ring.size() < 2) {
    start_.assign(2, 0);
    return;
  }
  y0_ = y1_ = ring[0].y;
  x1_ = ring[0].x;
  for (const Coord& c : ring) y0_ = std::min(y0_, c.y), y1_ = std::max(y1_, c.y), x1_ = std::max(x1_, c.x);
  const std::size_t n = ring.size() - 1;
  // A ring of long zigzags lists each segment in many strips: halve the strip
  // count until the lists stay within a small multiple of the segment count.
  std::size_t strips = std::clamp<std::size_t>(n / 2, 1, 2048);
  for (;;) {
    strips_ = strips;
    const double span = y1_ - y0_;
    scale_ = span > 0 && std::isfinite(span) ? static_cast<double>(strips) / span : 0;
    std::size_t total = 0;
    start_.assign(strips_ + 1, 0);
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const auto [lo, hi] = std::minmax(ring[i - 1].y, ring[i].y);
      const std::size_t first = strip(lo), last = strip(hi);
      total += last - first + 1;
      if (total > 8 * n + strips && strips > 1) break;
      for (std::size_t k = first; k <= last; ++k) ++start_[k + 1];
    }
    if (total <= 8 * n + strips || strips == 1) break;
    strips /= 2;
  }
  for (std::size_t k = 0; k < strips_; ++k) start_[k + 1] += start_[k];
  items_.resize(start_[strips_]);
  std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
  for (std::size_t i = 1; i < ring.size(); ++i) {
    const auto [lo, hi] = std::minmax(ring[i - 1].y, ring[i].y);
    for (std::size_t k = strip(lo); k <= strip(hi); ++k) items_[fill[k]++] = static_cast<std::uint32_t>(i);
  }
}

// Monotone in y (a rounded difference and a product with a non-negative
// constant never reverse an order, nor does the clamp), so lo <= y <= hi puts
// strip(y) between strip(lo) and strip(hi).
std::size_t RingLocator::strip(double y) const {
  const double t = (y - y0_) * scale_;
  if (!(t > 0)) return 0;
  if (t >= static_cast<double>(strips_ - 1)) return strips_ - 1;
  return static_cast<std::size_t>(t);
}

bool RingLocator::on_ring(const Coord& p) const {
  if (!(p.y >= y0_ && p.y <= y1_ && p.x <= x1_)) return false;
  const std::size_t k = strip(p.y);
  for (std::uint32_t x = start_[k]; x < start_[k + 1]; ++x) {
    const Coord& a = ring_[items_[x] - 1];
    const Coord& b = ring_[items_[x]];
    if (p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
        p.y <= std::max(a.y, b.y) && orient2d(a, b, p) == 0)
      return true;
  }
  return false;
}

bool RingLocator::odd_parity(const Coord& p) const {
  // Beyond the ring's y extent no segment straddles p; right of every
  // position, each straddling segment has p strictly on its outer side.
  if (!(p.y >= y0_ && p.y <= y1_ && p.x <= x1_)) return false;
  bool odd = false;
  const std::size_t k = strip(p.y);
  for (std::uint32_t x = start_[k]; x < start_[k + 1]; ++x) {
    const Coord& a = ring_[items_[x] - 1];
    const Coord& b = ring_[items_[x]];
    if ((p.y < a.y) == (p.y < b.y)) continue;
    const double o = orient2d(a, b, p);
    if ((a.y < b.y && o > 0) || (a.y > b.y && o < 0)) odd = !odd;
  }
  return odd;
}

int RingLocator::locate(const Coord& p) const {
  if (!(p.y >= y0_ && p.y <= y1_ && p.x <= x1_)) return kExterior;
  bool odd = false;
  const std::size_t k = strip(p.y);
  for (std::uint32_t x = start_[k]; x < start_[k + 1]; ++x) {
    const Coord& a = ring_[items_[x] - 1];
    const Coord& b = ring_[items_[x]];
    const bool boxed = p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
                       p.y <= std::max(a.y, b.y);
    const bool straddles = (p.y < a.y) != (p.y < b.y);
    if (!boxed && !straddles) continue;
    const double o = orient2d(a, b, p);
    if (boxed && o == 0) return kBoundary;
    if (straddles && ((a.y < b.y && o > 0) || (a.y > b.y && o < 0))) odd = !odd;
  }
  return odd ? kInterior : kExterior;
}

Result<void> validate_shape_topology(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Point:
    case Shape::Kind::LineString: return {};
    case Shape::Kind::Polygon: return check_polygon(shape.rings);
    case Shape::Kind::Collection:
      for (const auto& member : shape.members)
        if (auto ok = validate_shape_topology(member); !ok) return ok;
      if (shape.collection == kMultiPolygon) return check_multipolygon(shape);
      return {};
  }
  return {};
}

Result<void> validate_topology(const Shape& shape) {
  if (count_segments(shape) > kMaxPlanarSegments)
    return Unexpected(
        spatial_error(SpatialErrorKind::LimitExceeded, "topology validation supports at most 4096 segments"));
  if (outside_exponent_range(shape))
    return Unexpected(spatial_error(SpatialErrorKind::NumericalFailure,
                                    "topology coordinate exponent range is 1e-100 to 1e100"));
  return validate_shape_topology(shape);
}

}  // namespace qdb
