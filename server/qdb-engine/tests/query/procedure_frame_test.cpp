// The procedure frame: the argument and configuration checks every family
// shares, the routing of a CALL by its lower-cased name (writing names in
// read-only execution, the not-found text and its hint, a family refusing
// a name under its prefix) and the ascending id listings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec_test_util.h"
#include "query/exec/procedures/id_listings.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

std::string error_text(const EngineError& e) { return std::string(e.text()); }

TEST(ProcedureFrame, ConfigIntegerAcceptsWholeNumbersOnly) {
  struct Case {
    Value value;
    std::optional<std::int64_t> expected;  // none: "expected an integer"
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A float is accepted when it is whole and fits 64 bits; 5.5 is refused, not cut to 5. The
  // limits are uneven: -2^63 is the smallest integer and passes, but 2^63 is one above the largest
  // and fails. A key that is present with null is an error and does not fall back to the default.
  const std::vector<Case> cases = {
      {Value::integer(-7), -7},
      {Value::float64(5.0), 5},
      {Value::float64(5.5), std::nullopt},
      {Value::float64(1e19), std::nullopt},
      {Value::float64(inf), std::nullopt},
      {Value::float64(-inf), std::nullopt},
      {Value::float64(std::nan("")), std::nullopt},
      {Value::string("5"), std::nullopt},
      {Value::null(), std::nullopt},
      {Value::float64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {Value::float64(9223372036854775808.0), std::nullopt},
  };
  for (const Case& c : cases) {
    // The map needs a name of its own, because config_integer gets a pointer into it.
    const Value config = map_of({{"k", c.value}});
    auto r = config_integer(&config.as_map(), "k", 42);
    if (c.expected) {
      ASSERT_TRUE(r) << c.value.debug_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r) << c.value.debug_string();
      EXPECT_EQ(error_text(r.error()), "expected an integer");
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    }
  }
  // The default of 42 stands in when there is no map at all and when the map lacks the key.
  EXPECT_EQ(*config_integer(nullptr, "k", 42), 42);
  const Value other = map_of({{"j", Value::integer(1)}});
  EXPECT_EQ(*config_integer(&other.as_map(), "k", 42), 42);
}

TEST(ProcedureFrame, ChecksNameTheirFault) {
  // Each entry has the wrong type for the check it is read with: an integer is no boolean, a
  // boolean is no number, and an integer is not turned into text.
  const Value one = map_of({{"flag", Value::integer(1)}, {"n", Value::boolean(true)}, {"s", Value::integer(3)}});
  const ValueMap* m = &one.as_map();
  EXPECT_EQ(error_text(config_bool_option(m, "flag", false).error()), "flag must be boolean");
  EXPECT_TRUE(*config_bool_option(m, "absent", true));
  EXPECT_EQ(error_text(config_number_option(m, "n", 0).error()), "expected a number");
  EXPECT_EQ(*config_number_option(m, "absent", 2.5), 2.5);
  EXPECT_EQ(error_text(config_string(m, "s", "").error()), "expected a string");
  EXPECT_EQ(*config_string(m, "absent", "x"), "x");

  EXPECT_EQ(*expect_finite_number(Value::integer(3)), 3.0);
  EXPECT_EQ(error_text(expect_finite_number(Value::float64(std::numeric_limits<double>::infinity())).error()),
            "expected a finite number");
  EXPECT_EQ(error_text(expect_finite_number(Value::boolean(true)).error()), "expected a number");
  EXPECT_EQ(error_text(expect_map_arg(Value::null()).error()), "expected a configuration/property map");
  EXPECT_EQ(error_text(expect_string_arg(Value::integer(1)).error()), "expected a string");
  EXPECT_EQ(error_text(expect_list_arg(Value::string("a")).error()), "expected a list");

  // The arguments are the count given, the least and the most, and both limits are allowed, so
  // zero arguments pass a 0 to 0 check.
  EXPECT_EQ(error_text(check_arity(3, 1, 2).error()), "expected 1..=2 arguments, got 3");
  EXPECT_TRUE(check_arity(0, 0, 0));

  // Both options are unknown, and the message names `a` although `b` is written first. Option
  // names are also matched by exact case, so `Sample` is refused where `sample` is known.
  const Value ba = map_of({{"b", Value::integer(1)}, {"a", Value::integer(2)}});
  EXPECT_EQ(error_text(reject_unknown_options(&ba.as_map(), {}).error()), "unsupported configuration option `a`");
  const Value cased = map_of({{"Sample", Value::integer(1)}});
  constexpr std::array<std::string_view, 1> kSample = {"sample"};
  EXPECT_EQ(error_text(reject_unknown_options(&cased.as_map(), kSample).error()),
            "unsupported configuration option `Sample`");
  const Value fine = map_of({{"sample", Value::integer(1)}});
  EXPECT_TRUE(reject_unknown_options(&fine.as_map(), kSample));
  EXPECT_TRUE(reject_unknown_options(nullptr, {}));
}

class ProcedureRouting : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  // Takes out the executor that SetUp installed, so it does not stay in place for tests that run
  // later in the same process.
  void TearDown() override { install_statement_executor(nullptr); }

  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return fx_.db().run_autocommit(q, {});
  }
  // Calls the executor directly, where run() goes through the database's autocommit. A text that
  // does not parse comes back as an error result, like one that fails when run.
  Result<StatementResult> read_only(const std::string& text) {
    Query q = QDB_TRY(parse_query(text));
    return exec_.execute_read_only(fx_.db(), q, {});
  }

  testing::ExecDb fx_;
  exec::CypherExecutor exec_;
};

