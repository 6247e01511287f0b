// Frames left to the commit log's sync thread, against the writer that goes
// on appending, reading its records back and sealing, and a reader of the
// watermark beside them: the durable LSN only rises, never passes what is
// written, and reaches the last frame once the writer settles; every frame
// comes back at the next open. Meant to run under TSan too.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(LogSyncBehind, TheWriterAppendsReadsAndSealsBesideTheSyncThread) {
  constexpr std::uint64_t kFrames = 300;
  auto fs = std::make_shared<FaultFileSystem>();
  auto log = testing::open_log(fs, "/db", Durability::Sync);
  const std::shared_ptr<DurabilityWatermark> watermark = log->watermark();
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load(std::memory_order_acquire)) {
      const std::uint64_t durable = watermark->durable_lsn();
      if (durable < last || durable > watermark->written_lsn()) broken.fetch_add(1);
      last = durable;
    }
  });
  for (std::uint64_t lsn = 1; lsn <= kFrames; ++lsn) {
    const std::vector<Mutation> ms = testing::frame_for(lsn);
    const auto locs = log->append(ms, true);
    ASSERT_TRUE(locs) << locs.error().to_string();
    if (lsn % 7 == 0) {
      // A read finds the frame in the file at once.
      const auto back = log->read_record_at(locs->back());
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, ms.back());
    }
    if (lsn % 50 == 0) {
      ASSERT_TRUE(log->seal_active());
      // A seal settles every frame before it.
      EXPECT_EQ(watermark->durable_lsn(), lsn);
    }
  }
  ASSERT_TRUE(log->settle_sync_behind());
  EXPECT_EQ(watermark->durable_lsn(), kFrames);
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  fs->crash();
  log.reset();
  EXPECT_EQ(testing::workload_lsns(*testing::open_log(fs, "/db", Durability::Sync)), testing::iota_lsns(1, kFrames));
}

}  // namespace
}  // namespace qdb
