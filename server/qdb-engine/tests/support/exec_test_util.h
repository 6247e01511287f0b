// exec_test_util.h: what the expression tests share: a volatile database to
// read through, the writes that build a fixture (the one place the tests
// call the database's write operations), and parsing an expression text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db_test_util.h"
#include "query/exec/binding/row.h"
#include "query/exec/evaluate.h"
#include "query/exec/tx_view.h"
#include "query/parser/statement.h"
#include "util/env.h"

namespace qdb::testing {

class ExecDb {
 public:
  ExecDb() {
    const MapEnv env;
    auto db = Database::open_with_options("exec", DatabaseOptions::is_volatile(env), posix_file_system(), env);
    if (!db) ADD_FAILURE() << db.error().to_string();
    db_ = std::move(*db);
  }

  Database& db() { return *db_; }
  exec::TxView view(const ReadContext* context = nullptr) { return exec::TxView(*db_, context); }

  NodeId node(const std::vector<std::string>& labels, const PropertyList& props = {}) {
    auto n = db_->create_node(labels, props);
    if (!n) ADD_FAILURE() << n.error().to_string();
    return n ? *n : NodeId();
  }
  RelId rel(std::string_view type, NodeId from, NodeId to, const PropertyList& props = {}) {
    auto r = db_->create_rel(type, from, to, props);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : RelId();
  }
  void set(NodeId n, std::string_view key, Value v) { EXPECT_TRUE(db_->set_node_prop(n, key, std::move(v))); }
  void remove(NodeId n, std::string_view key) { EXPECT_TRUE(db_->remove_node_prop(n, key)); }
  void add_label(NodeId n, std::string_view label) { EXPECT_TRUE(db_->add_label(n, label)); }
  void remove_label(NodeId n, std::string_view label) { EXPECT_TRUE(db_->remove_label(n, label)); }
  void delete_node(NodeId n) { EXPECT_TRUE(db_->delete_node(n, true)); }
  void delete_rel(RelId r) { EXPECT_TRUE(db_->delete_rel(r)); }
  void begin() { ASSERT_TRUE(db_->begin_unit()); }
  void commit() { ASSERT_TRUE(db_->commit_unit()); }
  void rollback() { ASSERT_TRUE(db_->rollback_unit()); }

  // The context of a reader outside the open unit, at the latest commit.
  ReadContext outside_unit() {
    ReadVersions reads = db_->read_versions();
    return reads.read_context(db_->committed_version(), reads.pending_view());
  }
  // A reader pinned to the latest commit; release() lets it go.
  ReadContext pin() {
    auto [version, handle] = db_->read_versions().begin_read_snapshot();
    handles_.push_back(handle);
    pinned_ = version;
    return db_->read_versions().read_context(version, nullptr);
  }
  // The pinned reader's context after later commits.
  ReadContext pinned() { return db_->read_versions().read_context(pinned_, nullptr); }

 private:
  std::unique_ptr<Database> db_;
  std::vector<std::uint64_t> handles_;
  std::uint64_t pinned_ = 0;
};

// The rows of a statement run on its own; a statement that fails fails the
// test.
inline std::vector<std::vector<Value>> statement_rows(Database& db, const std::string& text) {
  auto q = parse_query(text);
  if (!q) {
    ADD_FAILURE() << text << ": " << q.error().to_string();
    return {};
  }
  auto r = db.run_autocommit(*q, {});
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? r->rows : std::vector<std::vector<Value>>{};
}

// The expression of "RETURN <text>".
inline Expr parse_expr(std::string_view text) {
  auto q = parse_query(std::string("RETURN ") + std::string(text));
  if (!q) {
    ADD_FAILURE() << text << ": " << q.error().to_string();
    return Expr(Expr::Literal{Value()});
  }
  return q->clauses.at(0).as<Clause::Return>().projection.items.at(0).expr;
}

inline Result<Value> eval_text(const exec::TxView& view, std::string_view text, const exec::Row& row = {},
                               const Params& params = {}) {
  return exec::evaluate_expr(view, parse_expr(text), row, params);
}

inline Value fv(double f) { return Value::float64(f); }

// One row of an expression table: `want` is either "!" and the error text
// (the "query error: " prefix dropped), or an expression whose value the
// case must give, compared with Value::identical.
template <class Eval>
void check_expression_case(Eval&& eval, std::string_view expr, std::string_view want) {
  SCOPED_TRACE(expr);
  const Result<Value> got = eval(expr);
  if (want.starts_with('!')) {
    ASSERT_FALSE(got) << "gave " << got->debug_string();
    std::string msg = got.error().to_string();
    if (msg.starts_with("query error: ")) msg.erase(0, 13);
    EXPECT_EQ(msg, want.substr(1));
    return;
  }
  ASSERT_TRUE(got) << got.error().to_string();
  const Result<Value> expected = eval(want);
  ASSERT_TRUE(expected) << want << ": " << expected.error().to_string();
  EXPECT_TRUE(Value::identical(*got, *expected)) << got->debug_string() << " but wanted " << expected->debug_string();
}

}  // namespace qdb::testing
