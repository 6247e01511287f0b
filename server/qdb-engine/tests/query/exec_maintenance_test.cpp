// Maintenance procedures end to end on a database with a storage directory:
// the dump hand-over (into the backup directory, fetched in chunks, deleted),
// a restore from the fetched bytes, and the refusals inside an explicit
// transaction (batched subqueries among them).
#include <gtest/gtest.h>

#include <atomic>

#include "db_test_util.h"
#include "query/control/query_control.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class ExecMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    install_statement_executor(nullptr);
  }

  Result<StatementResult> run(const std::string& text, const Params& params = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->unit_has_view() ? db_->run_in_transaction(q, params) : db_->run_autocommit(q, params);
  }
  Result<StatementResult> read_only(const std::string& text, const Params& params = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->run_read_only(q, params);
  }
  std::int64_t count() {
    auto r = run("MATCH (n:M) RETURN count(n) AS n");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->rows[0][0].as_int() : -1;
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(ExecMaintenance, ADumpHandedOverInChunksRestoresTheDatabase) {
  ASSERT_TRUE(run("UNWIND range(1, 50) AS i CREATE (:M {i: i})"));
  auto backup = run("CALL qdb.dumpToBackup() YIELD path, BYTES AS size");
  ASSERT_TRUE(backup) << backup.error().to_string();
  ASSERT_EQ(backup->columns, (std::vector<std::string>{"path", "size"}));
  const std::string path(backup->rows[0][0].as_string());
  const std::int64_t size = backup->rows[0][1].as_int();
  ASSERT_GT(size, 0);

  // Fetched in two pieces through the read-only entry, as a client does.
  const Params first{{"p", Value::string(path)}, {"n", Value::integer(size / 2)}};
  auto a = read_only("CALL qdb.dumpChunk($p, 0, $n)", first);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_EQ(a->columns, (std::vector<std::string>{"data", "offset", "total"}));
  EXPECT_EQ(a->rows[0][2].as_int(), size);
  auto b = read_only("CALL qdb.dumpChunk($p, $n, 1000000000) YIELD data", first);
  ASSERT_TRUE(b) << b.error().to_string();
  std::vector<std::uint8_t> bytes(a->rows[0][0].as_bytes().begin(), a->rows[0][0].as_bytes().end());
  bytes.insert(bytes.end(), b->rows[0][0].as_bytes().begin(), b->rows[0][0].as_bytes().end());
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), size);
  auto end = read_only("CALL qdb.dumpChunk($p, $n, 10) YIELD data",
                       {{"p", Value::string(path)}, {"n", Value::integer(size)}});
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_TRUE(end->rows[0][0].as_bytes().empty());

  auto gone = run("CALL qdb.dumpDelete($p)", {{"p", Value::string(path)}});
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_FALSE(read_only("CALL qdb.dumpChunk($p, 0, 10)", first));

  ASSERT_TRUE(run("MATCH (n:M) WHERE n.i > 10 DETACH DELETE n"));
  ASSERT_EQ(count(), 10);
  auto restored = run("CALL qdb.restore($b)", {{"b", Value::bytes(bytes)}});
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->columns, std::vector<std::string>{"bytesRestored"});
  EXPECT_EQ(restored->rows[0][0].as_int(), size);
  EXPECT_EQ(count(), 50);

  auto compact = run("CALL qdb.compact(1, 2)");
  ASSERT_TRUE(compact) << compact.error().to_string();
  EXPECT_EQ(compact->columns, (std::vector<std::string>{"bytesBefore", "bytesAfter", "bytesReclaimed"}));
  EXPECT_EQ(count(), 50);
}

// A clock that moves a millisecond each time it is read: a statement's
// deadline then falls after as many tests of it, wherever they are.
class TickingClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return mono_nanos(); }
  std::uint64_t mono_nanos() const override { return now_.fetch_add(1'000'000) + 1'000'000; }

 private:
  mutable std::atomic<std::uint64_t> now_{1'000'000'000};
};

// A batched statement past its deadline stops, and keeps only the batches
// that committed before: whole ones.
TEST_F(ExecMaintenance, ABatchedStatementStopsAtItsDeadlineKeepingWholeBatches) {
  const TickingClock clock;
  const ControlInstall installed(std::make_shared<QueryControl>(clock, QueryTimeout{2, 0}));
  // Rows enough to outlast the deadline: a body that only creates nodes
  // reads the clock about once per batch and once per 64 rows.
  auto r = run("UNWIND range(1, 100000) AS i CALL { WITH i CREATE (:M {i: i}) } IN TRANSACTIONS OF 100 ROWS");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Timeout) << r.error().to_string();
  const ControlInstall none(nullptr);
  const std::int64_t kept = count();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100000);
  EXPECT_EQ(kept % 100, 0) << kept;
}

TEST_F(ExecMaintenance, InsideATransactionOnlyWhatCanBeUndoneRuns) {
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(run("CREATE (:M {i: 1})"));
  for (const char* text : {"CALL qdb.checkpoint()", "CALL qdb.compact()", "CALL qdb.restore('x')"}) {
    auto r = run(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find("must run as an auto-commit statement, not inside an explicit transaction (it "
                                    "re-bases durable storage"),
              std::string::npos)
        << r.error().text();
  }
  auto batched = run("UNWIND [1] AS i CALL { CREATE (:M) } IN TRANSACTIONS");
  ASSERT_FALSE(batched);
  EXPECT_EQ(batched.error().text(), "CALL IN TRANSACTIONS requires an implicit transaction");
  auto dump = run("CALL qdb.dump()");
  ASSERT_TRUE(dump) << dump.error().to_string();
  EXPECT_FALSE(dump->rows[0][0].as_bytes().empty());
  ASSERT_TRUE(db_->commit_unit());
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace qdb
