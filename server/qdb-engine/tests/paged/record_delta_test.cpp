#include "paged/record_delta.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Ids drawn from neighbourhoods that exercise the directory growing up and
// down, groups kept in the map far away from it, and the very last ids.
std::uint64_t pick_id(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return 5'000'000 + rng() % 2000;         // the first neighbourhood
    case 1: return 5'000'000 - rng() % 3'000'000;    // below it, pulling the directory down
    case 2: return 5'000'000 + rng() % 5'000'000;    // above it
    case 3: return (rng() % 8) * 40'000'000'003ULL;  // far apart: kept in the map
    case 4: return rng() % 40;                       // the lowest ids
    default: return UINT64_MAX - rng() % 40;         // the very last ids
  }
}

// The same puts and erases on a delta and on a std::map; every lookup, walk,
// range walk and successor search must agree.
TEST(RecordDelta, MatchesAMap) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  RecordDelta<std::uint64_t> delta;
  std::map<std::uint64_t, std::uint64_t> model;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t id = pick_id(rng);
      if (rng() % 5 == 0) {
        ASSERT_EQ(delta.erase(id), model.erase(id) == 1) << "erase " << id;
        continue;
      }
      const std::uint64_t value = rng() | 1;
      const auto it = model.find(id);
      const std::optional<std::uint64_t> before =
          it == model.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      if (rng() % 4 == 0) {
        ASSERT_EQ(delta.put_if_absent(id, value), !before) << "put_if_absent " << id;
        model.try_emplace(id, value);
      } else {
        ASSERT_EQ(delta.put(id, value), before) << "put " << id;
        model[id] = value;
      }
    }
    ASSERT_EQ(delta.size(), model.size());
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t id = pick_id(rng);
      const auto it = model.find(id);
      const std::uint64_t* got = delta.find(id);
      ASSERT_EQ(got != nullptr, it != model.end()) << "find " << id;
      if (got != nullptr) {
        ASSERT_EQ(*got, it->second) << "find " << id;
      }
      const auto next = model.lower_bound(id);
      const auto found = delta.first_at_or_after(id);
      ASSERT_EQ(found, next == model.end() ? std::nullopt : std::optional<std::uint64_t>(next->first))
          << "first at or after " << id;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> walked;
    delta.for_each([&](std::uint64_t id, std::uint64_t v) { walked.emplace_back(id, v); });
    ASSERT_EQ(walked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>(model.begin(), model.end())));
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t first = pick_id(rng);
      const std::uint64_t count = rng() % 3 == 0 ? UINT64_MAX : rng() % 100'000;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> in_range, expected;
      delta.for_each_in(first, count, [&](std::uint64_t id, std::uint64_t v) { in_range.emplace_back(id, v); });
      for (auto it = model.lower_bound(first); it != model.end() && it->first - first < count; ++it) {
        expected.push_back(*it);
      }
      ASSERT_EQ(in_range, expected) << "ids from " << first << " count " << count;
    }
  }
}

// Ascending and descending dense ids keep the directory small: a few bytes
// beyond the records themselves.
TEST(RecordDelta, DenseIdsTakeLittleBeyondTheirRecords) {
  for (const bool descending : {false, true}) {
    RecordDelta<std::uint64_t> delta;
    constexpr std::uint64_t kCount = 1 << 20;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      const std::uint64_t id = 1'000'000 + (descending ? kCount - 1 - i : i);
      delta.put(id, id);
    }
    ASSERT_EQ(delta.size(), kCount);
    EXPECT_LT(delta.memory_bytes(), kCount * sizeof(std::uint64_t) * 3 / 2) << "descending " << descending;
    std::uint64_t expect = 1'000'000;
    bool ordered = true;
    delta.for_each([&](std::uint64_t id, std::uint64_t v) { ordered = ordered && id == expect++ && v == id; });
    EXPECT_TRUE(ordered) << "descending " << descending;
  }
}

}  // namespace
}  // namespace qdb
