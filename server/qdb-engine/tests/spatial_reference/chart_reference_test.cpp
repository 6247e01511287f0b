// Gnomonic charts against GeographicLib's gnomonic on the sphere and PROJ's
// gnom projection: random centres and points of the open hemisphere.
#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/Gnomonic.hpp>
#include <proj.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "spatial/chart.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr double kRadius = 6378137;

// Relative to the larger of the reference and the radius: plane coordinates
// near the centre are small differences of unit-scale terms.
void expect_close(double ours, double ref, const std::string& what) {
  EXPECT_LE(std::fabs(ours - ref), 1e-12 * std::max(std::fabs(ref), kRadius)) << what << " ours " << ours << " ref " << ref;
}

TEST(ChartReference, GnomonicMatchesGeographicLibAndProj) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-89, 89), unit(0, 1);
  const GeographicLib::Geodesic sphere(kRadius, 0);
  const GeographicLib::Gnomonic gnomonic(sphere);
  PJ_CONTEXT* ctx = proj_context_create();
  int compared = 0;
  for (int centre = 0; centre < 40; ++centre) {
    // Whole degrees and the equator now and then: the special angles' paths.
    double lon0 = centre % 4 == 0 ? std::round(lon(rng)) : lon(rng);
    double lat0 = centre % 5 == 0 ? 0.0 : lat(rng);
    const Chart chart = chart_at(lon0, lat0);
    PJ* pj = proj_create(ctx, fmt::format("+proj=gnom +R={} +lat_0={:.17g} +lon_0={:.17g}", kRadius, lat0, lon0).c_str());
    ASSERT_NE(pj, nullptr);
    for (int i = 0; i < 50; ++i) {
      // A point within 80 degrees of the centre, along a random bearing.
      double plat, plon, azi;
      sphere.Direct(lat0, lon0, unit(rng) * 360 - 180, unit(rng) * 80 * kRadius * kDegreesToRadians,
                    plat, plon, azi);
      Shape p;
      p.point = Coord{plon, plat, 0};
      auto projected = project_to_chart(chart, p);
      ASSERT_TRUE(projected) << projected.error().text();
      const double u = projected->point->x * kRadius, v = projected->point->y * kRadius;
      double gx, gy, gazi, grk;
      gnomonic.Forward(lat0, lon0, plat, plon, gx, gy, gazi, grk);
      const std::string what = fmt::format("centre ({}, {}) point ({}, {})", lon0, lat0, plon, plat);
      expect_close(u, gx, what + " x against GeographicLib");
      expect_close(v, gy, what + " y against GeographicLib");
      PJ_COORD in = proj_coord(proj_torad(plon), proj_torad(plat), 0, 0);
      const PJ_COORD out = proj_trans(pj, PJ_FWD, in);
      expect_close(u, out.xy.x, what + " x against PROJ");
      expect_close(v, out.xy.y, what + " y against PROJ");
      // And back, to the source position.
      const Shape back = unproject_from_chart(chart, *projected);
      EXPECT_NEAR(back.point->y, plat, 1e-9) << what;
      EXPECT_NEAR(wrap_degrees(back.point->x - plon), 0, 1e-9) << what;
      ++compared;
    }
    proj_destroy(pj);
  }
  proj_context_destroy(ctx);
  EXPECT_EQ(compared, 2000);
}

}  // namespace
}  // namespace qdb
