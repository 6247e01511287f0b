// The log's sync of a batch of CALL { ... } IN TRANSACTIONS runs beside the
// next batch. Over a file system that keeps only what was synced: a power cut
// at any step of a load keeps every answered statement whole and, of the one
// running, whole batches from the first; a failed sync fails the statement,
// ON ERROR CONTINUE or not, and stops the database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db_test_util.h"
#include "paged/paged_graph.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "storage/commit_log.h"
#include "storage/fault_fs.h"
#include "util/env.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kBatch = 100;
constexpr std::int64_t kAnswered = 300;  // rows of the statement answered before the fault
constexpr std::int64_t kRows = 800;      // rows once the second statement is answered too

constexpr std::uint64_t kDefaultSealBytes = DatabaseOptions{}.batch_seal_min_bytes;

// `seal_min_bytes`: from what size of wal.log a flush a batch starts seals it
// (0: every one does); `within_store`: or from an eighth of the store.
Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs,
                                          std::uint64_t seal_min_bytes = kDefaultSealBytes, bool within_store = true) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = StorageEngine::Paged;
  o.durability = Durability::Sync;
  o.batch_seal_min_bytes = seal_min_bytes;
  o.batch_seal_within_store = within_store;
  return Database::open("b", std::move(o), std::nullopt, std::move(fs), env);
}

Result<StatementResult> run(Database& db, const std::string& text) {
  auto q = parse_query(text);
  if (!q) return Unexpected(q.error());
  return db.run_autocommit(*q, {});
}

std::string load(std::int64_t from, std::int64_t to, const char* on_error = "") {
  return fmt::format("UNWIND range({}, {}) AS i CALL {{ WITH i CREATE (:U {{i: i}}) }} IN TRANSACTIONS OF {} ROWS{}",
                     from, to, kBatch, on_error);
}

// Reopened after the cut: the nodes carry 0, 1, … in order, whole batches,
// all of the answered statements' rows, and every row once the second one
// was answered.
void expect_whole_batches(std::shared_ptr<FaultFileSystem> fs, bool second_answered) {
  auto db = open_on(std::move(fs));
  ASSERT_TRUE(db) << db.error().to_string();
  auto rows = run(**db, "MATCH (n:U) RETURN n.i ORDER BY n.i");
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto n = static_cast<std::int64_t>(rows->rows.size());
  EXPECT_EQ(n % kBatch, 0) << n;
  EXPECT_GE(n, second_answered ? kRows : kAnswered);
  EXPECT_LE(n, kRows);
  for (std::int64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(Value::identical(rows->rows[static_cast<std::size_t>(i)][0], Value::integer(i))) << i;
  }
  // The reopened database takes writes again.
  EXPECT_TRUE(run(**db, "CREATE (:V)"));
}

class BatchSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
};

TEST_F(BatchSyncTest, APowerCutAtAnyStepKeepsAnsweredStatementsAndWholeBatches) {
  bool answered = false;
  for (std::uint64_t ops = 1; !answered; ++ops) {
    ASSERT_LT(ops, 2000u) << "the load never got through";
    SCOPED_TRACE("dying after " + std::to_string(ops) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = open_on(fs);
      ASSERT_TRUE(db) << db.error().to_string();
      ASSERT_TRUE(run(**db, load(0, kAnswered - 1)));
      fs->die_after(ops);
      answered = run(**db, load(kAnswered, kRows - 1)).has_value();
    }
    fs->crash();
    expect_whole_batches(fs, answered);
    if (HasFatalFailure() || HasFailure()) return;
    if (answered) RecordProperty("operations", std::to_string(ops));
  }
}

// A clock past the flush age limit each time it is read: every commit of a
// load finds a flush due, unless one is running.
class RacingClock final : public Clock {
 public:
  explicit RacingClock(const Database& db)
      : now_(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(db.paged_graph()->last_flush().time_since_epoch())
                .count())) {}
  std::uint64_t wall_nanos() const override { return mono_nanos(); }
  std::uint64_t mono_nanos() const override {
    return now_.fetch_add(testing::kPastTheFlushAgeLimit) + testing::kPastTheFlushAgeLimit;
  }

 private:
  mutable std::atomic<std::uint64_t> now_;
};

