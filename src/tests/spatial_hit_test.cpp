#include <gtest/gtest.h>

#include <vector>

#include "explore/spatial_hit.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using Kind = SpatialShape::Kind;

// Screen = 2 × coordinate + (10, 20): the tolerances are in screen points.
std::array<float, 2> project(const SpatialCoord& c) {
  return {static_cast<float>(c.x * 2 + 10), static_cast<float>(c.y * 2 + 20)};
}

SpatialItem point(double x, double y) { return std::vector<SpatialShape>{{Kind::Point, {{x, y}}, {}}}; }
SpatialItem line(std::vector<SpatialCoord> c) { return std::vector<SpatialShape>{{Kind::Line, std::move(c), {}}}; }
SpatialItem area(std::vector<std::vector<SpatialCoord>> rings) {
  return std::vector<SpatialShape>{{Kind::Area, {}, std::move(rings)}};
}

std::optional<std::size_t> hit(const std::vector<SpatialItem>& items, float x, float y) {
  return spatial_hit_test(std::span<const SpatialItem>(items), project, x, y);
}

TEST(SpatialHitTest, TolerancesAreInScreenPoints) {
  // The point sits at screen (10, 20).
  const std::vector<SpatialItem> p{point(0, 0)};
  EXPECT_EQ(hit(p, 18, 20), 0u);         // exactly 8 away
  EXPECT_EQ(hit(p, 18.01f, 20), std::nullopt);
  EXPECT_EQ(hit(p, 10, 12), 0u);
  // The line runs from screen (10, 20) to (50, 20).
  const std::vector<SpatialItem> l{line({{0, 0}, {20, 0}})};
  EXPECT_EQ(hit(l, 30, 26), 0u);         // exactly 6 off its middle
  EXPECT_EQ(hit(l, 30, 26.1f), std::nullopt);
  EXPECT_EQ(hit(l, 55, 20), 0u);         // past its end, within 6 of the end point
  EXPECT_EQ(hit(l, 57, 20), std::nullopt);
  // Too short to be hit, and a degenerate segment measured from its point.
  EXPECT_EQ(hit({line({{0, 0}})}, 10, 20), std::nullopt);
  EXPECT_EQ(hit({line({{0, 0}, {0, 0}})}, 14, 20), 0u);
  // Items that cannot be drawn are never hit.
  EXPECT_EQ(hit({SpatialItem{}}, 10, 20), std::nullopt);
}

TEST(SpatialHitTest, LaterItemsWinAndHolesAreOutside) {
  // Outer square screen (10,20)-(110,120), hole (50,60)-(70,80).
  const std::vector<std::vector<SpatialCoord>> square_with_hole{{{0, 0}, {50, 0}, {50, 50}, {0, 50}},
                                                                {{20, 20}, {30, 20}, {30, 30}, {20, 30}}};
  const std::vector<SpatialItem> items{point(25, 25), area(square_with_hole), area(square_with_hole)};
  EXPECT_EQ(hit(items, 20, 30), 2u);  // inside both areas: the last drawn
  EXPECT_EQ(hit(items, 60, 70), 0u);  // in the holes: the point beneath
  EXPECT_EQ(hit(items, 200, 200), std::nullopt);
  // A closing coordinate repeated changes nothing.
  const std::vector<SpatialItem> closed{area({{{0, 0}, {50, 0}, {50, 50}, {0, 50}, {0, 0}}})};
  const std::vector<SpatialItem> open{area({{{0, 0}, {50, 0}, {50, 50}, {0, 50}}})};
  for (auto [x, y] : {std::pair{20.0f, 30.0f}, {109.0f, 119.0f}, {111.0f, 60.0f}, {5.0f, 60.0f}}) {
    EXPECT_EQ(hit(closed, x, y), hit(open, x, y)) << x << "," << y;
  }
  // Within one item the first shape hit decides, whatever follows.
  SpatialItem two = point(100, 100);
  two->push_back(SpatialShape{Kind::Point, {{0, 0}}, {}});
  EXPECT_EQ(hit({two}, 10, 20), 0u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
