// U64Map against std::unordered_map: seeded random inserts, assignments and
// erases over keys that collide in their probe runs, with every lookup and a
// full iteration compared.
#include "util/u64_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace qdb {
namespace QDB_FILE_LOCAL {

// Blocks of 16 ids and keys placed one by one probe differently: both
// forms run the same operations.
template <unsigned kBlockBits>
void expect_random_operations_match_a_model() {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    U64Map<std::string, kBlockBits> map;
    std::map<std::uint64_t, std::string> model;
    // Few distinct keys, some of them consecutive and some far apart, so
    // that probe runs form, wrap and are cut by erases.
    auto key = [&] { return rng() % 3 == 0 ? rng() % 64 : (rng() % 200) << 40; };
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t k = key();
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(map.try_emplace(k, std::to_string(step)).second, model.try_emplace(k, std::to_string(step)).second);
          break;
        case 1:
          map[k] = "a" + std::to_string(step);
          model[k] = "a" + std::to_string(step);
          break;
        default:
          EXPECT_EQ(map.erase(k), model.erase(k)) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(map.size(), model.size());
      const std::uint64_t probe = key();
      auto it = map.find(probe);
      ASSERT_EQ(it != map.end(), model.contains(probe));
      if (it != map.end()) {
        EXPECT_EQ(it->second, model.at(probe));
      }
    }
    std::map<std::uint64_t, std::string> seen;
    for (const auto& [k, v] : map) EXPECT_TRUE(seen.emplace(k, v).second);
    EXPECT_EQ(seen, model) << "seed " << seed;
  }
}

TEST(U64Map, RandomOperationsMatchAModel) {
  expect_random_operations_match_a_model<4>();
  expect_random_operations_match_a_model<0>();
}

// A map on huge pages grows from the ordinary allocator's slots to its own
// past 2 MiB (its last table, 12 MiB, faulted in on the pool's threads) and
// back to empty: every entry survives each move.
TEST(U64Map, AHugePageMapKeepsItsEntriesAcrossGrowthAndErase) {
  U64Map<std::uint64_t, 0, true> map;
  constexpr std::uint64_t kKeys = 300000;  // slots of 24 bytes: past 2 MiB at about 87,000
  for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(map.try_emplace(k * 7919, k).second);
  ASSERT_EQ(map.size(), kKeys);
  for (std::uint64_t k = 0; k < kKeys; k += 2) ASSERT_EQ(map.erase(k * 7919), 1u);
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    const std::uint64_t* v = map.get(k * 7919);
    if (k % 2 == 0) {
      ASSERT_EQ(v, nullptr) << k;
    } else {
      ASSERT_NE(v, nullptr) << k;
      ASSERT_EQ(*v, k);
    }
  }
  std::uint64_t sum = 0;
  for (const auto& [key, value] : map) sum += value;
  EXPECT_EQ(sum, (kKeys / 2) * (kKeys / 2));  // the odd numbers below kKeys
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(7919), map.end());
}

TEST(U64Map, AbsentKeysBesideALongRunAreFoundMissingAtOnce) {
  // Consecutive ids fill consecutive slots; ids whose home falls inside that
  // run must not walk it to its end (this would take minutes if they did).
  U64Map<int> map;
  constexpr std::uint64_t kRun = 300000;
  for (std::uint64_t k = 0; k < kRun; ++k) map[k] = 1;
  std::uint64_t found = 0;
  for (std::uint64_t k = 0; k < kRun; ++k) found += map.count((std::uint64_t{1} << 22) + k);
  EXPECT_EQ(found, 0u);
  for (std::uint64_t k = 0; k < kRun; k += 2) map.erase(k);
  EXPECT_EQ(map.size(), kRun / 2);
  EXPECT_TRUE(map.contains(kRun - 1));
  EXPECT_FALSE(map.contains(kRun - 2));
}

TEST(U64Map, ErasingByIteratorAndClearing) {
  U64Map<int> map = {{5, 50}, {6, 60}, {UINT64_MAX, 1}};
  map.erase(map.find(6));
  EXPECT_FALSE(map.contains(6));
  EXPECT_EQ(map.at(UINT64_MAX), 1);
  EXPECT_THROW(map.at(7), std::out_of_range);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

}  // namespace
}  // namespace qdb
