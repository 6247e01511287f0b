// SplitMix64 against its published outputs, and below() staying in range
// without bias on a bound that does not divide 2^64.
#include "util/split_mix.h"

#include <gtest/gtest.h>

#include <array>

namespace qdb {

TEST(SplitMix64, FirstOutputsFromSeedZeroAreThePublishedOnes) {
  SplitMix64 g;
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
}

TEST(SplitMix64, BelowStaysInRangeAndCoversIt) {
  SplitMix64 g{42};
  std::array<int, 3> seen{};
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t v = g.below(3);
    ASSERT_LT(v, 3u);
    ++seen[v];
  }
  for (int n : seen) EXPECT_GT(n, 900);
  EXPECT_EQ(g.below(1), 0u);
}

TEST(SplitMix64, UnitsStayInTheirIntervals) {
  SplitMix64 g{7};
  for (int i = 0; i < 1000; ++i) {
    const double u = g.unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LE(u, 1.0);
    const double h = g.half_open_unit();
    EXPECT_GE(h, 0.0);
    EXPECT_LT(h, 1.0);
  }
}

}  // namespace qdb
