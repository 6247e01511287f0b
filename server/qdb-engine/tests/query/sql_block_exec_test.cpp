// SQL block execution: a block's plan is reused while the row and the
// database still fit it, and compiled afresh when they do not; the SQL write
// executor's entries compile over its own rows.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "query/sql/check_constraints.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_exec.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_row_query.h"
#include "storage/table_schema_codec.h"
#include "store/table_store.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A fake outer row: variables by name, each with its value.
struct Outer {
  // Doubles as the list of visible names: a name is visible to the block exactly when it has an
  // entry here. Changing the map between runs is how the tests change the row.
  std::map<std::string, Value> vars;
  Params params;
  const TableStore* tables = nullptr;
  // Counts the calls to evaluate made by run(); reuse() does not add to it.
  int evaluations = 0;

  // Runs the block against the current vars and params. The services are built anew on each call,
  // so a change to either is seen by the next run, while the plan cache stays with the block.
  Result<SqlRunnable> run(const SqlBlock& block) {
    auto visible = [&](std::string_view n) { return vars.contains(std::string(n)); };
    auto hidden = [](std::string_view) { return false; };
    auto evaluate = [&](const Expr& e) -> Result<Value> {
      ++evaluations;
      if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
        auto it = vars.find(v->name);
        if (it != vars.end()) return it->second;
      }
      // Anything but a known variable is an error, so a block that asks the outer row for some
      // other expression fails the test instead of getting a made-up value.
      return Unexpected(query_error("cannot evaluate {}", debug_string(e)));
    };
    return execute_sql_block(block, SqlServices{visible, hidden, evaluate, tables, &params});
  }

  // The plan with_reusable_sql_plan hands out, null when it refused.
  const SqlPlan* reuse(const SqlBlock& block) {
    auto visible = [&](std::string_view n) { return vars.contains(std::string(n)); };
    auto hidden = [](std::string_view) { return false; };
    auto evaluate = [&](const Expr& e) -> Result<Value> { return vars.at(std::get<Expr::Variable>(e.v).name); };
    const SqlPlan* seen = nullptr;
    auto f = [&](const SqlPlan& plan, const Params&) -> Result<> {
      // Just the address is kept past the callback. The tests compare it and do not read the plan
      // through it.
      seen = &plan;
      return {};
    };
    auto r = with_reusable_sql_plan(block, SqlServices{visible, hidden, evaluate, tables, &params}, f);
    EXPECT_TRUE(r.has_value());
    // The returned flag has to agree with whether the callback ran.
    EXPECT_EQ(r.value_or(false), seen != nullptr);
    return seen;
  }
};

// Makes a table of one row with the given columns. The values do not matter to the tests that use
// it for its shape: the set of keys is what a plan is compiled for.
Value rows_of(std::vector<std::string> keys) {
  ValueMap m;
  for (const std::string& k : keys) m.set(k, Value::integer(1));
  return Value::list({Value::map(std::move(m))});
}

// Follows one block through changes of its surroundings. Plans are compared by address, so an
// equal address means reuse; first, second and third keep their plans alive, which stops a new
// plan from getting an old address.
TEST(SqlBlockExec, APlanIsReusedWhileItFits) {
  auto block = *parse_sql_block("SELECT a FROM t WHERE a > $n");
  Outer o;
  o.vars["t"] = rows_of({"a"});
  o.params["n"] = Value::integer(0);
  auto first = o.run(*block);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = o.run(*block);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->plan.get(), second->plan.get());
  EXPECT_EQ(second->params.at("n").as_int(), 0);
  // One entry is $n, the other carries the rows of t.
  EXPECT_EQ(second->params.size(), 2u);

  // Another column shape of the source: compiled again.
  o.vars["t"] = rows_of({"a", "b"});
  auto third = o.run(*block);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->plan.get(), second->plan.get());
  // The new plan has replaced the old one in the block's cache.
  EXPECT_EQ(block->plan.with([](const auto& p) { return p.get(); }), third->plan.get());

  // $n turns from a parameter into a variable: compiled again, and refused
  // while the parameter is there too.
  o.vars["n"] = Value::integer(5);
  auto both = o.run(*block);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), "SQL: $n is both a query parameter and a variable; rename one of them");
  // The refused compile leaves the cache as it was.
  EXPECT_EQ(block->plan.with([](const auto& p) { return p.get(); }), third->plan.get());
  o.params.clear();
  auto fourth = o.run(*block);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text();
  EXPECT_NE(fourth->plan.get(), third->plan.get());
  ASSERT_EQ(fourth->plan->resolution.size(), 1u);
  // The second member records that $n was resolved as a variable. The first plans read it as a
  // parameter, so they cannot serve this row.
  EXPECT_TRUE(fourth->plan->resolution[0].second);
}