// A power cut at each step of a second load, its batches starting flushes.
void power_cut_amid_flushes(std::uint64_t seal_min_bytes) {
  bool answered = false;
  for (std::uint64_t ops = 1; !answered; ++ops) {
    ASSERT_LT(ops, 20000u) << "the load never got through";
    SCOPED_TRACE("dying after " + std::to_string(ops) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    {
      auto db = open_on(fs, seal_min_bytes, false);
      ASSERT_TRUE(db) << db.error().to_string();
      const RacingClock clock(**db);
      (*db)->set_clock(clock);
      ASSERT_TRUE(run(**db, load(0, kAnswered - 1)));
      // The first batch's flush is collected before the statement returns.
      EXPECT_GE((*db)->paged_graph()->store()->snapshot()->manifest.generation, 1u);
      fs->die_after(ops);
      answered = run(**db, load(kAnswered, kRows - 1)).has_value();
    }
    fs->crash();
    expect_whole_batches(fs, answered);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
  }
}

// The same with a flush due at every batch: a batch whose commit starts one
// seals the log before its own frame, which the flush covers from the
// active segment, or (below the seal size) leaves the log unsealed, the
// flush covering frames of the active segment from before as well. The cut
// keeps the same either way: answered statements and whole batches, each
// once.
TEST_F(BatchSyncTest, APowerCutAmidFlushesKeepsAnsweredStatementsAndWholeBatches) {
  for (const std::uint64_t seal_min_bytes : {std::uint64_t{0}, kDefaultSealBytes}) {
    SCOPED_TRACE(fmt::format("sealing from {} bytes", seal_min_bytes));
    power_cut_amid_flushes(seal_min_bytes);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

// A flush a batch starts seals the log only once its active segment holds
// the seal size, or an eighth of the store (tiny here); any other flush seals
// it whatever its size.
TEST_F(BatchSyncTest, OnlyAFlushOfABatchLeavesALogBelowTheSealSizeUnsealed) {
  const struct {
    std::uint64_t seal_min_bytes;
    bool within_store;
    bool sealed_in_batch;
  } cases[] = {{1, false, true}, {kDefaultSealBytes, false, false}, {kDefaultSealBytes, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("sealing from {} bytes{}", c.seal_min_bytes, c.within_store ? " or an eighth of the store" : ""));
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = open_on(fs, c.seal_min_bytes, c.within_store);
    ASSERT_TRUE(db) << db.error().to_string();
    Database& d = **db;
    ASSERT_TRUE(run(d, load(0, kBatch - 1)));  // wal.log holds a frame or more
    EXPECT_TRUE(d.checkpoints().flush_seals_log());
    bool sealed_in_batch = false;
    ASSERT_TRUE(d.run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
      sealed_in_batch = d.checkpoints().flush_seals_log();
      return std::vector<std::vector<Value>>{};
    }));
    EXPECT_EQ(sealed_in_batch, c.sealed_in_batch);
  }
}

TEST_F(BatchSyncTest, AFailedSyncOfABatchFailsTheStatementAndStopsTheDatabase) {
  for (const char* on_error : {"", " ON ERROR CONTINUE"}) {
    // The second statement's five batches, each one sync of wal.log.
    for (std::uint64_t nth = 1; nth <= 5; ++nth) {
      SCOPED_TRACE(fmt::format("sync #{}{}", nth, on_error));
      auto fs = std::make_shared<FaultFileSystem>();
      {
        auto db = open_on(fs);
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE(run(**db, load(0, kAnswered - 1)));
        fs->add_fault(Fault::on(FsOp::Sync, nth).on_path("wal"));
        EXPECT_FALSE(run(**db, load(kAnswered, kRows - 1, on_error)));
        const auto refused = run(**db, "CREATE (:V)");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
      }
      fs->crash();
      expect_whole_batches(fs, false);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// The Cypher executor, with the statement entry left to each test's wrapper.
class ForwardingExecutor : public StatementExecutor {
 public:
  bool throw_next = false;
  Result<StatementResult> execute_read_only(Database& db, const ParsedStatement& s, const Params& p) override {
    return inner_.execute_read_only(db, s, p);
  }
  Result<StatementResult> execute_read_only_at(Database& db, std::uint64_t version, const ParsedStatement& s,
                                               const Params& p) override {
    return inner_.execute_read_only_at(db, version, s, p);
  }
  Result<StatementResult> run_statement(Database& db, const ParsedStatement& s, const Params& p) override {
    return inner_.run_statement(db, s, p);
  }
  bool clause_writes(const Clause& c) const override { return inner_.clause_writes(c); }
  Result<> check_variable_scopes(const ParsedStatement& s) const override { return inner_.check_variable_scopes(s); }

 protected:
  exec::CypherExecutor inner_;
};

// Runs each statement through the Cypher executor, then, when asked, throws
// as an allocation failure after it: the session survives such a throw and
// the database stays open.
class ThrowingAfter final : public ForwardingExecutor {
 public:
  Result<StatementResult> execute_statement(Database& db, const ParsedStatement& s, const Params& p) override {
    Result<StatementResult> out = inner_.execute_statement(db, s, p);
    if (std::exchange(throw_next, false)) throw std::bad_alloc();
    return out;
  }
};

TEST_F(BatchSyncTest, AStatementThatThrowsLeavesLaterStatementsWaitingForTheirLastSync) {
  auto executor = std::make_shared<ThrowingAfter>();
  install_statement_executor(executor);
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = open_on(fs);
  ASSERT_TRUE(db) << db.error().to_string();
  executor->throw_next = true;
  EXPECT_THROW((void)run(**db, load(0, kAnswered - 1)), std::bad_alloc);
  ASSERT_TRUE((*db)->settle_sync_behind());
  // The last of the next statement's five batches fails its sync: the
  // statement must not be answered as done.
  fs->add_fault(Fault::on(FsOp::Sync, 5).on_path("wal"));
  EXPECT_FALSE(run(**db, load(kAnswered, kRows - 1)));
  const auto refused = run(**db, "CREATE (:V)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(kStorageFailedMessage));
}

// A batch that throws (an allocation failure) leaves no unit open behind it:
// the statements after it commit, and their writes come back at the next open.
class ThrowingBatch final : public ForwardingExecutor {
 public:
  Result<StatementResult> execute_statement(Database& db, const ParsedStatement& s, const Params& p) override {
    if (std::exchange(throw_next, false)) {
      (void)db.run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
        (void)inner_.run_statement(db, s, p);
        throw std::bad_alloc();
      });
    }
    return inner_.execute_statement(db, s, p);
  }
};

TEST_F(BatchSyncTest, ABatchThatThrowsLeavesNoUnitOpen) {
  auto executor = std::make_shared<ThrowingBatch>();
  install_statement_executor(executor);
  auto fs = std::make_shared<FaultFileSystem>();
  {
    auto db = open_on(fs);
    ASSERT_TRUE(db) << db.error().to_string();
    executor->throw_next = true;
    EXPECT_THROW((void)run(**db, "CREATE (:Gone)"), std::bad_alloc);
    ASSERT_TRUE(run(**db, "CREATE (:Kept)"));
  }
  fs->crash();
  auto db = open_on(fs);
  ASSERT_TRUE(db) << db.error().to_string();
  auto rows = run(**db, "MATCH (n) RETURN labels(n)[0]");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_TRUE(Value::identical(rows->rows[0][0], Value::string("Kept")));
}

// A load whose batches started background flushes returns once the last of
// them is collected: none is left running or waiting to be, and the folder
// holds only the packs the published generation names. A plain write's
// flush stays in the background.
TEST_F(BatchSyncTest, ALoadReturnsOnceTheFlushItsBatchesStartedIsCollected) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = open_on(fs);
  ASSERT_TRUE(db) << db.error().to_string();
  Database& d = **db;
  testing::ManualClock clock;
  testing::set_at_last_flush(clock, d);
  clock.mono += testing::kPastTheFlushAgeLimit;
  ASSERT_TRUE(run(d, load(0, kAnswered - 1)));
  EXPECT_FALSE(d.paged_graph()->flush_running());
  EXPECT_FALSE(d.paged_graph()->flush_finished());
  auto listed = fs->list("/db/nimbrel/packs");
  ASSERT_TRUE(listed) << listed.error().to_string();
  const auto on_disk = std::count_if(listed->begin(), listed->end(), [](const std::string& n) { return n.ends_with(".pack"); });
  EXPECT_EQ(static_cast<std::size_t>(on_disk), d.paged_graph()->store()->snapshot()->manifest.packs.size());

  clock.mono += testing::kPastTheFlushAgeLimit;
  ASSERT_TRUE(run(d, "CREATE (:V)"));
  EXPECT_TRUE(d.paged_graph()->flush_running() || d.paged_graph()->flush_finished());
  ASSERT_TRUE(d.checkpoints().finish_background_flush(true));
}

// The same when what the batches wrote after the last flush began is due a
// flush as well: the load flushes it before it returns, so the checkpoint the
// server runs after the statement finds nothing to start.
TEST_F(BatchSyncTest, ALoadFlushesWhatItsLastBatchesLeftWhenThatIsDue) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto db = open_on(fs);
  ASSERT_TRUE(db) << db.error().to_string();
  Database& d = **db;
  const RacingClock clock(d);
  d.set_clock(clock);
  ASSERT_TRUE(run(d, load(0, kAnswered - 1)));
  ASSERT_TRUE(d.checkpoints().checkpoint_if_due());
  EXPECT_FALSE(d.paged_graph()->flush_running());
  EXPECT_FALSE(d.paged_graph()->flush_finished());
  EXPECT_FALSE(d.paged_graph()->has_unflushed_changes());
  auto listed = fs->list("/db/nimbrel/packs");
  ASSERT_TRUE(listed) << listed.error().to_string();
  const auto on_disk = std::count_if(listed->begin(), listed->end(), [](const std::string& n) { return n.ends_with(".pack"); });
  EXPECT_EQ(static_cast<std::size_t>(on_disk), d.paged_graph()->store()->snapshot()->manifest.packs.size());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
