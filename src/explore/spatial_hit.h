// spatial_hit.h: which drawn value of the spatial view lies under the
// pointer. Works in screen points after projection, so the tolerances hold
// at every zoom. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qdb::app {

// A coordinate as the value holds it (x/longitude, y/latitude).
struct SpatialCoord {
  double x = 0, y = 0;
};

struct SpatialShape {
  enum class Kind : std::uint8_t { Point, Line, Area };
  Kind kind = Kind::Point;
  // Point: one coordinate; Line: the vertices.
  std::vector<SpatialCoord> coords;
  // Area: closed boundaries, the outer one first, then holes; the closing
  // edge is implied, a repeated first coordinate changes nothing.
  std::vector<std::vector<SpatialCoord>> rings;
};

// One drawn value; none when its coordinate system cannot be drawn.
using SpatialItem = std::optional<std::vector<SpatialShape>>;

inline constexpr float kPointHitRadius = 8.0f;
inline constexpr float kLineHitDistance = 6.0f;

namespace spatial_detail {

inline bool near_point(std::array<float, 2> p, float x, float y) {
  const float dx = p[0] - x, dy = p[1] - y;
  return dx * dx + dy * dy <= kPointHitRadius * kPointHitRadius;
}

inline bool near_segment(std::array<float, 2> a, std::array<float, 2> b, float x, float y) {
  const float ex = b[0] - a[0], ey = b[1] - a[1];
  const float len2 = ex * ex + ey * ey;
  float t = len2 > 0 ? ((x - a[0]) * ex + (y - a[1]) * ey) / len2 : 0.0f;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const float dx = a[0] + t * ex - x, dy = a[1] + t * ey - y;
  return dx * dx + dy * dy <= kLineHitDistance * kLineHitDistance;
}

}  // namespace spatial_detail

// The index of the item under (x, y): the last drawn wins; within an item
// the first shape hit decides. `project` maps a SpatialCoord to screen
// points (std::array<float, 2>). Points hit within 8, lines within 6,
// areas by the even-odd rule over all their boundaries (a hole is outside).
template <class Project>
std::optional<std::size_t> spatial_hit_test(std::span<const SpatialItem> items, const Project& project, float x,
                                            float y) {
  using spatial_detail::near_point;
  using spatial_detail::near_segment;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!items[i]) continue;
    for (const SpatialShape& s : *items[i]) {
      switch (s.kind) {
        case SpatialShape::Kind::Point:
          if (!s.coords.empty() && near_point(project(s.coords.front()), x, y)) return i;
          break;
        case SpatialShape::Kind::Line: {
          if (s.coords.size() < 2) break;
          std::array<float, 2> a = project(s.coords[0]);
          for (std::size_t k = 1; k < s.coords.size(); ++k) {
            const std::array<float, 2> b = project(s.coords[k]);
            if (near_segment(a, b, x, y)) return i;
            a = b;
          }
          break;
        }
        case SpatialShape::Kind::Area: {
          bool inside = false;
          for (const auto& ring : s.rings) {
            if (ring.empty()) continue;
            std::array<float, 2> prev = project(ring.back());
            for (const SpatialCoord& c : ring) {
              const std::array<float, 2> cur = project(c);
              const float x1 = prev[0], y1 = prev[1], x2 = cur[0], y2 = cur[1];
              if ((y < y1) != (y < y2) && x < (x2 - x1) * (y - y1) / (y2 - y1) + x1) inside = !inside;
              prev = cur;
            }
          }
          if (inside) return i;
          break;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace qdb::app