// Only a plain projection of outer values is evaluated without its clauses;
// it then carries only the statement parameters it reads.
TEST(SqlBlockExec, AProjectionOfOuterValuesIsDirect) {
  struct Case {
    const char* sql;
    bool direct;
    // Counted on the second run, so it describes a reused plan.
    std::size_t params;  // those the run gets, the statement's $n and $m among them when read
  };
  // The runs that are not direct get both $n and $m whether the text reads them or not: count(*)
  // has 2, and max($x) has 3 with $x added. The first statement is direct and reads neither, so it
  // gets $x alone. A WHERE, LIMIT, DISTINCT, ORDER BY, aggregate or subquery is enough to lose the
  // direct path.
  const Case cases[] = {
      {"SELECT $x * 2 + 1 AS v", true, 1},
      {"SELECT $x + $n, upper('a') AS u", true, 3},
      {"SELECT CASE WHEN $x > 1 THEN $x + 1 ELSE null END", true, 1},
      {"SELECT count(*)", false, 2},
      {"SELECT max($x)", false, 3},
      {"SELECT $x WHERE $x > 0", false, 3},
      {"SELECT $x LIMIT 1", false, 3},
      {"SELECT DISTINCT $x", false, 3},
      {"SELECT $x ORDER BY 1", false, 3},
      {"SELECT EXISTS (SELECT 1)", false, 2},
      {"SELECT a FROM t", false, 3},
  };
  for (const Case& c : cases) {
    auto block = *parse_sql_block(c.sql);
    Outer o;
    o.vars["x"] = Value::integer(3);
    o.vars["t"] = rows_of({"a"});
    o.params["n"] = Value::integer(1);
    o.params["m"] = Value::integer(2);
    auto first = o.run(*block);
    ASSERT_TRUE(first.has_value()) << c.sql << ": " << first.error().text();
    EXPECT_EQ(first->plan->direct.has_value(), c.direct) << c.sql;
    auto again = o.run(*block);
    ASSERT_TRUE(again.has_value()) << c.sql;
    // The direct path is cached like any other plan and must not be compiled again.
    EXPECT_EQ(again->plan.get(), first->plan.get()) << c.sql;
    EXPECT_EQ(again->params.size(), c.params) << c.sql;
  }
  auto block = *parse_sql_block("SELECT $x * 2 + 1 AS v, $x AS w");
  Outer o;
  o.vars["x"] = Value::integer(3);
  auto r = o.run(*block);
  ASSERT_TRUE(r.has_value() && r->plan->direct);
  // A direct plan has to name its columns itself, in the order of the select list.
  EXPECT_EQ(r->plan->direct->columns, (std::vector<std::string>{"v", "w"}));
}

// A thread's reuse follows the block's cache: a stale plan is refused, and
// the plan compiled in its place is the one handed out next.
TEST(SqlBlockExec, AReusedPlanFollowsItsReplacement) {
  auto block = *parse_sql_block("SELECT a FROM t");
  Outer o;
  // Nothing has been compiled yet, and asking for a reusable plan does not compile one.
  EXPECT_EQ(o.reuse(*block), nullptr);
  o.vars["t"] = rows_of({"a"});
  auto first = o.run(*block);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(o.reuse(*block), first->plan.get());
  o.vars["t"] = rows_of({"a", "b"});
  // The cached plan was made for one column, so the new shape refuses it. It takes a run to
  // replace it.
  EXPECT_EQ(o.reuse(*block), nullptr);
  auto second = o.run(*block);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(o.reuse(*block), second->plan.get());
  o.vars["t"] = rows_of({"a"});
  // This is the shape of the first plan again, yet it is refused: the cache holds the latest plan,
  // not one for each shape.
  EXPECT_EQ(o.reuse(*block), nullptr);
}

