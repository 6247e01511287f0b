/*
 * Takes spatial values from projection to drawable screen geometry. Projection runs once into a
 * cache that does not depend on the canvas size; a fit of projected bounds then gives the centre
 * and scale that turn each position into screen floats. The polygon fill works on those screen
 * floats, not on projected units. The functions share no state and pass everything through
 * arguments and results.
 */
#include "shapes/spatial_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qdb::app {

SpatialViewCache build_spatial_cache(const SpatialRows& rows, std::span<const SpatialDisplayValue* const> members,
                                     std::uint64_t result_serial, std::size_t group) {
  SpatialViewCache c;
  c.result_serial = result_serial;
  c.group = group;
  c.messages = rows.messages;
  const SpatialProjection projection = projection_for(members);
  std::size_t projected = 0;
  c.projected.reserve(members.size());
  for (const SpatialDisplayValue* m : members) {
    // A member that fails still gets its entry, so projected[i] always belongs to members[i].
    c.projected.push_back(project_value(*m, projection, projected));
    if (!c.projected.back()) c.messages.push_back(fmt::format("{}: {}", m->label, c.projected.back().error()));
  }
  return c;
}

std::optional<SpatialTransform> spatial_fit(const SpatialBounds& b, double width, double height) {
  // Halves first: max − min of two values near ±1e308 is infinite, the
  // halves' difference never is.
  const double hw = std::max(b.max_x / 2 - b.min_x / 2, 0.0);
  const double hh = std::max(b.max_y / 2 - b.min_y / 2, 0.0);
  // Bounds of 10 by 4 on a 116 by 58 canvas give he = 5 and scale min(29 / 2.9, 14.5 / 1.4) = 10:
  // the shape is 100 px wide with 8 px on each side.
  double he = std::max(hw, hh);
  if (!(he > 0)) he = std::max(1e-6 * std::max(std::abs(b.min_x), std::abs(b.min_y)), 1.0) / 2;
  // Halved once more so the margin cannot overflow either.
  const double scale = std::min((width / 4) / (hw / 2 + 0.08 * he), (height / 4) / (hh / 2 + 0.08 * he));
  // A canvas of zero width or height ends here, since its scale is 0.
  if (!std::isfinite(scale) || !(scale > 0)) return std::nullopt;
  const SpatialTransform t{b.min_x / 2 + b.max_x / 2, b.min_y / 2 + b.max_y / 2, scale};
  if (!std::isfinite(t.cx) || !std::isfinite(t.cy)) return std::nullopt;
  return t;
}

std::array<float, 2> spatial_to_screen(const SpatialTransform& t, const ScreenRect& r, double x, double y) {
  const double sx = (x - t.cx) * t.scale + (r.left + r.right) / 2;
  // Screen y grows downwards, so the projected y is subtracted.
  const double sy = (r.top + r.bottom) / 2 - (y - t.cy) * t.scale;
  const auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -kScreenClamp, kScreenClamp); };
  return {static_cast<float>(clamp(sx)), static_cast<float>(clamp(sy))};
}

void fill_polygon_bands(std::span<const std::vector<std::array<float, 2>>> rings, const ScreenRect& r,
                        std::vector<FillBand>& out) {
  std::size_t count = 0;
  float ymin = 0, ymax = 0, xmin = 0, xmax = 0;
  bool any = false;
  for (const auto& ring : rings) {
    count += ring.size();
    for (const auto& p : ring) {
      if (!any) {
        xmin = xmax = p[0];
        ymin = ymax = p[1];
        any = true;
        continue;
      }
      xmin = std::min(xmin, p[0]);
      xmax = std::max(xmax, p[0]);
      ymin = std::min(ymin, p[1]);
      ymax = std::max(ymax, p[1]);
    }
  }
  if (!any || count > kFillPositionLimit) return;
  const auto left = static_cast<float>(r.left), right = static_cast<float>(r.right);
  const auto top = static_cast<float>(r.top), bottom = static_cast<float>(r.bottom);
  if (xmax < left || xmin > right || ymax < top || ymin > bottom) return;
  std::vector<float> xs;
  // Each y is the middle of its band: a shape from 10 to 15 is sampled at 11 and 13.
  for (float y = std::max(ymin, top) + 1; y < std::min(ymax, bottom); y += 2) {
    xs.clear();
    for (const auto& ring : rings) {
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& a = ring[i];
        const auto& b = ring[(i + 1) % ring.size()];
        // Counting a vertex at exactly y on one side only keeps a crossing there from being added
        // twice. It also skips horizontal edges, so the division below never meets a zero height.
        if ((a[1] <= y) == (b[1] <= y)) continue;
        xs.push_back(a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]));
      }
    }
    std::sort(xs.begin(), xs.end());
    // Crossings at 10, 20, 30 and 40 fill 10–20 and 30–40, which leaves a hole open.
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      const float x0 = std::clamp(xs[i], left, right), x1 = std::clamp(xs[i + 1], left, right);
      if (x1 > x0) out.push_back({y, x0, x1});
    }
  }
}

}  // namespace qdb::app
