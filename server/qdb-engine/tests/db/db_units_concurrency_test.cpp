// Units of work from many threads, as the database's owner runs them: one
// writer at a time behind an exclusive gate, readers under its shared side,
// each reader holding the snapshot it registered across later commits,
// group-commit waits outside the gate, and readers beside a unit left open
// between statements. On every engine; meant to run under TSan too.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db_test_util.h"
#include "store/label_scan.h"
#include "store/tx_view.h"
#include "temp_dir.h"
#include "storage/commit_log.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::TempDir;

Result<std::int64_t> int_of(Database& db, NodeId n, PropKeyId k) {
  const std::optional<Value> v = QDB_TRY(db.node_property(n, k));
  if (!v || !v->is(Value::Kind::Int)) return Unexpected(EngineError::query("no integer"));
  return v->as_int();
}

// The owner's gate: a writer waiting for the exclusive side holds the entry
// lock, so readers that arrive meanwhile queue behind it. A bare
// shared_mutex lets overlapping readers starve the writer for good.
class Gate {
 public:
  std::unique_lock<std::shared_mutex> write() {
    std::lock_guard entry(entry_);
    return std::unique_lock(lock_);
  }
  std::shared_lock<std::shared_mutex> read() {
    { std::lock_guard entry(entry_); }
    return std::shared_lock(lock_);
  }

 private:
  std::mutex entry_;
  std::shared_mutex lock_;
};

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
  Gate gate;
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
        const auto lock = gate.write();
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
        ReadVersions reads = db->read_versions();
        const TxView view(reads.view_sources(), reads.read_context(version, reads.pending_view()));
        const auto va = view.property(PropertyKey{ElementRef::node(a), x});
        const auto vb = view.property(PropertyKey{ElementRef::node(b), x});
        if (!va || !vb || !*va || !*vb) return std::pair<std::int64_t, std::int64_t>{-1, -1};
        return std::pair((*va)->as_int(), (*vb)->as_int());
      };
      while (!stop.load()) {
        std::pair<std::uint64_t, std::uint64_t> snap;
        std::pair<std::int64_t, std::int64_t> first;
        {
          const auto lock = gate.read();
          snap = db->read_versions().begin_read_snapshot();
          first = read(snap.first);
        }
        if (!stale.test()) readers_ready.fetch_add(1);
        if (first.first + first.second != 200) failures.fetch_add(1);
        // At least once per reader, read again only after a unit committed
        // over its snapshot.
        while (!stale.test() && !stop.load()) {
          std::this_thread::yield();
          const auto lock = gate.read();
          if (db->committed_version() <= snap.first) continue;
          if (read(snap.first) != first) failures.fetch_add(1);
          stale_reads.fetch_add(1);
          stale.test_and_set();
          break;
        }
        for (int again = 0; again < 3; ++again) {
          std::this_thread::yield();
          const auto lock = gate.read();
          if (read(snap.first) != first) failures.fetch_add(1);
        }
        const auto lock = gate.read();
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

// An explicit transaction leaves its unit open between statements, and the
// gate free: readers outside it, reading through TxView with its pending
// view, see the committed properties, labels and nodes only, never a half of
// the unit, whatever the engine keeps live.
TEST_P(UnitConcurrencyTest, ReadersOutsideAnOpenUnitSeeOnlyCommittedState) {
  TempDir tmp;
  auto opened = testing::open_durable(tmp / "db", GetParam(), Durability::Buffered);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = std::move(*opened);
  constexpr int kItems = 8, kUnits = 60, kReaders = 3;
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(db->create_node({"Item"}, {{"a", iv(i)}, {"b", iv(100 - i)}}));
  const LabelId item = *db->label_id("Item");
  const PropKeyId pa = *db->prop_key_id("a"), pb = *db->prop_key_id("b");
  Gate gate;
  std::atomic<std::uint64_t> committed_items{kItems};  // raised under the gate
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> open_reads{0};  // reads while the writer's unit was open

  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int u = 0; u < kUnits && failures.load() == 0; ++u) {
      const NodeId n(static_cast<std::uint64_t>(u % kItems));
      const auto statement = [&](auto&& body) {
        bool open = false;
        {
          const auto lock = gate.write();
          if (!body()) failures.fetch_add(1);
          open = db->read_versions().pending_view() != nullptr;
        }
        // A reader comes in while the unit is open, however loaded the machine.
        const std::uint64_t before = open_reads.load();
        while (open && open_reads.load() == before && failures.load() == 0) std::this_thread::yield();
      };
      std::int64_t a = 0, b = 0;
      statement([&]() -> Result<> {
        QDB_TRY(db->begin_unit());
        a = QDB_TRY(int_of(*db, n, pa));
        b = QDB_TRY(int_of(*db, n, pb));
        return db->set_node_prop(n, "a", iv(a + 5));
      });
      statement([&]() -> Result<> {
        QDB_TRY(db->set_node_prop(n, "b", iv(b - 5)));
        // A new item and a retracted label: neither may show before the commit.
        QDB_TRY(db->create_node({"Item"}, {{"a", iv(1000)}, {"b", iv(-900)}}));
        return db->remove_label(n, "Item");
      });
      statement([&]() -> Result<> {
        QDB_TRY(db->add_label(n, "Item"));
        if (u % 3 == 2) return db->rollback_unit();
        QDB_TRY(db->commit_unit());
        committed_items.fetch_add(1);
        return {};
      });
    }
    stop.store(true);
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        {
          const auto lock = gate.read();
          ReadVersions reads = db->read_versions();
          const TxView view(reads.view_sources(), reads.read_context(db->committed_version(), reads.pending_view()));
          std::uint64_t seen = 0;
          auto scan = label_node_scan(view, item);
          NodeId n;
          while (scan->next(n)) {
            ++seen;
            const auto keys = view.property_keys(OwnerKind::Node, n.value);
            const auto a = view.property(PropertyKey{ElementRef::node(n), pa});
            const auto b = view.property(PropertyKey{ElementRef::node(n), pb});
            const bool whole = keys == std::vector<PropKeyId>{std::min(pa, pb), std::max(pa, pb)} && a && b &&
                               *a && *b && (**a).as_int() + (**b).as_int() == 100;
            if (!whole) failures.fetch_add(1);
          }
          if (seen != committed_items.load() || view.label_count(item) != seen) failures.fetch_add(1);
          if (view.pending()) open_reads.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(open_reads.load(), static_cast<std::uint64_t>(2 * kUnits));
  EXPECT_TRUE(db->check_storage_healthy());
  EXPECT_EQ(committed_items.load(), static_cast<std::uint64_t>(kItems + kUnits - kUnits / 3));
}

// TxView reads the live properties from the property store or the paged
// graph: every engine.
INSTANTIATE_TEST_SUITE_P(Engines, UnitConcurrencyTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