// An empty list tells nothing about its columns, so SELECT * cannot be expanded for good. The plan
// records the shape as unknown, and the first real row makes it stale.
TEST(SqlBlockExec, AnEmptySourceAtFirstIsRecompiledWhenRowsArrive) {
  auto block = *parse_sql_block("SELECT * FROM t");
  Outer o;
  o.vars["t"] = Value::list({});
  auto first = o.run(*block);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<SourceShape::Unknown>(first->plan->shapes.at(0).v));
  o.vars["t"] = rows_of({"x"});
  auto second = o.run(*block);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->plan.get(), second->plan.get());
  EXPECT_TRUE(std::holds_alternative<SourceShape::Keys>(second->plan->shapes.at(0).v));
}

// A table type read by a plan: a new schema of the type (a changed column,
// an added global index) or the type dropped makes the plan stale.
TEST(SqlBlockExec, ATableTypesNewSchemaRecompiles) {
  TableStore store;
  // Stores a schema under the number n. It does not touch any table type, so a plan goes stale
  // only when the type is pointed at another number.
  const auto define = [&](std::uint32_t n, std::vector<IndexDef> indexes) {
    TableSchema t{{Column{"_row", ColumnType::of(ColumnType::Kind::Integer), false, {}},
                   Column{"x", ColumnType::of(ColumnType::Kind::Integer), false, {}}},
                  {0},
                  std::move(indexes),
                  {}};
    ASSERT_TRUE(store.apply(Mutation::DefineTableSchema{n, encode_table_schema(t)}, 0).has_value());
  };
  define(1, {});
  // Same columns as schema 1 plus a global index on x, so the later recompile is due to the index
  // and not to a changed column.
  define(2, {IndexDef{"by_x", {1}, false, true}});
  ASSERT_TRUE(store.apply(Mutation::CreateTableType{0, "events", 1}, 0).has_value());
  // ALLOW SCAN is needed because the statement has no WHERE that a global index could serve; the
  // end of this test shows the refusal without it.
  auto block = *parse_sql_block("SELECT x FROM events ALLOW SCAN");
  Outer o;
  o.tables = &store;
  auto first = o.run(*block);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->plan->types.size(), 1u);
  // The plan remembers the schema number it was compiled against, here 1. A later run can compare
  // it with the type's current number.
  EXPECT_EQ(first->plan->types[0].second, 1u);
  auto again = o.run(*block);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->plan.get(), first->plan.get());
  ASSERT_TRUE(store.apply(Mutation::AlterTableType{0, 2}, 0).has_value());
  auto after = o.run(*block);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_NE(after->plan.get(), first->plan.get());
  EXPECT_EQ(after->plan->types[0].second, 2u);
  // With the type gone the name has no meaning left: no variable, no CTE and no table type. The
  // cached plan must not hide that.
  ASSERT_TRUE(store.apply(Mutation::DropTableType{0}, 0).has_value());
  auto gone = o.run(*block);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "SQL: events: `events` is not a variable here (CALL SQL sees only the variables in its scope, "
                                 "as in CALL (events) SQL { \u2026 }), nor a CTE");

  // The global index leads with x, so a condition on _row does not narrow the read and the
  // statement is refused.
  auto unscanned = *parse_sql_block("SELECT x FROM events WHERE _row = 1");
  // The name is used again under a new type number after the drop.
  ASSERT_TRUE(store.apply(Mutation::CreateTableType{1, "events", 2}, 0).has_value());
  auto refused = o.run(*unscanned);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "SQL: FROM events would read every events table: give the WHERE an equality or range on the leading "
            "columns of a global index (ALTER TABLE TYPE events ADD GLOBAL INDEX \u2026 (\u2026)), or write FROM "
            "events ALLOW SCAN");
}

// With nothing read from outside there is nothing that could make the plan stale, so the second
// run reuses it without evaluating anything.
TEST(SqlBlockExec, ABlockWithoutOuterValuesEvaluatesNothing) {
  auto block = *parse_sql_block("SELECT 1 AS one");
  Outer o;
  auto first = o.run(*block);
  auto second = o.run(*block);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->plan.get(), second->plan.get());
  EXPECT_TRUE(first->plan->injects.empty() && first->plan->resolution.empty() && first->plan->shapes.empty());
  EXPECT_EQ(o.evaluations, 0);
}

