// A flush of every paged structure is cut by a crash after each file
// operation in turn; the reopened structures must show the generation before
// the flush or the one it wrote, whole, and the latter whenever the flush
// reported success.
#include <gtest/gtest.h>

#include "structs_crash_scenario.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::capture;
using testing::flush_all;
using testing::Snapshot;
using testing::StoreHarness;
using testing::Structures;

Structures open_all(StoreHarness& h) {
  auto s = Structures::open(h.view());
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(s).value();
}

TEST(StructsCrash, CrashAtEveryStepOfAFlush) {
  bool finished = false;
  std::uint64_t steps = 0;
  std::set<int> seen;
  for (std::uint64_t k = 0; !finished; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " operations");
    std::mt19937_64 rng(42);
    std::set<std::uint64_t> blob_ids;
    StoreHarness h(8);  // small packs: the flush opens several
    Structures s = open_all(h);
    testing::apply_workload(s, h.view(), rng, blob_ids, 120);
    ASSERT_TRUE(flush_all(*h.store, s, 1));
    const Snapshot before = capture(s, h.view(), blob_ids);
    testing::apply_workload(s, h.view(), rng, blob_ids, 120);
    const Snapshot after = capture(s, h.view(), blob_ids);
    ASSERT_FALSE(before == after);

    h.fs->die_after(k);
    const bool ok = flush_all(*h.store, s, 2).has_value();
    const bool died = h.fs->dead();
    EXPECT_TRUE(ok || died);
    h.reopen(true);
    Structures again = open_all(h);
    const Snapshot got = capture(again, h.view(), blob_ids);
    if (ok) {
      EXPECT_TRUE(got == after) << "an acknowledged flush was lost";
    } else {
      EXPECT_TRUE(got == before || got == after) << "a reopened generation mixes two flushes";
    }
    seen.insert(got == after ? 1 : 0);
    // The reopened structures take the next flush.
    testing::apply_workload(again, h.view(), rng, blob_ids, 20);
    const Snapshot next = capture(again, h.view(), blob_ids);
    ASSERT_TRUE(flush_all(*h.store, again, 3));
    h.reopen();
    Structures third = open_all(h);
    EXPECT_TRUE(capture(third, h.view(), blob_ids) == next);
    finished = !died;
    steps = k;
    ASSERT_LT(k, 2000u);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1}));
  EXPECT_GT(steps, 10u);
}

}  // namespace
}  // namespace qdb