TEST_F(ProcedureRouting, NamesRouteLowerCasedAndUnknownNamesAreRefused) {
  const std::string not_found = "Quarvel.ClientError.Procedure.ProcedureNotFound: there is no procedure with the name ";
  struct Case {
    std::string text;
    std::string message;
  };
  // The not-found messages show the name in lower case, but the YIELD message keeps the spelling
  // of the query. The hint appears where the same name exists under `qdb.`, as for `gds.dump`, and
  // is left out for `gds.nosuchthing`. Names under `apoc.meta.` are refused by their own family,
  // with its own text.
  const std::vector<Case> cases = {
      {"CALL gds.compactStrings()",
       not_found + "`gds.compactstrings` registered for this database; did you mean `qdb.compactstrings`?"},
      {"CALL GDS.DUMP()", not_found + "`gds.dump` registered for this database; did you mean `qdb.dump`?"},
      {"CALL gds.noSuchThing('g')", not_found + "`gds.nosuchthing` registered for this database"},
      {"CALL apoc.nothing.here()", not_found + "`apoc.nothing.here` registered for this database"},
      {"CALL apoc.meta.Nope()", "unknown metadata procedure `apoc.meta.nope`"},
      {"CALL apoc.meta.stats(1)", "expected 0..=0 arguments, got 1"},
      {"CALL apoc.meta.data({}, {})", "expected 0..=1 arguments, got 2"},
      {"CALL apoc.meta.data(null)", "expected a configuration/property map"},
      {"CALL apoc.meta.schema({Sample: -1})", "unsupported configuration option `Sample`"},
      {"CALL apoc.meta.schema({sample: 100})", "metadata uses exact scans; sample must be -1"},
      {"CALL apoc.meta.data({sample: 'all'})", "expected an integer"},
      {"CALL apoc.META.stats() YIELD nope RETURN nope", "procedure `apoc.META.stats` does not yield `nope`"},
  };
  for (const Case& c : cases) {
    auto r = run(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
  for (const char* ok : {"CALL apoc.meta.schema({sample: -1})", "CALL apoc.meta.data({sample: -1.0})",
                         "CALL APOC.Meta.Stats() YIELD nodeCount RETURN nodeCount"}) {
    EXPECT_TRUE(run(ok)) << ok;
  }
}

// No graph named 'g' is set up here, yet the error is the read-only refusal and not a missing
// graph, so the name is judged before its arguments. Letter case must not let a writing name
// through, as the upper-case row checks.
TEST_F(ProcedureRouting, WritingNamesFailInReadOnlyExecution) {
  for (const char* text : {"CALL apoc.refactor.mergeNodes([], {})", "CALL APOC.CREATE.NODE(['A'], {})",
                           "CALL gds.wcc.write('g', {})", "CALL qdb.schedule.solve.mutate('g')",
                           "CALL gds.graph.project('g', '*', '*')"}) {
    auto r = read_only(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "write query is not allowed in read-only execution") << text;
  }
  // A reading name under the same prefixes still answers there.
  EXPECT_TRUE(read_only("CALL apoc.meta.stats()"));
}

// Three nodes and two relationships exist before the unit opens. Inside it b goes, taking the
// relationship from a to b with it, and d is added, which leaves a, c and d and the one
// relationship from c to a. The listings must show these changes before they are committed.
TEST_F(ProcedureRouting, ListingsAreAscendingAndFollowTheOpenUnit) {
  EXPECT_TRUE(exec::all_node_ids_sorted(fx_.view()).empty());
  EXPECT_TRUE(exec::all_rel_ids_sorted(fx_.view()).empty());
  const NodeId a = fx_.node({"A"});
  const NodeId b = fx_.node({"A"});
  const NodeId c = fx_.node({});
  fx_.rel("R", c, a);
  fx_.rel("R", a, b);
  fx_.begin();
  fx_.delete_node(b);
  const NodeId d = fx_.node({"D"});
  const auto nodes = exec::all_node_ids_sorted(fx_.view());
  EXPECT_TRUE(std::ranges::is_sorted(nodes));
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_NE(std::ranges::find(nodes, d), nodes.end());
  EXPECT_EQ(std::ranges::find(nodes, b), nodes.end());
  EXPECT_EQ(exec::all_rel_ids_sorted(fx_.view()).size(), 1u);
  fx_.rollback();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
