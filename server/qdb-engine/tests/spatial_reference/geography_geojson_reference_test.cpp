// Linearised geographic arcs measured with GeographicLib on the sphere: at
// every fraction of every output chord, the straight lon/lat point lies within
// the budget of the great-circle point at the same fraction, so the exported
// line never strays further from the arc than asked.
#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/GeodesicLine.hpp>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/geography_geojson.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr double kRadius = 6378137;

TEST(GeographyGeoJsonReference, ChordsStayWithinTheBudget) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const GeographicLib::Geodesic sphere(kRadius, 0);
  double worst_ratio = 0;
  int arcs = 0;
  for (int i = 0; i < 300; ++i) {
    const Coord a{uniform(-180, 180), uniform(-85, 85), 0};
    const Coord b{std::clamp(a.x + uniform(-120, 120), -180.0, 180.0), std::clamp(a.y + uniform(-60, 60), -85.0, 85.0), 0};
    const double budget = std::pow(10.0, uniform(2, 6));
    std::uint32_t counter = 0;
    std::vector<Coord> out{a};
    if (!geography_geojson_lines(a, b, 0, counter, budget, out)) continue;  // too fine for the position budget
    ++arcs;
    for (std::size_t k = 0; k + 1 < out.size(); ++k) {
      const Coord& p = out[k];
      Coord q = out[k + 1];
      double s12 = 0;
      sphere.Inverse(p.y, p.x, q.y, q.x, s12);
      const GeographicLib::GeodesicLine arc = sphere.InverseLine(p.y, p.x, q.y, q.x);
      // The chord runs the short way round in longitude, as the unwrapped export writes it.
      double dx = q.x - p.x;
      while (dx > 180) dx -= 360;
      while (dx < -180) dx += 360;
      for (int j = 1; j < 16; ++j) {
        const double t = j / 16.0;
        double lat = 0, lon = 0;
        arc.Position(t * s12, lat, lon);
        double deviation = 0;
        sphere.Inverse(lat, lon, p.y + t * (q.y - p.y), p.x + t * dx, deviation);
        worst_ratio = std::max(worst_ratio, deviation / budget);
        ASSERT_LE(deviation, budget) << fmt::format("chord {} {} to {} {} at {}", p.x, p.y, q.x, q.y, t);
      }
    }
  }
  EXPECT_GT(arcs, 100);
  RecordProperty("worst_deviation_over_budget", fmt::format("{:.3f}", worst_ratio));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
