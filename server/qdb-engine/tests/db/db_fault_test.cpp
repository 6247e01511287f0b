#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db/schema.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "storage/mutation_codec.h"
#include "store/graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;

Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  return Database::open("f", std::move(o), std::nullopt, std::move(fs), env);
}

class DatabaseFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// The nth write or sync of the log fails: the write that met it reports an
// error, the database refuses work from then on, and after a crash the
// directory reopens with every acknowledged write.
TEST_P(DatabaseFaultTest, AFailedLogWriteStopsTheDatabaseAndLosesNothingAcknowledged) {
  for (FsOp op : {FsOp::Write, FsOp::Sync}) {
    for (std::uint64_t nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(nth));
      auto fs = std::make_shared<FaultFileSystem>();
      std::uint64_t acked = 0;
      {
        auto db = open_on(fs, GetParam());
        ASSERT_TRUE(db) << db.error().to_string();
        for (; acked < 3; ++acked) ASSERT_TRUE((*db)->create_node({"N"}, {{"i", iv(static_cast<std::int64_t>(acked))}}));
        fs->add_fault(Fault::on(op, nth).on_path("wal"));
        bool failed = false;
        for (int tries = 0; tries < 10 && !failed; ++tries) {
          if ((*db)->create_node({"N"}, {{"i", iv(static_cast<std::int64_t>(acked))}})) {
            ++acked;
          } else {
            failed = true;
          }
        }
        ASSERT_TRUE(failed);
        const auto refused = (*db)->create_node({}, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
      }
      fs->crash();
      auto db = open_on(fs, GetParam());
      ASSERT_TRUE(db) << db.error().to_string();
      const PropKeyId i = *(*db)->prop_key_id("i");
      ASSERT_GE((*db)->graph().node_count(), acked);
      for (std::uint64_t n = 0; n < acked; ++n) {
        EXPECT_EQ(*(*db)->node_property(NodeId(n), i), iv(static_cast<std::int64_t>(n)));
      }
      EXPECT_TRUE((*db)->create_node({"N"}, {}));
    }
  }
}

// A rollback that cannot read the committed state back leaves the database
// failed: what memory holds may no longer match the log.
TEST(DatabaseRollbackFaultTest, AFailedRollbackFailsTheDatabase) {
  auto fs = std::make_shared<FaultFileSystem>();
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = StorageEngine::Hybrid;
  o.property_cache_bytes = 0;  // every committed value is read from the log
  auto db = std::move(*Database::open("f", std::move(o), std::nullopt, fs, env));
  const NodeId n = *db->create_node({}, {{"k", iv(1)}});
  ASSERT_TRUE(db->begin_unit());
  ASSERT_TRUE(db->set_node_prop(n, "k", iv(2)));
  fs->add_fault(Fault::on(FsOp::Read).on_path("wal").repeating());
  const auto r = db->rollback_unit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(db->storage_guard().failed());
  EXPECT_FALSE(db->unit_open());
  const auto refused = db->begin_unit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
}

// A paged database whose committed state lies only in pages, none of them
// cached or pinned by the open that runs the write under test: every read a
// write makes before it changes anything goes to the file.
Result<std::unique_ptr<Database>> open_cold(std::shared_ptr<FaultFileSystem> fs) {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_PIN_BYTES", "0"}});
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = StorageEngine::Paged;
  return Database::open("f", std::move(o), std::nullopt, std::move(fs), env);
}

