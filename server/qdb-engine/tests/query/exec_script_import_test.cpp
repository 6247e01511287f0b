// qdb.cypher.import: splitting a script into statements and directives,
// running each as its own auto-commit statement, counting failures, the
// :param directive, the file rules it shares with LOAD CSV, and the check of
// each statement against an installed authorizer.
#include <gtest/gtest.h>

#include <fstream>

#include "db_test_util.h"
#include "query/exec/import_settings.h"
#include "query/exec/script_import.h"
#include "query/exec/statement_authorizer.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

// Gives each test a volatile database and a temporary directory as the import root. The executor
// and import settings are installed globally, so TearDown has to withdraw them or they would reach
// later tests.
class ScriptImport : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cypher_executor();
    ImportSettings settings;
    settings.root = root_.path();
    install_import_settings(std::move(settings));
    DatabaseOptions o = DatabaseOptions::is_volatile(MapEnv());
    auto db = Database::open_with_options("script", o, posix_file_system(), MapEnv());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The database goes first, while the settings and the executor it ran with are still
    // installed.
    db_.reset();
    install_import_settings(std::nullopt);
    install_statement_executor(nullptr);
  }

  // Parse errors come back as the result. With a unit open the statement runs inside it, which is
  // how a test reaches the import's refusal to run in a transaction.
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->unit_open() ? db_->run_in_transaction(q, {}) : db_->run_autocommit(q, {});
  }
  // statementsRun, failed and firstError of importing the script.
  std::string import(const std::string& script) {
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before the import reads it. Binary mode keeps \r\n and other bytes as written.
    std::ofstream(root_ / "s.cypher", std::ios::binary) << script;
    auto r = run("CALL qdb.cypher.import('s.cypher')");
    // Failing statements within the script are only counted, so the call itself must still
    // succeed.
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return "";
    EXPECT_EQ(r->columns, (std::vector<std::string>{"statementsRun", "failed", "firstError"}));
    const auto& row = r->rows.at(0);
    return fmt::format("{} {} {}", row[0].as_int(), row[1].as_int(),
                       row[2].is(Value::Kind::Null) ? std::string("null") : std::string(row[2].as_string()));
  }
  // A failed query gives -1, which no real count can equal.
  std::int64_t count(const std::string& label) {
    auto r = run("MATCH (n:" + label + ") RETURN count(n)");
    return r ? r->rows[0][0].as_int() : -1;
  }

  testing::TempDir root_;
  std::unique_ptr<Database> db_;
};

TEST_F(ScriptImport, StatementsSplitAtSemicolonsOutsideStringsAndComments) {
  // The last statement needs no closing semicolon.
  EXPECT_EQ(import("CREATE (:A);\nCREATE (:B)"), "2 0 null");
  EXPECT_EQ(count("A"), 1);
  EXPECT_EQ(count("B"), 1);
  // Semicolons in the string and in the backquoted label don't split, nor does the line break
  // inside the pattern. One node from the first statement and two from the second make three.
  EXPECT_EQ(import("CREATE (:S {t: 'a;b'});\r\nCREATE (:S:`x;y`)-[:R]->\r\n  (:S);\n"), "2 0 null");
  EXPECT_EQ(count("S"), 3);
  // A trailing comment is not a statement of its own.
  EXPECT_EQ(import("RETURN 1; // a; b\n"), "1 0 null");
  EXPECT_EQ(import("// only a comment\n\n   \n"), "0 0 null");
}

TEST_F(ScriptImport, FailuresAreCountedAndTheImportGoesOn) {
  // Statements 1, 3 and 5 succeed; the second doesn't parse and the fourth calls an unknown
  // function. Only successes count as run, and the error kept is that of the second, the same as
  // running its text alone.
  EXPECT_EQ(import("CREATE (:F {i: 1});\nMATCH (;\nCREATE (:F {i: 2});\nRETURN nosuch(1);\nCREATE (:F {i: 3});"),
            "3 2 " + run("MATCH (").error().to_string());
}

