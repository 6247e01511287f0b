// Seeded crash loops over all paged structures: rounds of changes and
// flushes, each flush cut by a crash at a random file operation or failed by
// a single fault, the structures reopened after every crash and compared with
// the last published state. Label: slow.
#include <random>

#include <gtest/gtest.h>

#include "structs_crash_scenario.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::capture;
using testing::flush_all;
using testing::Snapshot;
using testing::StoreHarness;
using testing::Structures;

TEST(StructsSoak, RandomCrashesDuringFlushes) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uint64_t crashes = 0, faults = 0;
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    StoreHarness h(4 + rng() % 64);
    auto opened = Structures::open(h.view());
    ASSERT_TRUE(opened);
    Structures s = std::move(*opened);
    std::set<std::uint64_t> blob_ids;
    Snapshot published = capture(s, h.view(), blob_ids);
    std::uint64_t watermark = 0;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      testing::apply_workload(s, h.view(), rng, blob_ids, 1 + static_cast<int>(rng() % 80));
      const Snapshot wanted = capture(s, h.view(), blob_ids);
      const std::uint64_t generation = h.view().generation->manifest.generation;
      const std::uint64_t how = rng() % 3;
      if (how == 0) h.fs->die_after(rng() % 60);
      if (how == 1) h.fs->add_fault(Fault::on(static_cast<FsOp>(rng() % kFsOpCount), 1 + rng() % 4).with_error(ENOSPC));
      const bool ok = flush_all(*h.store, s, ++watermark).has_value();
      h.fs->clear_faults();
      if (ok) published = wanted;
      // A process told to die does so even when the flush got through first.
      if (how == 0 || (!ok && h.store->write_failed())) {
        ++crashes;
        h.reopen(true);
        auto again = Structures::open(h.view());
        ASSERT_TRUE(again) << again.error().to_string();
        s = std::move(*again);
        const Snapshot got = capture(s, h.view(), blob_ids);
        ASSERT_TRUE(got == published || (!ok && got == wanted)) << "reopened state is neither generation";
        published = got;
      } else if (!ok && h.view().generation->manifest.generation != generation) {
        // The flush failed after its generation was published (pruning or
        // pack deletion): the database must be reopened, and finds it.
        ++faults;
        h.reopen();
        auto again = Structures::open(h.view());
        ASSERT_TRUE(again) << again.error().to_string();
        s = std::move(*again);
        ASSERT_TRUE(capture(s, h.view(), blob_ids) == wanted);
        published = wanted;
      } else if (!ok) {
        ++faults;
        // A failed flush keeps every change pending: reads are unchanged.
        ASSERT_TRUE(capture(s, h.view(), blob_ids) == wanted);
      }
    }
    h.reopen(true);
    auto last = Structures::open(h.view());
    ASSERT_TRUE(last);
    ASSERT_TRUE(capture(*last, h.view(), blob_ids) == published);
  }
  EXPECT_GT(crashes, 0u);
  EXPECT_GT(faults, 0u);
}

}  // namespace
}  // namespace qdb
