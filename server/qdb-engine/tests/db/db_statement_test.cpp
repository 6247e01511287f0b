/*
 * Tests how Database runs statements: the checks on the transaction state, the refusal of writes
 * in read-only runs, the undoing of failed work and the stop after a storage failure. No real
 * query is executed; a fake executor is installed in place of the real one, runs a callable chosen
 * by the test and counts its runs. A count that stays put therefore proves that Database refused
 * before reaching the executor.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/statements.h"
#include "db_test_util.h"
#include "store/graph.h"

namespace qdb {
namespace testing {
// Defined in db_statement_tree_test.cpp, which includes the full syntax tree, so the two files
// have to be linked into one test program.
bool clause_is_create(const Clause& c);
}  // namespace testing
namespace QDB_FILE_LOCAL {

using testing::iv;

// An executor whose statements are the test's callable.
class FakeExecutor final : public StatementExecutor {
 public:
  // May stay empty, in which case a run succeeds with a default result. The statement's text has
  // no influence on what happens to the data.
  std::function<Result<StatementResult>(Database&)> body;
  int runs = 0;

  // Inside an open unit with a view the statement runs directly and joins that unit; otherwise the
  // database is asked to wrap it in a unit of its own.
  Result<StatementResult> execute_statement(Database& db, const ParsedStatement& s, const Params& p) override {
    if (db.unit_has_view()) return run_statement(db, s, p);
    return db.run_autocommit_unit(s, p);
  }
  Result<StatementResult> execute_read_only(Database& db, const ParsedStatement& s, const Params& p) override {
    return run_statement(db, s, p);
  }
  Result<StatementResult> execute_read_only_at(Database& db, std::uint64_t, const ParsedStatement& s,
                                               const Params& p) override {
    return run_statement(db, s, p);
  }
  Result<StatementResult> run_statement(Database& db, const ParsedStatement&, const Params&) override {
    ++runs;
    return body ? body(db) : StatementResult{};
  }
  // For this fake only a CREATE clause counts as a write, so a test of write refusal has to use
  // one and not, say, a SET.
  bool clause_writes(const Clause& c) const override { return testing::clause_is_create(c); }
  Result<> check_variable_scopes(const ParsedStatement&) const override { return {}; }
};

class DatabaseStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executor is installed for the whole process, not for one database, hence the matching
    // reset in TearDown.
    install_statement_executor(exec_);
    const MapEnv env;
    db_ = std::move(*Database::open_with_options("s", DatabaseOptions::is_volatile(env), posix_file_system(), env));
  }
  void TearDown() override { install_statement_executor(nullptr); }

  std::shared_ptr<const ParsedStatement> parse(std::string_view text) {
    auto s = parse_statement_text(text);
    EXPECT_TRUE(s) << text << ": " << s.error().to_string();
    return *s;
  }

  std::shared_ptr<FakeExecutor> exec_ = std::make_shared<FakeExecutor>();
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseStatementTest, EachRunChecksTheUnitState) {
  const auto s = parse("MATCH (n) RETURN n");
  ASSERT_TRUE(db_->begin_unit());
  const auto in_tx = db_->run_autocommit(*s, {});
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().text(), "cannot run an autocommit statement while a transaction is open");
  EXPECT_TRUE(db_->unit_has_view());
  // The refused autocommit run left the open unit usable. This is the only call in the test that
  // reaches the executor, which is why the count at the end is 1.
  EXPECT_TRUE(db_->run_in_transaction(*s, {}));
  ASSERT_TRUE(db_->rollback_unit());
  const auto no_tx = db_->run_in_transaction(*s, {});
  ASSERT_FALSE(no_tx);
  EXPECT_EQ(no_tx.error().text(), "no transaction is open");
  EXPECT_EQ(exec_->runs, 1);
}

// In the UNION case the write sits in the second part, so looking at the first part alone would
// let it through.
TEST_F(DatabaseStatementTest, ReadOnlyExecutionRefusesWritesInAnyPart) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n", false},
      {"MATCH (n) RETURN n UNION CREATE (m) RETURN m", true},
      {"CREATE INDEX FOR (n:Person) ON (n.name)", true},
  };
  for (const Case& c : cases) {
    const auto r = db_->run_refusing_writes(*parse(c.text), {});
    EXPECT_EQ(!r, c.refused) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().text(), "write query is not allowed in read-only execution") << c.text;
    }
  }
}

// A statement that fails in a unit of its own leaves nothing; one that fails
// inside an open unit is undone to its own start and leaves the unit's
// earlier work alone.
TEST_F(DatabaseStatementTest, AFailedStatementIsUndoneAsAWhole) {
  const auto s = parse("CREATE (n)");
  // Fails only after the node is made, so there is real work to undo, including the definition of
  // the label Made.
  exec_->body = [](Database& db) -> Result<StatementResult> {
    QDB_TRY(db.create_node({"Made"}, {{"k", iv(1)}}));
    return Unexpected(EngineError::query("statement failed late"));
  };
  const auto r = db_->run_autocommit(*s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "statement failed late");
  EXPECT_FALSE(db_->unit_open());
  EXPECT_EQ(db_->graph().node_count(), 0u);
  EXPECT_TRUE(db_->label_names().empty());

  ASSERT_TRUE(db_->begin_unit());
  const NodeId kept = *db_->create_node({"Kept"}, {});
  // Unlike the run above, the batch joins a unit that is already open. Its failure must take back
  // the Batch node and label, but neither close the unit nor touch the Kept node.
  EXPECT_FALSE(db_->run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
    QDB_TRY(db_->create_node({"Batch"}, {}));
    return Unexpected(EngineError::query("batch failed"));
  }));
  EXPECT_TRUE(db_->unit_open());
  EXPECT_EQ(db_->graph().node_count(), 1u);
  ASSERT_TRUE(db_->commit_unit());
  // Read after the commit, to show that the earlier work was really kept and not just still
  // pending.
  EXPECT_EQ(*db_->node_labels(kept), std::vector<LabelId>{*db_->label_id("Kept")});
  EXPECT_FALSE(db_->label_id("Batch"));
}

TEST_F(DatabaseStatementTest, QueryRowsReportsTheParserAndRunsNothing) {
  const auto r = db_->query_rows("MATCH (n RETURN n", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(exec_->runs, 0);
  EXPECT_TRUE(db_->query_rows("MATCH (n) RETURN n", {}));
  EXPECT_EQ(exec_->runs, 1);
}

TEST_F(DatabaseStatementTest, EntriesRefuseAfterAStorageFailure) {
  db_->storage_guard().mark_failed();
  const auto s = parse("MATCH (n) RETURN n");
  // The list is built before the loop starts, so all four entry points have been called by the
  // time the first result is checked.
  for (const auto& r : {db_->run_autocommit(*s, {}), db_->run_read_only(*s, {}), db_->run_read_only_at(0, *s, {}),
                        db_->query_rows("MATCH (n) RETURN n", {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(kStorageFailedMessage));
  }
  EXPECT_EQ(exec_->runs, 0);
}

}  // namespace
}  // namespace qdb
