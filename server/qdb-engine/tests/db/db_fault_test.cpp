#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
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
  EXPECT_TRUE(db->storage_failed());
  EXPECT_FALSE(db->unit_open());
  const auto refused = db->begin_unit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
