// Group commit against a model of the disk: committers that come and go, and
// a periodic syncer beside them, race through the watermark over a file that
// records how far each finished data sync reached. No commit may be
// acknowledged before a finished sync covered it, and every wait must end.
// Meant to run under TSan too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/durability.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// What the committers wrote, and what a finished sync made durable: a sync
// covers what was written when it began, and counts only once it returns.
class ModelFile final : public File {
 public:
  explicit ModelFile(std::uint64_t seed) : seed_(seed) {}

  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> synced{0};
  std::atomic<std::uint64_t> syncs{0};

  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override { return std::size_t{0}; }
  Result<> write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  Result<> append(std::span<const std::uint8_t>) override { return {}; }
  Result<> sync() override { return data_sync(); }
  Result<> data_sync() override {
    const std::uint64_t covers = written.load(std::memory_order_acquire);
    const std::uint64_t n = syncs.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(std::mt19937_64(seed_ + n)() % 300));
    std::uint64_t s = synced.load(std::memory_order_relaxed);
    while (s < covers && !synced.compare_exchange_weak(s, covers, std::memory_order_release)) {
    }
    return {};
  }
  Result<std::uint64_t> size() const override { return std::uint64_t{0}; }
  Result<> truncate(std::uint64_t) override { return {}; }

 private:
  const std::uint64_t seed_;
};

TEST(GroupCommit, NoCommitIsAcknowledgedBeforeASyncCoversIt) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (int round = 0; round < 4; ++round) {
    auto file = std::make_shared<ModelFile>(seed + round);
    DurabilityWatermark w(file, 0);
    std::mutex writer;  // the database's writer exclusion
    std::uint64_t next = 0;
    std::atomic<int> early{0}, failed{0}, committing{0};
    std::vector<std::jthread> threads;
    // Committers that stop at different times leave the group smaller than
    // the last sync found it, so collectors also run out their waits.
    for (int t = 0; t < 8; ++t) {
      committing.fetch_add(1);
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(seed + round * 64 + t);
        for (int n = 20 + static_cast<int>(rng() % 100); n > 0; --n) {
          std::uint64_t lsn;
          {
            std::lock_guard lock(writer);
            lsn = ++next;
            file->written.store(lsn, std::memory_order_release);
            w.note_written(lsn);
          }
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
          if (!w.make_durable(lsn)) {
            failed.fetch_add(1);
          } else if (file->synced.load(std::memory_order_acquire) < lsn) {
            early.fetch_add(1);
          }
        }
        committing.fetch_sub(1);
      });
    }
    // The periodic syncer takes over whatever group is being collected.
    threads.emplace_back([&] {
      std::mt19937_64 rng(seed + round);
      while (committing.load() > 0) {
        if (!w.sync_written()) failed.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
    threads.clear();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(early.load(), 0) << "commits acknowledged before their sync finished";
    EXPECT_EQ(w.durable_lsn(), next);
    EXPECT_LE(file->synced.load(), next);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