// Tells a failure to read an outer value apart from a stale plan. The first has to end the run
// with its own error, not start a compile.
TEST(SqlBlockExec, AnInjectThatFailsToEvaluateEndsTheRun) {
  auto block = *parse_sql_block("SELECT a FROM t, u");
  Outer o;
  o.vars["t"] = rows_of({"a"});
  o.vars["u"] = rows_of({"b"});
  // This run fills the cache, so the failing run below starts from an existing plan.
  ASSERT_TRUE(o.run(*block).has_value());
  // Copies the shared pointer, which keeps the plan alive for the comparison at the end.
  auto cached = block->plan.with([](const auto& p) { return p; });
  o.vars["t"] = Value::integer(3);
  // The source u also changes its columns, which on its own would call for a new plan. The error
  // from t must win, and the cache must stay as it is.
  o.vars["u"] = rows_of({"c"});
  auto r = o.run(*block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "SQL: FROM needs a table or a list of maps, not INTEGER");
  EXPECT_EQ(block->plan.with([](const auto& p) { return p; }), cached);
}

TEST(SqlBlockExec, WritesRunOnlyInCallSql) {
  auto block = *parse_sql_block("DELETE FROM c.orders");
  Outer o;
  // The variable exists and is null, so the name resolves and the refusal comes from the statement
  // being a write.
  o.vars["c"] = Value::null();
  auto r = o.run(*block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "SQL: a change to a table runs only in CALL (\u2026) SQL { \u2026 }");
}

// Compiles a query whose source is named by the caller and not found among the variables. Nothing
// is visible from outside here, so new_rows can come from the given source alone.
TEST(SqlRowQuery, CompilesOverTheCallersRows) {
  auto stmt = *parse_sql_statement("SELECT qty * 2 AS d FROM new_rows WHERE qty > $min");
  auto visible = [](std::string_view) { return false; };
  auto hidden = [](std::string_view) { return false; };
  auto evaluate = [](const Expr&) -> Result<Value> { return Value::null(); };
  Params params;
  // Statement parameters remain readable, as $min shows.
  params["min"] = Value::integer(1);
  SqlServices services{visible, hidden, evaluate, nullptr, &params};
  auto r = compile_row_query(std::get<sql::Query>(stmt.v), services,
                             {NamedRowSource{"new_rows", "inserted", "\x01rows", {"qty"}, false}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->columns, std::vector<std::string>{"d"});
  // The caller supplies the rows itself, so the query must not ask for any outer value to be
  // bound.
  EXPECT_TRUE(r->bindings.empty());

  // The target of a write is still looked up among the variables, and with none visible c has to
  // be refused.
  auto target = *parse_sql_statement("UPDATE c.orders SET qty = 1");
  auto refused = compile_sql_write_statement(std::get<sql::Update>(target.v).target, services);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "SQL: c.orders: `c` is not a variable here (CALL SQL sees only the variables in its scope, as in CALL (c) "
            "SQL { \u2026 }), nor a CTE");
}

// Checks which texts may stand as an expression over a single row. Allowed ones report the columns
// they read; the others give an error that names the offending part.
TEST(SqlRowQuery, CheckAndDefaultTextsReadOneRow) {
  struct Case {
    std::string_view text;
    // Holds both kinds of result as one text, with "error: " in front of a refusal. An empty
    // string means allowed with no column read, as for now().
    std::string_view want;  // the columns read, or the error
  };
  const Case cases[] = {
      {"price * qty > 0", "price,qty"},
      {"qty > 0 AND qty < 10", "qty"},
      {"now()", ""},
      {"count(*)", "error: SQL: count() aggregates rows; the expression reads one row"},
      {"$limit", "error: SQL: $limit cannot be read here: the expression reads only the row's columns"},
      {"EXISTS (SELECT 1)", "error: SQL: a subquery cannot be used here: the expression reads only the row's columns"},
      {"DEFAULT", "error: SQL: DEFAULT cannot be used here"},
  };
  for (const Case& c : cases) {
    auto e = parse_sql_expression(c.text);
    // All the texts parse, DEFAULT and the subquery included. The refusal is the work of
    // check_row_expression.
    ASSERT_TRUE(e.has_value()) << c.text;
    std::vector<std::string> names;
    auto r = check_row_expression(*e, names);
    std::string got;
    if (!r) {
      got = "error: " + r.error().text();
    } else {
      // Joins the names in the order reported, with a comma before each but the first. A column
      // read twice must appear once: "qty > 0 AND qty < 10" gives "qty".
      for (const std::string& n : names) got += (got.empty() ? "" : ",") + n;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qdb
