#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "index/posting.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::vector<std::uint64_t> ids_of(const Posting& p) {
  std::vector<std::uint64_t> out;
  p.for_each([&](NodeId id) {
    out.push_back(id.value);
    return true;
  });
  return out;
}

// Additions and removals against a std::set, in runs that append in order,
// land anywhere, or clear a stretch, so that chunks fill, split, shrink and
// merge; every answer and the whole list must agree.
TEST(PostingTest, MatchesASetModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20; ++round) {
    Posting posting;
    std::set<std::uint64_t> model;
    const std::uint64_t span = 1 + rng() % 5000;
    std::uint64_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t kind = rng() % 10;
      std::uint64_t id = rng() % span;
      bool want = false;
      bool got = false;
      if (kind < 3) {
        id = next++;
        want = model.insert(id).second;
        got = posting.add(NodeId(id));
      } else if (kind < 6) {
        want = model.insert(id).second;
        got = posting.add(NodeId(id));
      } else if (kind < 8) {
        want = model.erase(id) != 0;
        got = posting.remove(NodeId(id));
      } else {
        // A stretch cleared in order leaves chunks small beside full ones.
        const std::uint64_t end = id + rng() % 400;
        for (std::uint64_t at = id; at < end; ++at) {
          ASSERT_EQ(posting.remove(NodeId(at)), model.erase(at) != 0) << "step " << step << " id " << at;
        }
        continue;
      }
      ASSERT_EQ(got, want) << "step " << step << (kind < 8 && kind >= 6 ? " remove " : " add ") << id;
      ASSERT_EQ(posting.size(), model.size()) << "step " << step;
      ASSERT_EQ(posting.empty(), model.empty()) << "step " << step;
      if (step % 500 == 0) {
        ASSERT_EQ(ids_of(posting), std::vector<std::uint64_t>(model.begin(), model.end())) << "step " << step;
      }
    }
    EXPECT_EQ(ids_of(posting), std::vector<std::uint64_t>(model.begin(), model.end()));
  }
}

// A posting moves with its ids in each of its forms (none, one inline, a
// set), leaving the one moved from empty; a set that shrinks to one id and
// grows again keeps answering.
TEST(PostingTest, MovesEachFormWhole) {
  for (const std::vector<std::uint64_t>& ids :
       {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{7}, std::vector<std::uint64_t>{3, 9, 5}}) {
    Posting from;
    for (std::uint64_t id : ids) from.add(NodeId(id));
    std::vector<std::uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    Posting moved(std::move(from));
    EXPECT_EQ(ids_of(moved), sorted);
    EXPECT_TRUE(from.empty());
    Posting assigned;
    assigned.add(NodeId(100));
    assigned.add(NodeId(101));
    assigned = std::move(moved);
    EXPECT_EQ(ids_of(assigned), sorted);
    EXPECT_EQ(assigned.is_one(), sorted.size() == 1);
    EXPECT_TRUE(moved.empty());
  }
  Posting p;
  p.add(NodeId(1));
  p.add(NodeId(2));
  EXPECT_TRUE(p.remove(NodeId(1)));
  EXPECT_TRUE(p.is_one());
  EXPECT_EQ(ids_of(p), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(p.add(NodeId(2)));
  EXPECT_TRUE(p.add(NodeId(0)));
  EXPECT_EQ(ids_of(p), (std::vector<std::uint64_t>{0, 2}));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
