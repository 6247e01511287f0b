// DenseIdSet against std::unordered_set: seeded random inserts of ids mostly
// dense, some far past them, with every answer and membership compared, and
// the bitset's bound kept.
#include "util/dense_id_set.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(DenseIdSet, RandomInsertsMatchAModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    DenseIdSet set;
    std::unordered_set<std::uint64_t> model;
    for (int step = 0; step < 200000; ++step) {
      // Mostly ids below 300k; some far ones, and some that the bitset
      // only covers once it has grown (a far id seen first, then again).
      std::uint64_t id;
      switch (rng() % 16) {
        case 0: id = rng(); break;
        case 1: id = 1'000'000 + rng() % 4'000'000; break;
        default: id = rng() % 300'000; break;
      }
      ASSERT_EQ(set.insert(id), model.insert(id).second) << "seed " << seed << " step " << step << " id " << id;
      if (step % 1000 == 0) {
        const std::uint64_t probe = rng() % 5'000'000;
        EXPECT_EQ(set.contains(probe), model.contains(probe));
      }
    }
    EXPECT_EQ(set.size(), model.size());
    for (std::uint64_t id : model) EXPECT_TRUE(set.contains(id));
    EXPECT_LE(set.bitset_words(), DenseIdSet::kFloorWords + 8 * set.size());
  }
}

TEST(DenseIdSet, FarIdsStayOutOfTheBitset) {
  DenseIdSet set;
  for (std::uint64_t k = 1; k <= 1000; ++k) EXPECT_TRUE(set.insert(k << 40));
  EXPECT_EQ(set.bitset_words(), 0u);
  EXPECT_FALSE(set.insert(std::uint64_t{7} << 40));
  EXPECT_TRUE(set.insert(5));
  EXPECT_EQ(set.size(), 1001u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
