// Group commit against a model of the disk: committers that come and go, and
// a periodic syncer beside them, race through the watermark over a file that
// records how far each finished data sync reached. No commit may be
// acknowledged before a finished sync covered it, and every wait must end.
// Meant to run under TSan too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/durability.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A file that only syncs: the tests say how far the committers wrote, and
// each sync how far it made durable.
class SyncOnlyFile : public File {
 public:
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> synced{0};

  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override { return std::size_t{0}; }
  Result<> write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  Result<> append(std::span<const std::uint8_t>) override { return {}; }
  Result<> sync() override { return data_sync(); }
  Result<std::uint64_t> size() const override { return std::uint64_t{0}; }
  Result<> truncate(std::uint64_t) override { return {}; }
};

// What the committers wrote, and what a finished sync made durable: a sync
// covers what was written when it began, and counts only once it returns.
// The sync numbered `fail_at` (when set) fails instead, and covers nothing.
class ModelFile final : public SyncOnlyFile {
 public:
  explicit ModelFile(std::uint64_t seed, std::optional<std::uint64_t> fail_at = std::nullopt)
      : seed_(seed), fail_at_(fail_at) {}

  std::atomic<std::uint64_t> syncs{0};

  Result<> data_sync() override {
    const std::uint64_t covers = written.load(std::memory_order_acquire);
    const std::uint64_t n = syncs.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(std::mt19937_64(seed_ + n)() % 300));
    if (fail_at_ == n) return Unexpected(EngineError::io("model disk failed"));
    std::uint64_t s = synced.load(std::memory_order_relaxed);
    while (s < covers && !synced.compare_exchange_weak(s, covers, std::memory_order_release)) {
    }
    return {};
  }

 private:
  const std::uint64_t seed_;
  const std::optional<std::uint64_t> fail_at_;
};

// A file whose syncs wait at a gate: the test lets each one through.
class GatedFile final : public SyncOnlyFile {
 public:
  // Returns once `n` syncs have started.
  void await_started(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  // Lets the next waiting sync finish, failing when `ok` is false.
  void release(bool ok = true) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(ok);
    cv_.notify_all();
  }

  Result<> data_sync() override {
    const std::uint64_t covers = written.load(std::memory_order_acquire);
    std::unique_lock lock(mutex_);
    const std::size_t n = started_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return outcomes_.size() > n; });
    if (!outcomes_[n]) return Unexpected(EngineError::io("gated disk failed"));
    synced.store(std::max(synced.load(), covers), std::memory_order_release);
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t started_ = 0;
  std::vector<bool> outcomes_;
};

// A committer on its own thread: make_durable's outcome once it returned.
struct Committer {
  std::atomic<bool> done{false};
  std::optional<Result<>> outcome;
  std::uint64_t synced_at_return = 0;
  std::jthread thread;

  Committer(DurabilityWatermark& w, GatedFile& file, std::uint64_t lsn) {
    file.written.store(lsn, std::memory_order_release);
    w.note_written(lsn);
    thread = std::jthread([&w, &file, lsn, this] {
      outcome = w.make_durable(lsn);
      synced_at_return = file.synced.load(std::memory_order_acquire);
      done.store(true, std::memory_order_release);
    });
  }
};

// Waits until `pred` holds, for at most a few seconds.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(GroupCommit, ASyncWakesOnlyTheCommittersItCovered) {
  auto file = std::make_shared<GatedFile>();
  DurabilityWatermark w(file, 0);
  Committer first(w, *file, 1);  // syncs at once: no group to collect yet
  file->await_started(1);
  // Written after the running sync began: it cannot cover them.
  Committer second(w, *file, 2);
  Committer third(w, *file, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  file->release();
  ASSERT_TRUE(eventually([&] { return first.done.load(); }));
  ASSERT_TRUE(first.outcome && *first.outcome);
  EXPECT_EQ(first.synced_at_return, 1u);
  // The next sync starts for the two left; until it returns they wait.
  file->await_started(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.done.load());
  EXPECT_FALSE(third.done.load());
  EXPECT_EQ(w.durable_lsn(), 1u);
  file->release();
  ASSERT_TRUE(eventually([&] { return second.done.load() && third.done.load(); }));
  for (Committer* c : {&second, &third}) {
    ASSERT_TRUE(c->outcome && *c->outcome);
    EXPECT_EQ(c->synced_at_return, 3u);
  }
  EXPECT_EQ(w.durable_lsn(), 3u);
}

