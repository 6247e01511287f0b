/*
 * Runs tables through a whole database: rows are written in units, then checked after checkpoints,
 * reopens, rollbacks and injected storage faults. Shared helpers create one table and write its
 * rows by step number, so a plain row count is enough to say what the store must hold. The first
 * suite works in temporary directories. The fault suite first counts the writes and syncs of a run
 * without faults, then repeats the run once for each of them with that one failing, crashes the
 * file system and reopens it. Both suites take the storage engine as their parameter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db_crash_harness.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "store/table_store.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The caller passes the file system in and keeps its own pointer to it, so it can crash the same
// files and open them a second time.
Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  return Database::open("f", std::move(o), std::nullopt, std::move(fs), env);
}

// Keys are copied out in scan order, so two results can be compared after the store has changed in
// between. A failed scan is recorded as a test failure and the keys read so far are returned.
std::vector<std::string> strings_of(const TableStore& store) {
  std::vector<std::string> out;
  EXPECT_TRUE(store.scan_all([&](KeyView k) {
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    return true;
  }));
  return out;
}

ByteString bytes_of_key(std::int64_t id) {
  const std::string k = testing::crash_table_key(id);
  return ByteString(k.begin(), k.end());
}

class DatabaseTablesTest : public ::testing::TestWithParam<StorageEngine> {};

// Rows written in units stand after a checkpoint (a snapshot, or a flush
// into pages) and after the log that follows it, across reopens.
TEST_P(DatabaseTablesTest, CommittedRowsSurviveCheckpointsAndReopens) {
  testing::TempDir tmp;
  {
    auto db = testing::must_open(tmp / "db", GetParam());
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::create_crash_table(*db));
    // Steps 0 to 19 come before the checkpoint and 20 to 29 after it, so a reopen has to join 20
    // checkpointed rows with 10 logged ones to reach 30.
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(testing::crash_table_step(*db, i));
    ASSERT_TRUE(db->checkpoints().checkpoint());
    for (std::uint64_t i = 20; i < 30; ++i) ASSERT_TRUE(testing::crash_table_step(*db, i));
    testing::check_table_rows(db->table_store(), 30);
  }
  // The block above has destroyed its database, so this check works on what a new open finds in
  // the directory.
  testing::check_table_rows(tmp / "db", GetParam(), 30);
  {
    auto db = testing::must_open(tmp / "db", GetParam());
    ASSERT_TRUE(db);
    // This checkpoint follows an open with no write in between; the five steps after it bring the
    // count from 30 to 35.
    ASSERT_TRUE(db->checkpoints().checkpoint());
    for (std::uint64_t i = 30; i < 35; ++i) ASSERT_TRUE(testing::crash_table_step(*db, i));
  }
  testing::check_table_rows(tmp / "db", GetParam(), 35);
}

// A rolled-back unit leaves the store as it found it, schema definitions
// included; a statement rolled back inside a unit takes only its own part.
TEST_P(DatabaseTablesTest, RollbacksTakeTableChangesBack) {
  testing::TempDir tmp;
  auto db = testing::must_open(tmp / "db", GetParam());
  ASSERT_TRUE(db);
  // The keys a fresh store already holds, as the baseline for the rollback below.
  const std::vector<std::string> empty = strings_of(db->table_store());
  ASSERT_TRUE(db->begin_unit());
  // One unit defines a schema, creates a table on it and drops the table, so the rollback has to
  // undo all three, the drop included.
  ASSERT_TRUE(db->record_mutation(Mutation::DefineTableSchema{1, encode_table_schema(testing::crash_table_schema())}));
  ASSERT_TRUE(db->record_mutation(Mutation::CreateTable{1, 1, std::nullopt, NodeId(0), PropKeyId(0)}));
  ASSERT_TRUE(db->record_mutation(Mutation::DropTable{1}));
  ASSERT_TRUE(db->rollback_unit());
  EXPECT_EQ(db->table_store().registry().count(), 0u);
  EXPECT_TRUE(db->table_store().dropped().empty());
  std::vector<std::string> left = strings_of(db->table_store());
  // Only the counter stays raised: the id is not handed out again.
  ASSERT_EQ(left.size(), empty.size() + 1);
  EXPECT_TRUE(left.back().starts_with(reserved_prefix(kNextTableIdId)));
  EXPECT_EQ(db->table_store().next_table_id(), 2u);

  ASSERT_TRUE(testing::create_crash_table(*db));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(testing::crash_table_step(*db, i));
  const std::vector<std::string> three = strings_of(db->table_store());
  ASSERT_TRUE(db->begin_unit());
  // The mark lies after begin_unit and before both mutations. Rolling back to it undoes the
  // deleted row and the second schema but keeps the unit open, which is why commit_unit still
  // succeeds afterwards.
  const UndoMark mark = db->take_mark();
  ASSERT_TRUE(db->record_mutation(Mutation::DeleteRow{1, bytes_of_key(1)}));
  ASSERT_TRUE(db->record_mutation(Mutation::DefineTableSchema{2, encode_table_schema(TableSchema{{Column{"k", ColumnType::of(ColumnType::Kind::Integer), true, {}}}, {0}, {}, {}})}));
  ASSERT_TRUE(db->rollback_to_mark(mark));
  EXPECT_EQ(strings_of(db->table_store()), three);
  EXPECT_EQ(db->table_store().registry().count(), 1u);
  ASSERT_TRUE(db->commit_unit());
  testing::check_table_rows(db->table_store(), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTablesTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

class DatabaseTablesFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// The steps of the fault runs: row units with a checkpoint among them.
std::uint64_t run_steps(Database& db, std::uint64_t& acked) {
  for (std::uint64_t i = 0; i < 12; ++i) {
    // The checkpoint sits between steps 5 and 6, so the injected faults reach it as well. If it
    // fails, 6 is returned and acked is 6 too.
    if (i == 6 && !db.checkpoints().checkpoint()) return i;
    if (!testing::crash_table_step(db, i)) return i;
    // Raised only after the step has reported success, so a failure at step i leaves acked at i,
    // the number of rows that must survive.
    acked = i + 1;
  }
  return 12;
}

// Each write and each sync of the run fails in turn: the run either finishes
// or reports the error, and after a crash the directory reopens with every
// acknowledged row and its index entries, and nothing half-written.
TEST_P(DatabaseTablesFaultTest, EveryFailedWriteOrSyncLeavesACleanStore) {
  std::uint64_t ops[2] = {0, 0};
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = open_on(fs, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(testing::create_crash_table(**db));
    // Counted after the open and the table creation, so the differences below cover the work of
    // run_steps alone.
    const std::uint64_t writes = fs->count(FsOp::Write);
    const std::uint64_t syncs = fs->count(FsOp::Sync);
    std::uint64_t acked = 0;
    ASSERT_EQ(run_steps(**db, acked), 12u);
    ops[0] = fs->count(FsOp::Write) - writes;
    ops[1] = fs->count(FsOp::Sync) - syncs;
  }
  // A count of zero would leave the loop below without cases, and the test would pass without
  // testing anything.
  ASSERT_GT(ops[0], 0u);
  ASSERT_GT(ops[1], 0u);
  for (FsOp op : {FsOp::Write, FsOp::Sync}) {
    const std::uint64_t total = ops[op == FsOp::Write ? 0 : 1];
    for (std::uint64_t nth = 1; nth <= total; ++nth) {
      SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(nth) + " of " + std::to_string(total));
      auto fs = std::make_shared<FaultFileSystem>();
      std::uint64_t acked = 0;
      {
        auto db = open_on(fs, GetParam());
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE(testing::create_crash_table(**db));
        // Added at the point where the counting run took its starting counts, so that nth walks
        // through the operations of run_steps.
        fs->add_fault(Fault::on(op, nth));
        // The result is ignored on purpose: the run may stop early or finish, and acked alone says
        // which rows to expect.
        run_steps(**db, acked);
      }
      fs->crash();
      auto db = open_on(fs, GetParam());
      ASSERT_TRUE(db) << db.error().to_string();
      testing::check_table_rows((*db)->table_store(), acked);
      // A fatal assertion inside a helper only leaves that helper, so the loop has to check for it
      // to stop the test.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTablesFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