TEST_F(ScriptImport, ParamDirectivesSetParametersForLaterStatements) {
  // Directive names ignore case, parameter names may be backquoted and a closing semicolon is
  // optional. Directives, :begin and :commit included, count neither as run nor as failed, so only
  // the two CREATE statements make up the 2.
  EXPECT_EQ(import(":param limit => 2\n:PARAM `label` => 'P';\nUNWIND range(1, 5) AS i WITH i LIMIT $limit CREATE (:P {i: i});\n"
                   "// a comment line\n:param x => 40 + 2\nCREATE (:Q {x: $x});\n:begin\n:commit\n"),
            "2 0 null");
  EXPECT_EQ(count("P"), 2);
  auto q = run("MATCH (q:Q) RETURN q.x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rows.at(0).at(0).as_int(), 42);
  // A directive that can't be read, or whose value fails to evaluate, does count as a failure.
  EXPECT_EQ(import(":param x: 1\n"), "0 1 malformed `:param` directive: `param x: 1`");
  const std::string bad = import(":param x => nosuchfunction()\n");
  EXPECT_TRUE(bad.starts_with("0 1 :param x: ")) << bad;
  // A directive inside an open statement is statement text.
  EXPECT_EQ(import("RETURN\n:param y => 1\n"), "0 1 " + run("RETURN\n:param y => 1\n").error().to_string());
}

// Unlike a failing statement, these errors make the call itself fail, and no row of counts is
// returned.
TEST_F(ScriptImport, FileAndArgumentErrorsEndTheImport) {
  auto missing = run("CALL qdb.cypher.import('missing.cypher')");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Quarvel.ClientError.Statement.ArgumentError: qdb.cypher.import: cannot open "
                                    "'missing.cypher': there is no such file in the import root");
  EXPECT_EQ(run("CALL qdb.cypher.import('../s.cypher')").error().text(),
            "Quarvel.ClientError.Statement.ArgumentError: qdb.cypher.import: cannot open '../s.cypher': the path "
            "leads out of the import root");
  EXPECT_EQ(run("CALL qdb.cypher.import(1)").error().text(), "procedure `qdb.cypher.import` expects a string path, got INTEGER");
  EXPECT_EQ(run("CALL qdb.cypher.import()").error().text(),
            "procedure `qdb.cypher.import` takes exactly one argument: a file path");
  std::ofstream(root_ / "bad.cypher", std::ios::binary) << "CREATE (:Before);\nRETURN '\xff';\n";
  auto bad = run("CALL qdb.cypher.import('bad.cypher')");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "qdb.cypher.import: read error in 'bad.cypher': stream did not contain valid UTF-8");
  EXPECT_EQ(count("Before"), 1);  // what ran stays committed
  // The open unit sends the call through run_in_transaction. This test never writes s.cypher, so
  // the refusal doesn't hinge on the file's contents.
  ASSERT_TRUE(db_->begin_unit());
  EXPECT_TRUE(run("CALL qdb.cypher.import('s.cypher')").error().text().starts_with(
      "`qdb.cypher.import` must run as an auto-commit statement"));
  ASSERT_TRUE(db_->rollback_unit());
}

TEST_F(ScriptImport, ScriptsCannotNestWithoutEnd) {
  // Each level creates one node before calling itself, so the nodes count the levels entered, the
  // outermost included. The outer call still succeeds when the limit is reached.
  std::ofstream(root_ / "self.cypher", std::ios::binary) << "CREATE (:Loop);\nCALL qdb.cypher.import('self.cypher');\n";
  auto r = run("CALL qdb.cypher.import('self.cypher')");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(count("Loop"), kMaxScriptDepth);
}

TEST_F(ScriptImport, EachStatementIsAuthorized) {
  // The authorizer holds for the scope's lifetime and refuses any query with a CREATE among its
  // top-level clauses.
  const AuthorizerScope scope([](const Query& q) -> Result<> {
    for (const Clause& c : q.clauses) {
      if (c.is<Clause::Create>()) return Unexpected(EngineError::forbidden("no writes for this user"));
    }
    return {};
  });
  // The refusal is counted like any other failure: RETURN ran, CREATE didn't, and no node was
  // written.
  EXPECT_EQ(import("RETURN 1;\nCREATE (:No);\n"), "1 1 forbidden: no writes for this user");
  EXPECT_EQ(count("No"), 0);
}

}  // namespace
}  // namespace qdb::exec
