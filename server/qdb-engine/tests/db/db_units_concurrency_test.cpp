// Units of work from many threads, as the database's owner runs them: one
// writer at a time behind an exclusive gate, readers under its shared side,
// each reader holding the snapshot it registered across later commits, and
// group-commit waits outside the gate. Meant to run under TSan too.
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "store/tx_view.h"
#include "temp_dir.h"
#include "storage/commit_log.h"

namespace qdb {
namespace {

using testing::iv;
using testing::TempDir;

Result<std::int64_t> int_of(Database& db, NodeId n, PropKeyId k) {
  const std::optional<Value> v = QDB_TRY(db.node_property(n, k));
  if (!v || !v->is(Value::Kind::Int)) return Unexpected(EngineError::query("no integer"));
  return v->as_int();
}

class UnitConcurrencyTest : public ::testing::TestWithParam<StorageEngine> {};

// Writers move amounts between two nodes, one unit per move; every reader
// sees the total intact and, while it holds its snapshot, the same values
// however many units commit meanwhile.
TEST_P(UnitConcurrencyTest, SnapshotReadersSeeTheirVersionWhileUnitsCommit) {
  TempDir tmp;
  auto opened = testing::open_durable(tmp / "db", GetParam(), Durability::Buffered);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = std::move(*opened);
  const NodeId a = *db->create_node({"Account"}, {{"x", iv(100)}});
  const NodeId b = *db->create_node({"Account"}, {{"x", iv(100)}});
  const PropKeyId x = *db->prop_key_id("x");
  std::shared_mutex gate;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> stale_reads{0};
  std::atomic<int> readers_ready{0};  // writers start once every reader holds a snapshot
  constexpr int kWriters = 2, kReaders = 3, kMoves = 150;

  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (readers_ready.load() < kReaders) std::this_thread::yield();
      for (int i = 0; i < kMoves; ++i) {
        std::unique_lock lock(gate);
        const auto r = [&]() -> Result<> {
          QDB_TRY(db->begin_unit());
          const std::int64_t va = QDB_TRY(int_of(*db, a, x));
          const std::int64_t vb = QDB_TRY(int_of(*db, b, x));
          const std::int64_t amount = (w + i) % 3 + 1;
          QDB_TRY(db->set_node_prop(a, "x", iv(va - amount)));
          QDB_TRY(db->set_node_prop(b, "x", iv(vb + amount)));
          return db->commit_unit();
        }();
        if (!r) {
          (void)db->rollback_unit();
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int rd = 0; rd < kReaders; ++rd) {
    threads.emplace_back([&] {
      std::atomic_flag stale;  // this reader has read over a later commit
      const auto read = [&](std::uint64_t version) {
        const TxView view(db->view_sources(), db->read_context(version, db->pending_view()));
        const auto va = view.property(PropertyKey{ElementRef::node(a), x});
        const auto vb = view.property(PropertyKey{ElementRef::node(b), x});
        if (!va || !vb || !*va || !*vb) return std::pair<std::int64_t, std::int64_t>{-1, -1};
        return std::pair((*va)->as_int(), (*vb)->as_int());
      };
      while (!stop.load()) {
        std::pair<std::uint64_t, std::uint64_t> snap;
        std::pair<std::int64_t, std::int64_t> first;
        {
          std::shared_lock lock(gate);
          snap = db->begin_read_snapshot();
          first = read(snap.first);
        }
        if (!stale.test()) readers_ready.fetch_add(1);
        if (first.first + first.second != 200) failures.fetch_add(1);
        // At least once per reader, read again only after a unit committed
        // over its snapshot.
        while (!stale.test() && !stop.load()) {
          std::this_thread::yield();
          std::shared_lock lock(gate);
          if (db->committed_version() <= snap.first) continue;
          if (read(snap.first) != first) failures.fetch_add(1);
          stale_reads.fetch_add(1);
          stale.test_and_set();
          break;
        }
        for (int again = 0; again < 3; ++again) {
          std::this_thread::yield();
          std::shared_lock lock(gate);
          if (read(snap.first) != first) failures.fetch_add(1);
        }
        std::shared_lock lock(gate);
        db->snapshots().release(snap.second);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop.store(true);
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(stale_reads.load(), 0);
  EXPECT_EQ(*int_of(*db, a, x) + *int_of(*db, b, x), 200);
  // With every reader gone, the next commit drops the kept before-images.
  ASSERT_TRUE(db->set_node_prop(a, "y", iv(1)));
  EXPECT_TRUE(db->versions().empty());
}

// Committers queue on the gate and wait for durability outside it: every
// commit acknowledged is in the log after a reopen.
TEST_P(UnitConcurrencyTest, GroupCommitsFromManyThreadsAreAllDurable) {
  TempDir tmp;
  constexpr int kThreads = 8, kCommits = 40;
  {
    auto opened = testing::open_durable(tmp / "db", GetParam(), Durability::Group);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto db = std::move(*opened);
    testing::change_settings(*db, [&](DatabaseSettings& s) { s.defer_group_sync = true; });
    const auto watermark = db->commit_log()->watermark();
    std::mutex gate;
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCommits; ++i) {
          std::optional<std::uint64_t> wait;
          {
            std::lock_guard lock(gate);
            if (!db->create_node({"T"}, {{"t", iv(t)}, {"i", iv(i)}})) failures.fetch_add(1);
            wait = db->take_durability_barrier();
          }
          if (!wait || !watermark->make_durable(*wait)) failures.fetch_add(1);
        }
      });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(watermark->durable_lsn(), db->commit_log()->next_lsn() - 1);
  }
  auto db = std::move(*testing::open_durable(tmp / "db", GetParam(), Durability::Group));
  EXPECT_EQ(db->graph().node_count(), static_cast<std::uint64_t>(kThreads * kCommits));
}

// The readers read through TxView, which reads the property store: the
// engines that have one.
INSTANTIATE_TEST_SUITE_P(Engines, UnitConcurrencyTest, ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
