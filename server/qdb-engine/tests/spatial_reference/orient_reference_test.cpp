// orient2d against CGAL's exact predicates on random near-collinear triples.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "spatial/planar.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;

TEST(OrientReference, SignsMatchCgal) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coord(-1000, 1000), unit(0, 1);
  std::uniform_int_distribution<int> ulps(-4, 4), scale(-60, 60);
  int zeros = 0, exact_path = 0;
  for (int i = 0; i < 200000; ++i) {
    const double m = std::ldexp(1.0, scale(rng));
    const Coord a{coord(rng) * m, coord(rng) * m, 0};
    const Coord b{coord(rng) * m, coord(rng) * m, 0};
    // c on the line through a and b, rounded, then moved by a few ulps.
    const double t = i % 3 == 0 ? std::round(unit(rng) * 8) - 2 : unit(rng) * 4 - 1;
    Coord c{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 0};
    for (int k = ulps(rng); k != 0; k -= k > 0 ? 1 : -1) c.x = std::nextafter(c.x, k > 0 ? INFINITY : -INFINITY);
    const double ours = orient2d(a, b, c);
    const auto theirs = CGAL::orientation(K::Point_2(a.x, a.y), K::Point_2(b.x, b.y), K::Point_2(c.x, c.y));
    const int want = theirs == CGAL::LEFT_TURN ? 1 : theirs == CGAL::RIGHT_TURN ? -1 : 0;
    ASSERT_EQ((ours > 0) - (ours < 0), want)
        << fmt::format("a ({:a}, {:a}) b ({:a}, {:a}) c ({:a}, {:a})", a.x, a.y, b.x, b.y, c.x, c.y);
    zeros += want == 0;
    const double l = (a.x - c.x) * (b.y - c.y), r = (a.y - c.y) * (b.x - c.x);
    exact_path += !(std::fabs(l - r) > (std::fabs(l) + std::fabs(r)) * 3.3306690738754716e-16);
  }
  // The cases must reach the exact path, and exact zeros must occur.
  EXPECT_GT(exact_path, 10000);
  EXPECT_GT(zeros, 100);
}

}  // namespace
}  // namespace qdb