TEST(GroupCommit, AFailedSyncFailsEveryoneWaitingAndPoisons) {
  const std::string text =
      "commit-log sync failed; durability is indeterminate until reopen: gated disk failed";
  // Committers queue behind the running sync (covered or not), or collect
  // the next group; the failure ends every wait the same way.
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "queued behind the failing sync" : "all covered by it");
    auto file = std::make_shared<GatedFile>();
    DurabilityWatermark w(file, 0);
    std::vector<std::unique_ptr<Committer>> committers;
    for (std::uint64_t lsn = 1; lsn <= (behind ? 1 : 4); ++lsn) {
      committers.push_back(std::make_unique<Committer>(w, *file, lsn));
    }
    file->await_started(1);
    if (behind) {
      for (std::uint64_t lsn = 2; lsn <= 4; ++lsn) committers.push_back(std::make_unique<Committer>(w, *file, lsn));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    file->release(false);
    for (auto& c : committers) {
      ASSERT_TRUE(eventually([&] { return c->done.load(); }));
      ASSERT_TRUE(c->outcome);
      ASSERT_FALSE(*c->outcome);
      EXPECT_EQ(c->outcome->error().text(), text);
    }
    EXPECT_TRUE(w.poisoned());
    EXPECT_EQ(w.durable_lsn(), 0u);
    EXPECT_EQ(w.make_durable(4).error().text(), text);
    EXPECT_EQ(w.wait_for(1, std::chrono::hours(1)).error().text(), text);
  }
}

TEST(GroupCommit, NoCommitIsAcknowledgedBeforeASyncCoversIt) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (int round = 0; round < 6; ++round) {
    // The last rounds fail one sync midway: no commit may be acknowledged
    // unless a sync that succeeded covered it, and every one after fails.
    const bool failing = round >= 4;
    auto file = std::make_shared<ModelFile>(seed + round,
                                            failing ? std::optional<std::uint64_t>(5 + (seed + round) % 20) : std::nullopt);
    DurabilityWatermark w(file, 0);
    std::mutex writer;  // the database's writer exclusion
    std::uint64_t next = 0;
    std::atomic<int> early{0}, failed{0}, committing{0};
    std::atomic<std::uint64_t> acknowledged{0};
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
          // Once poisoned, the watermark acknowledges nothing more.
          const bool poisoned = w.poisoned();
          if (!w.make_durable(lsn)) {
            failed.fetch_add(1);
          } else if (file->synced.load(std::memory_order_acquire) < lsn || poisoned) {
            early.fetch_add(1);
          } else {
            std::uint64_t a = acknowledged.load();
            while (a < lsn && !acknowledged.compare_exchange_weak(a, lsn)) {
            }
          }
        }
        committing.fetch_sub(1);
      });
    }
    // The periodic syncer takes over whatever group is being collected.
    threads.emplace_back([&] {
      std::mt19937_64 rng(seed + round);
      while (committing.load() > 0) {
        if (!w.sync_written() && !failing) failed.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
    threads.clear();
    EXPECT_EQ(early.load(), 0) << "commits acknowledged before their sync finished";
    EXPECT_LE(file->synced.load(), next);
    if (failing) {
      EXPECT_TRUE(w.poisoned());
      EXPECT_GT(failed.load(), 0);
      // A sync reaches the disk at least as far as the watermark asked it to
      // (a commit may land between the two), so the durable LSN can trail
      // the model's, but never lead it or any acknowledgement.
      EXPECT_LE(w.durable_lsn(), file->synced.load());
      EXPECT_GE(w.durable_lsn(), acknowledged.load());
    } else {
      EXPECT_EQ(failed.load(), 0);
      EXPECT_EQ(w.durable_lsn(), next);
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
