// spatial_view.h: the spatial view's state per query tab and the arithmetic
// its canvas runs on: the cached projection of one group, the fitted view
// transform, the world-to-screen mapping and the polygon fill bands. Pure;
// the view draws what these compute.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shapes/spatial.h"

namespace qdb::app {

// Centre (projected units) and pixels per projected unit.
struct SpatialTransform {
  double cx = 0, cy = 0, scale = 1;
  bool operator==(const SpatialTransform&) const = default;
};

// One group's projected members, in member order, built once per result
// and group.
struct SpatialViewCache {
  std::vector<ProjectedValue> projected;
  std::uint64_t result_serial = 0;
  std::size_t group = 0;
  // The result's messages, then "{label}: {error}" per member not projected.
  std::vector<std::string> messages;
};

struct SpatialViewState {
  std::optional<SpatialTransform> transform;
  std::shared_ptr<const SpatialViewCache> cache;  // shared: states travel in messages
  std::uint64_t result_serial = 0;
  std::size_t group = 0;
  std::size_t selected = 0;
  bool operator==(const SpatialViewState&) const = default;
};
using SpatialViewStates = std::map<std::uint64_t, SpatialViewState>;

// Projects the group's members (one position counter for the whole run).
SpatialViewCache build_spatial_cache(const SpatialRows& rows, std::span<const SpatialDisplayValue* const> members,
                                     std::uint64_t result_serial, std::size_t group);

// The transform showing the bounds in a canvas of the size, with a margin of
// 8 % of the larger extent on every side; a single point fits an extent of
// max(1e-6·max(|x|, |y|), 1). Extents are taken as half-differences, so
// bounds near ±1e308 do not overflow; none when the scale would not be a
// finite positive number.
std::optional<SpatialTransform> spatial_fit(const SpatialBounds& bounds, double width, double height);

// A canvas rectangle in screen pixels.
struct ScreenRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};
// Screen coordinates are held within ±kScreenClamp before they become
// floats, so a far-off shape at a deep zoom stays finite.
inline constexpr double kScreenClamp = 1e7;
std::array<float, 2> spatial_to_screen(const SpatialTransform& t, const ScreenRect& r, double x, double y);

// Rings above this many positions together are outlined but not filled.
inline constexpr std::size_t kFillPositionLimit = 6000;
// One 2-pixel band of a fill: [x0, x1] around y.
struct FillBand {
  float y = 0, x0 = 0, x1 = 0;
  bool operator==(const FillBand&) const = default;
};
// The bands that fill one polygon (all its rings, even-odd) inside the
// canvas, appended to `out`: one every 2 px from the top of the shape (or
// the canvas) plus 1, each pair of crossings clamped to the canvas. A
// polygon wholly outside the canvas, or of more than kFillPositionLimit
// positions, gives none.
void fill_polygon_bands(std::span<const std::vector<std::array<float, 2>>> rings, const ScreenRect& r,
                        std::vector<FillBand>& out);

}  // namespace qdb::app
