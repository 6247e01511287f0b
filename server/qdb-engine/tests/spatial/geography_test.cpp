/*
 * Tests how a chart is chosen for one or two geographic shapes, and the check that refuses edges
 * between antipodal points. The chart's centre follows the sum of the positions' directions, and
 * it goes on the equator when a hemisphere centred there holds everything. Input that fits no open
 * hemisphere must give an error rather than a chart.
 */
#include "spatial/geography.h"

#include <gtest/gtest.h>

#include "spatial/measures.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Shape shape(std::string_view wkt) {
  auto r = wkt_read(wkt);
  EXPECT_TRUE(r) << wkt << ": " << r.error().text();
  return r ? r->shape : Shape{};
}

// An empty collection stands for the absent second shape: it adds no position to the choice.
const Shape kNone = [] {
  Shape s;
  s.kind = Shape::Kind::Collection;
  s.collection = kGeometryCollection;
  return s;
}();

constexpr std::string_view kNoHemisphere =
    "Spatial.UnsupportedOperation: geographic operation needs one open hemisphere; split the input into smaller regions";

TEST(Geography, ChooseChart) {
  struct Case {
    std::string_view first, second;
    double lon0, lat0;  // exact, but for a longitude marked near and a latitude off the equator
    bool near = false;
  };
  // In the polar ring the four directions cancel sideways, and the repeated first vertex leaves
  // cos 80 towards longitude 0 against a height of 5 sin 80, so the latitude is atan(5 tan 80) =
  // 87.98. In the line from (10 20) to (20 30) the vertex nearer the equator has the longer
  // horizontal part, which pulls the longitude below 15.
  const Case cases[] = {
      {"POLYGON ((0 80, 90 80, 180 80, -90 80, 0 80))", "", 0, 87.98},  // the closing vertex counts twice
      {"LINESTRING (0 0, 120 0)", "", 60, 0, true},
      {"LINESTRING (120 0, -120 0)", "", 180, 0},
      {"LINESTRING (0 0, 1 0)", "", 0.5, 0, true},
      {"LINESTRING (30 10, 30 -40, 30 60)", "", 30, 0},  // one meridian, inside the equator's hemisphere
      {"LINESTRING (10 20, 20 30)", "", 14.795498310298127, 0, true},  // the direction of the sum
      {"POINT EMPTY", "LINESTRING EMPTY", 0, 0},
      {"POINT (10 50)", "POINT (10 70)", 10, 0},
  };
  for (const auto& c : cases) {
    auto chart = choose_chart(shape(c.first), c.second.empty() ? kNone : shape(c.second));
    ASSERT_TRUE(chart) << c.first << ": " << chart.error().text();
    if (c.near) {
      EXPECT_NEAR(chart->lon0, c.lon0, 1e-9) << c.first;
    } else {
      EXPECT_EQ(chart->lon0, c.lon0) << c.first;
    }
    if (c.lat0 != 0) {
      // The expected latitude is written with two decimals only.
      EXPECT_NEAR(chart->lat0, c.lat0, 0.01) << c.first;
    } else {
      EXPECT_EQ(chart->lat0, 0) << c.first;
    }
    // Every position projects onto the chart chosen for it.
    EXPECT_TRUE(project_to_chart(*chart, shape(c.first))) << c.first;
  }
  struct Refused {
    std::string_view first, second;
  };
  // The first line surrounds the globe along the equator, and the others contain an antipodal
  // pair, within one shape or across the two. No open hemisphere holds either kind.
  for (const Refused& r : {Refused{"LINESTRING (0 0, 120 0, -120 0)", ""}, Refused{"LINESTRING (0 0, 1 0)", "LINESTRING (180 0, 179 0)"},
                           Refused{"MULTIPOINT (0 90, 0 -90)", ""}, Refused{"POINT (0 0)", "POINT (180 0)"}}) {
    auto chart = choose_chart(shape(r.first), r.second.empty() ? kNone : shape(r.second));
    ASSERT_FALSE(chart) << r.first;
    EXPECT_EQ(chart.error().text(), kNoHemisphere) << r.first;
  }
  // Apart, though no chart holds both: the other lies wholly opposite the
  // first's centre.
  auto first = choose_chart(shape("LINESTRING (0 0, 1 0)"), kNone);
  ASSERT_TRUE(first);
  EXPECT_TRUE(lies_opposite(first->origin, shape("LINESTRING (180 0, 179 0)")));
}

TEST(Geography, AntipodalEdges) {
  struct Case {
    std::string_view wkt;
    bool refused;
  };
  const Case cases[] = {
      {"LINESTRING (0 0, 180 0)", true},
      {"LINESTRING (10 0, 20 0, -160 0)", true},
      {"LINESTRING (0 90, 0 -90)", true},
      {"GEOMETRYCOLLECTION (POINT (0 0), POLYGON ((0 0, 10 0, 10 10, -170 -10, 0 0)))", true},
      {"LINESTRING (0 0, 179.999 0)", false},
      {"MULTIPOINT (0 0, 180 0)", false},  // points have no edges
      {"POLYGON ((0 0, 10 0, 10 10, 0 0))", false},
  };
  for (const auto& c : cases) {
    auto r = check_antipodal_edges(shape(c.wkt));
    EXPECT_EQ(r ? "" : r.error().text(), c.refused ? "Spatial.InvalidGeometry: antipodal edge endpoints are ambiguous" : "")
        << c.wkt;
  }
}

}  // namespace
}  // namespace qdb
