/*
 * Feeds the same random puts and erases to an IdChanges and a std::map and compares what each call
 * returns, so the map decides what is right. Each seed drives two pairs, live and older, which are
 * then combined by overlay and by merge_under and checked against one merged map. The merge comes
 * last because it changes live.
 */
#include "paged/id_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qdb {
namespace QDB_FILE_LOCAL {

// Rebuilds a map from the sorted words. The strict < makes a repeated id fail as well as one out
// of order.
std::map<std::uint64_t, bool> ascending(const IdChanges& c) {
  std::map<std::uint64_t, bool> out;
  const IdChanges::Words words = c.sorted_words();
  IdChanges::for_each(words.begin(), words.end(), [&](std::uint64_t id, bool m) {
    EXPECT_TRUE(out.empty() || out.rbegin()->first < id) << "not ascending at " << id;
    out.emplace(id, m);
  });
  return out;
}

// Ids crowd a few words (word edges, bit 63) and reach the top of the range.
std::uint64_t pick(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 256;
    case 1:
      return UINT64_MAX - rng() % 130;
    case 2:
      return (rng() % 8) * 64 + 63;
    default:
      return rng() % 100000;
  }
}

TEST(IdChanges, MatchesAStdMap) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    IdChanges live, older;
    std::map<std::uint64_t, bool> live_model, older_model;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t id = pick(rng);
      const bool member = (rng() & 1) != 0;
      const bool on_older = rng() % 4 == 0;
      IdChanges& c = on_older ? older : live;
      auto& model = on_older ? older_model : live_model;
      switch (rng() % 3) {
        case 0:
        case 1: {
          // put returns what the id held before, so the model is read first and changed after. A
          // recorded false differs from no entry, which gives nullopt.
          std::optional<bool> prior;
          if (auto it = model.find(id); it != model.end()) prior = it->second;
          ASSERT_EQ(c.put(id, member), prior) << id;
          model[id] = member;
          break;
        }
        default:
          ASSERT_EQ(c.erase(id), model.erase(id) == 1) << id;
      }
      const std::uint64_t probe = pick(rng);
      std::optional<bool> want;
      if (auto it = model.find(probe); it != model.end()) want = it->second;
      ASSERT_EQ(c.find(probe), want) << probe;
      ASSERT_EQ(c.size(), model.size());
      ASSERT_EQ(c.empty(), model.empty());
    }
    ASSERT_EQ(ascending(live), live_model);
    ASSERT_EQ(ascending(older), older_model);

    std::map<std::uint64_t, bool> over = older_model;
    // Live wins: older {5: true} under live {5: false} gives {5: false}.
    for (const auto& [id, m] : live_model) over[id] = m;
    IdChanges::Words words = IdChanges::overlay(older.sorted_words(), live.sorted_words());
    std::map<std::uint64_t, bool> seen;
    IdChanges::for_each(words.begin(), words.end(), [&](std::uint64_t id, bool m) { seen.emplace(id, m); });
    EXPECT_EQ(seen, over);

    live.merge_under(older);
    EXPECT_EQ(ascending(live), over);
    EXPECT_EQ(live.size(), over.size());
  }
}

}  // namespace
}  // namespace qdb