std::vector<std::string> state_image(Database& db) {
  auto all = db.dumps().all_mutations();
  EXPECT_TRUE(all) << all.error().to_string();
  std::vector<std::string> out;
  if (!all) return out;
  for (const Mutation& m : *all) {
    ByteBuf b;
    encode_mutation(b, m);
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Nodes 0 to 3 with properties, a relationship 0 -> 1, node 4 deleted (its
// slot free for the next node), an index on N.k over none of them yet, all
// flushed into pages.
std::shared_ptr<FaultFileSystem> flushed_graph() {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = open_cold(fs);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return fs;
  EXPECT_TRUE((*db)->schema().create_index("N", "k"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE((*db)->create_node({"P"}, {{"k", iv(i)}, {"s", Value::string(std::string(300, 'a' + i))}}));
  }
  EXPECT_TRUE((*db)->create_rel("R", NodeId(0), NodeId(1), {{"w", iv(1)}}));
  EXPECT_TRUE((*db)->delete_node(NodeId(4)));
  EXPECT_TRUE((*db)->checkpoints().checkpoint());
  return fs;
}

// Every write that reads pages before it changes anything fails when one of
// those reads does; like a failed write of the log, that trips the storage
// guard: later writes and guarded reads are refused until a reopen, which
// finds every commit made before the failure and nothing of the failed one.
TEST(PagedReadFaultTest, APageReadFailureInsideAWriteStopsTheDatabase) {
  struct Case {
    const char* what;
    std::function<Result<>(Database&)> write;
  };
  const RelId r(0);
  const Case cases[] = {
      {"create a node",
       [](Database& db) -> Result<> {
         QDB_TRY(db.create_node({"P"}, {{"k", iv(9)}}));
         return {};
       }},
      {"set a node property", [](Database& db) { return db.set_node_prop(NodeId(2), "k", iv(7)); }},
      {"set a new node property", [](Database& db) { return db.set_node_prop(NodeId(2), "t", iv(7)); }},
      {"remove a node property", [](Database& db) { return db.remove_node_prop(NodeId(2), "s"); }},
      {"add a label an index covers", [](Database& db) { return db.add_label(NodeId(2), "N"); }},
      {"create a relationship",
       [](Database& db) -> Result<> {
         QDB_TRY(db.create_rel("R", NodeId(1), NodeId(2), {{"w", iv(2)}}));
         return {};
       }},
      {"set a relationship property", [r](Database& db) { return db.set_rel_prop(r, "w", iv(3)); }},
      {"remove a relationship property", [r](Database& db) { return db.remove_rel_prop(r, "w"); }},
      {"delete a relationship", [r](Database& db) { return db.delete_rel(r); }},
      {"delete a node with its relationships", [](Database& db) { return db.delete_node(NodeId(0), true); }},
      {"delete a node without any", [](Database& db) { return db.delete_node(NodeId(3), false); }},
  };
  std::vector<std::string> expected;
  {
    auto fs = flushed_graph();
    auto db = open_cold(fs);
    ASSERT_TRUE(db) << db.error().to_string();
    expected = state_image(**db);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // How many reads the write makes with nothing failing.
    std::uint64_t reads = 0;
    {
      auto fs = flushed_graph();
      auto db = open_cold(fs);
      ASSERT_TRUE(db) << db.error().to_string();
      const std::uint64_t before = fs->count(FsOp::Read);
      ASSERT_TRUE(c.write(**db));
      reads = fs->count(FsOp::Read) - before;
    }
    // Alone in its implicit unit, and inside an explicit one, whose commit
    // the guard then refuses.
    for (const bool in_unit : {false, true}) {
      std::uint64_t failed = 0;
      for (std::uint64_t nth = 1; nth <= reads; ++nth) {
        SCOPED_TRACE(std::string(in_unit ? "in a unit, " : "") + "read #" + std::to_string(nth));
        auto fs = flushed_graph();
        {
          auto db = open_cold(fs);
          ASSERT_TRUE(db) << db.error().to_string();
          if (in_unit) {
            ASSERT_TRUE((*db)->begin_unit());
          }
          fs->add_fault(Fault::on(FsOp::Read, nth).on_path("nimbrel"));
          const auto written = c.write(**db);
          fs->clear_faults();
          if (written) continue;  // that read was not one of the page store's
          ++failed;
          EXPECT_NE(written.error().text(), std::string(kStorageFailedMessage));
          if (in_unit) {
            const auto committed = (*db)->commit_unit();
            ASSERT_FALSE(committed);
            EXPECT_EQ(committed.error().text(), std::string(kStorageFailedMessage));
            ASSERT_TRUE((*db)->rollback_unit());
          }
          const auto refused = (*db)->create_node({"Later"}, {});
          ASSERT_FALSE(refused) << "a write was taken after a failed page read";
          EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
          const auto read = (*db)->node_property(NodeId(1), *(*db)->prop_key_id("k"));
          ASSERT_FALSE(read);
          EXPECT_EQ(read.error().text(), std::string(kStorageFailedMessage));
        }
        auto db = open_cold(fs);
        ASSERT_TRUE(db) << db.error().to_string();
        EXPECT_EQ(state_image(**db), expected);
        EXPECT_TRUE((*db)->create_node({"After"}, {}));
      }
      EXPECT_GT(failed, 0u) << "no page read of the write failed it";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
