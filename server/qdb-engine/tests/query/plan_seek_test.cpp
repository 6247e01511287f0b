// The node seek planner: its recognisers, the seek it chooses over a
// database of known indexes and counts, and the operator text.
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "query/plan/pattern_access.h"
#include "query/plan/seek_choice.h"
#include "query/plan/seek_predicates.h"
#include "query/plan/seek_text.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::parse_match;
using testing::parse_predicate;

std::string dbg(const Expr& e) { return debug_string(e); }
Value str(std::string_view s) { return Value::string(s); }

// An IN gives one entry that holds the whole list, so `id(n) IN [1, 2]` expects a single List text
// and not two literals. An empty expected list marks a predicate that must give no seek, such as a
// value read from n itself, which is unknown until n has been found.
TEST(SeekRecognisers, IdSeeks) {
  struct Case {
    std::string_view where;
    std::vector<std::string_view> ids;
  };
  const Case kCases[] = {
      {"id(n) = 5 AND n.name = 'x'", {"Literal(Int(5))"}},
      {"ID(n) = $p", {"Param(\"p\")"}},
      {"5 = id(n)", {"Literal(Int(5))"}},
      {"id(n) IN [1, 2]", {"List([Literal(Int(1)), Literal(Int(2))])"}},
      {"id(m) = 5", {}},
      {"id(n) = n.x", {}},
      {"id(n) = 1 OR id(n) = 2", {}},
  };
  for (const Case& c : kCases) {
    const auto got = collect_id_seeks(parse_predicate(c.where), "n");
    ASSERT_EQ(got.size(), c.ids.size()) << c.where;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(dbg(got[i]), c.ids[i]) << c.where;
  }
}

// The comparisons come in pairs, with the property on the left and on the right. Swapping the
// sides must turn the operator round: `30 < n.age` is an exclusive lower bound, just as `n.age >
// 30` is. Reading the direction from the operator alone would seek the wrong half of the index.
TEST(SeekRecognisers, RangeConditions) {
  struct Case {
    std::string_view where;
    bool is_upper;
    bool inclusive;
    std::string_view value;
  };
  const Case kCases[] = {
      {"n.age > 30", false, false, "Literal(Int(30))"},  {"30 < n.age", false, false, "Literal(Int(30))"},
      {"n.age >= $min", false, true, "Param(\"min\")"},   {"$min <= n.age", false, true, "Param(\"min\")"},
      {"n.age < 3", true, false, "Literal(Int(3))"},      {"3 > n.age", true, false, "Literal(Int(3))"},
      {"n.age <= 3", true, true, "Literal(Int(3))"},      {"3 >= n.age", true, true, "Literal(Int(3))"},
  };
  for (const Case& c : kCases) {
    const auto got = collect_range_conditions(parse_predicate(c.where), "n");
    ASSERT_EQ(got.size(), 1u) << c.where;
    EXPECT_EQ(got[0].key, "age");
    EXPECT_EQ(got[0].is_upper, c.is_upper) << c.where;
    EXPECT_EQ(got[0].inclusive, c.inclusive) << c.where;
    EXPECT_EQ(dbg(got[0].value), c.value) << c.where;
  }
  // A value read from m is no bound, and neither is a comparison under OR: a node with age -5
  // fails `n.age > 1` but passes `n.age < 0`, so seeking on one half alone would lose rows.
  EXPECT_TRUE(collect_range_conditions(parse_predicate("n.age > m.age"), "n").empty());
  EXPECT_TRUE(collect_range_conditions(parse_predicate("n.age > 1 OR n.age < 0"), "n").empty());
}

// A seek may narrow the nodes only by a condition that must hold in a match. One side of an OR or
// XOR may be false in a matching row, and `NOT n.a IN [1]` is met by nodes that a seek on the list
// would not find.
TEST(SeekRecognisers, NothingUnderOr) {
  const Expr e = parse_predicate("n.a = 1 OR n.b = 2");
  EXPECT_TRUE(collect_equalities(e, "n").empty());
  EXPECT_TRUE(collect_in_lists(parse_predicate("NOT n.a IN [1]"), "n").empty());
  EXPECT_TRUE(collect_element_equalities(parse_predicate("n.a = 1 XOR 1 IN n.t"), "n").empty());
}

// The order matters to the planner: ChoosesTheSmallestSeek expects the equality written first to
// win when counts are equal. A chain of forty terms would show up a walk that reverses the nested
// ANDs.
TEST(SeekRecognisers, LongAndChainsKeepWrittenOrder) {
  std::string where = "n.k0 = 0";
  for (int i = 1; i < 40; ++i) where += fmt::format(" AND n.k{} = {}", i, i);
  const auto eqs = collect_equalities(parse_predicate(where), "n");
  ASSERT_EQ(eqs.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(eqs[i].key, fmt::format("k{}", i));
    EXPECT_EQ(dbg(eqs[i].value), fmt::format("Literal(Int({}))", i));
  }
}

TEST(SeekRecognisers, EqualitiesAndSeekValues) {
  const auto eqs = collect_equalities(parse_predicate("n.a = 1 AND 'x' = n.b AND n.c = m.c AND n.d = n.e"), "n");
  ASSERT_EQ(eqs.size(), 2u);
  EXPECT_EQ(eqs[0].key, "a");
  EXPECT_EQ(eqs[1].key, "b");
  EXPECT_EQ(dbg(eqs[1].value), "Literal(String(\"x\"))");

  // Inline, a value built from another variable may be sought on.
  const auto inline_other = parse_match("MATCH (n {name: m.name}) RETURN n");
  // The second argument names the variable being sought. A value that reads that variable cannot
  // be computed before the node is found, so `n.other` is refused for n, but passes when no name
  // is given.
  EXPECT_TRUE(expr_is_seek_value(*inline_other.node().props[0].second, std::string("n")));
  const auto inline_own = parse_match("MATCH (n {name: n.other}) RETURN n");
  EXPECT_FALSE(expr_is_seek_value(*inline_own.node().props[0].second, std::string("n")));
  EXPECT_TRUE(expr_is_seek_value(*inline_own.node().props[0].second, std::nullopt));
}

TEST(SeekRecognisers, Constants) {
  struct Case {
    std::string_view expr;
    bool constant;
  };
  // False does not always mean that the value varies: `1 = 1` and `NOT true` are refused although
  // they read no variable, while `$a IS NULL` is accepted. A function like rand() spoils the whole
  // expression, also when it is buried in arithmetic.
  const Case kCases[] = {
      {"rand()", false},     {"RAND()", false},       {"date()", false},   {"rand() * 10", false},
      {"timestamp()", false}, {"abs(-3)", true},       {"$a + 1", true},    {"[1, $b]", true},
      {"{k: $b}", true},      {"pi()", true},          {"n.x", false},      {"1 = 1", false},
      {"'a' STARTS WITH $p", true}, {"-$a", true},      {"NOT true", false}, {"$a IS NULL", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(expr_is_constant(parse_predicate(c.expr)), c.constant) << c.expr;
  }
}

// A prefix test becomes a half-open range: for 'ab' the lower bound is 'ab', inclusive, and the
// upper is 'ac', exclusive, so 'abz' falls inside and 'ac' outside. The lower bound comes first in
// the result. For a parameter the upper bound stays a function call on that parameter, as its text
// is not known here.
TEST(SeekRecognisers, StartsWithBounds) {
  auto b = collect_range_conditions(parse_predicate("n.name STARTS WITH 'ab'"), "n");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(b[0].is_upper);
  EXPECT_TRUE(b[0].inclusive);
  EXPECT_EQ(dbg(b[0].value), "Literal(String(\"ab\"))");
  EXPECT_TRUE(b[1].is_upper);
  EXPECT_FALSE(b[1].inclusive);
  EXPECT_EQ(dbg(b[1].value), "Literal(String(\"ac\"))");

  b = collect_range_conditions(parse_predicate("n.name STARTS WITH $p"), "n");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].value.as<Expr::FunctionCall>().name, "__prefixUpper");
  EXPECT_EQ(dbg(b[1].value.as<Expr::FunctionCall>().args.at(0)), "Param(\"p\")");

  // U+10FFFF is the highest code point, so no text can serve as an upper bound above it and one
  // bound is left. The integer 3 is no text prefix and also ends up with a single bound.
  const auto top = prefix_seek_bounds(Expr::Literal{str("\xF4\x8F\xBF\xBF")});
  EXPECT_EQ(top.size(), 1u);
  EXPECT_EQ(prefix_seek_bounds(Expr::Literal{Value::integer(3)}).size(), 1u);
}

TEST(SeekRecognisers, PrefixUpperBound) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> upper;
  };
  // The bound is raised by code point, not by byte. After U+D7FF come the surrogates, which UTF-8
  // cannot encode, so the next is U+E000. A trailing U+10FFFF cannot be raised: it is dropped and
  // the character before it is raised instead. When nothing is left, as with two of them or with
  // empty text, there is no bound. In the last row U+00E9 becomes U+00EA.
  const Case kCases[] = {
      {"ab", "ac"},
      {"a\xED\x9F\xBF", "a\xEE\x80\x80"},     // a U+D7FF -> a U+E000
      {"a\xF4\x8F\xBF\xBF", "b"},             // a U+10FFFF -> b
      {"\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF", std::nullopt},
      {"", std::nullopt},
      {"z\xC3\xA9", "z\xC3\xAA"},
  };
  for (const Case& c : kCases) {
    const auto got = prefix_upper_bound(c.text);
    ASSERT_EQ(got.has_value(), c.upper.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.upper) << c.text;
    }
  }
  const Value one[] = {str("ab")};
  // The form that works on argument values answers null where prefix_upper_bound has no result,
  // and also for an integer or for no argument at all.
  EXPECT_EQ(prefix_upper_function(one), str("ac"));
  const Value none[] = {str("")};
  EXPECT_TRUE(prefix_upper_function(none).is_null());
  const Value number[] = {Value::integer(1)};
  EXPECT_TRUE(prefix_upper_function(number).is_null());
  EXPECT_TRUE(prefix_upper_function({}).is_null());
}

TEST(SeekRecognisers, ElementForms) {
  struct Case {
    std::string_view where;
    std::optional<std::uint32_t> position;
  };
  // 4294967295 is the largest 32-bit position and must still work. A negative index or a parameter
  // gives no fixed position when the predicate is read, so neither yields a condition.
  const Case kCases[] = {
      {"n.tags[0] = 'x'", 0},
      {"'x' = n.tags[3]", 3},
      {"n.tags[4294967295] = 'x'", 4294967295u},
      // Beyond 32 bits a position would wrap: not seekable.
      {"n.tags[4294967296] = 'x'", std::nullopt},
      {"n.tags[-1] = 'x'", std::nullopt},
      {"n.tags[$i] = 'x'", std::nullopt},
  };
  for (const Case& c : kCases) {
    const auto got = collect_element_position_equalities(parse_predicate(c.where), "n");
    ASSERT_EQ(got.size(), c.position ? 1u : 0u) << c.where;
    if (c.position) {
      EXPECT_EQ(got[0].position, *c.position) << c.where;
    }
  }

  // `any` with an equality on its loop variable asks the same as `'a' IN n.tags`, with the sides
  // either way round. `all` does not: it also holds for an empty list, which has no element an
  // index could find. A test on y says nothing about the elements that x runs over.
  EXPECT_EQ(collect_element_equalities(parse_predicate("any(x IN n.tags WHERE x = 'a')"), "n").size(), 1u);
  EXPECT_EQ(collect_element_equalities(parse_predicate("any(x IN n.tags WHERE 'a' = x)"), "n").size(), 1u);
  EXPECT_EQ(collect_element_equalities(parse_predicate("'a' IN n.tags"), "n").size(), 1u);
  EXPECT_TRUE(collect_element_equalities(parse_predicate("all(x IN n.tags WHERE x = 'a')"), "n").empty());
  EXPECT_TRUE(collect_element_equalities(parse_predicate("any(x IN n.tags WHERE y = 'a')"), "n").empty());

  // Each `any` keeps its own entry, since different elements may satisfy them. The first entry
  // carries both bounds of 1 < x <= 9, which must hold for the same element.
  const auto ranges =
      collect_element_ranges(parse_predicate("any(x IN n.tags WHERE x > 1 AND x <= 9) AND any(y IN n.v WHERE y)"), "n");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].bounds.size(), 2u);
  EXPECT_TRUE(ranges[1].bounds.empty());  // an entry even without bounds
}

// --- seek choice over a database with known indexes and counts -----------------

class SeekChoice : public ::testing::Test {
 protected:
  // Builds the numbers the planner chooses by. Index entries and label counts are written
  // separately, so a changed loop limit needs its count changed too. All 10,000 persons are
  // active, which makes `active` the least selective equality, while an email or uid finds one
  // node.
  void SetUp() override {
    const LabelId person = db_.label("Person");
    db_.counts.labels[person.value] = 10'000;
    for (const char* k : {"email", "active", "name", "city", "first", "uid"}) db_.hash_index("Person", k);
    db_.range_index("Person", "score");
    db_.range_index("Person", "age");
    const PropKeyId first = db_.key("first");
    const PropKeyId last = db_.key("last");
    const PropKeyId fl[] = {first, last};
    ASSERT_TRUE(db_.composite.create_composite_index(person, fl));
    for (std::uint64_t i = 0; i < 10'000; ++i) {
      db_.hash_put("Person", "email", str(fmt::format("e{}", i)), i);
      db_.hash_put("Person", "active", Value::boolean(true), i);
      db_.hash_put("Person", "uid", Value::integer(static_cast<std::int64_t>(i)), i);
      db_.range_put("Person", "score", Value::integer(static_cast<std::int64_t>(i)), i);
      // Ages run from 0 to 89. As 10,000 is 111 times 90 plus 10, ages 0 to 9 have 112 nodes and
      // the others 111.
      db_.range_put("Person", "age", Value::integer(static_cast<std::int64_t>(i % 90)), i);
      // Ids 0 and 1 are ann, 2 to 4 are bob, and the rest have names of their own; oslo holds ids
      // 0 to 2. So ann counts 2 while bob and oslo tie at 3, which the tie cases depend on.
      db_.hash_put("Person", "name", str(i < 2 ? "ann" : i < 5 ? "bob" : fmt::format("n{}", i)), i);
      if (i < 6) db_.hash_put("Person", "city", str(i < 3 ? "oslo" : "rome"), i);
      const Value f = str(fmt::format("f{}", i % 100));
      db_.hash_put("Person", "first", f, i);
      // i % 100 fixes i % 10, so 'f1' occurs with 'l1' and no other last name: the tuple matches
      // 100 nodes, as many as 'f1' alone. The values must stand in the order of the keys in fl.
      const Value tuple[] = {f, str(fmt::format("l{}", i % 10))};
      ASSERT_TRUE(db_.composite.composite_insert(person, fl, tuple, NodeId(i)));
    }

    const LabelId company = db_.label("Company");
    db_.counts.labels[company.value] = 100;
    const PropKeyId tags = db_.key("tags");
    ASSERT_TRUE(db_.element.create_element_index(company, tags));
    for (std::uint64_t j = 0; j < 100; ++j) {
      // Position 0 takes ten values, each held by 10 of the 100 companies, while 'x' and 'y' stand
      // in every list. So 't3' finds 10 nodes and `tags[2] = 'y'` finds 100.
      const Value list = Value::list({str(fmt::format("t{}", j % 10)), str("x"), str("y")});
      ASSERT_TRUE(db_.element.element_insert(company, tags, list, NodeId(20'000 + j)));
    }

    const PropKeyId abc[] = {db_.key("a"), db_.key("b"), db_.key("c")};
    for (const char* name : {"Item", "Item2"}) {
      const LabelId item = db_.label(name);
      db_.counts.labels[item.value] = 1000;
      ASSERT_TRUE(db_.composite_range.create_composite_range_index(item, abc));
      for (std::int64_t i = 0; i < 1000; ++i) {
        const Value t[] = {Value::integer(i % 3), Value::integer(i % 50), Value::integer(i)};
        ASSERT_TRUE(db_.composite_range.composite_range_insert(item, abc, t, NodeId(30'000 + i)));
      }
    }
    // Item and Item2 have the same counts, index and tuples, so this constraint is what separates
    // their plans: a query that names only a and b can use the (a, b, c) index on Item, but falls
    // back to a label scan on Item2.
    db_.constraints.add_existence(db_.label("Item"), abc[2]);

    db_.counts.labels[db_.label("A").value] = 50;
    db_.counts.labels[db_.label("B").value] = 10;
    db_.counts.labels[db_.label("C").value] = 10;
    db_.counts.nodes = 20'000;
  }

  // The parsed statement is gone when this returns, while tests go on reading bounds and values in
  // the plan, so a plan must not refer back into it.
  NodeAccess plan(std::string_view query) const {
    const auto m = parse_match(query);
    return plan_pattern_access_without_row(db_.view(), m.node(), m.where());
  }
  std::string plan_text(std::string_view query) const { return format_seek_operator(plan(query), db_.tokens); }

  testing::PlanDb db_;
};

// The expected operators follow from the counts in SetUp. `age >= 89` finds 111 nodes and `score <
// 5` finds 5, so the score index wins; two emails beat 10,000 active nodes. An id seek is taken
// although the email seek would find one node too.
TEST_F(SeekChoice, ChoosesTheSmallestSeek) {
  struct Case {
    std::string_view query;
    std::string_view op;
  };
  // `age: 30` is an equality, but age has only a range index, so it becomes a range seek. `uid:
  // 5.0` still uses the index that holds integers. The unregistered label Nope can match nothing,
  // even beside Person.
  const Case kCases[] = {
      {"MATCH (n:Nope) WHERE n.email = 'e1' RETURN n", "EmptyResult"},
      {"MATCH (n:Person:Nope) RETURN n", "EmptyResult"},
      {"MATCH (n:Person) WHERE id(n) = 1 AND n.email = 'e1' RETURN n", "NodeByIdSeek"},
      {"MATCH (n:Person {email: 'e1'}) RETURN n", "NodeIndexSeek(:Person .email)"},
      // Equal counts keep the equality written first; a smaller count wins.
      {"MATCH (n:Person {name: 'bob', city: 'oslo'}) RETURN n", "NodeIndexSeek(:Person .name)"},
      {"MATCH (n:Person {city: 'oslo', name: 'bob'}) RETURN n", "NodeIndexSeek(:Person .city)"},
      {"MATCH (n:Person {city: 'oslo', name: 'ann'}) RETURN n", "NodeIndexSeek(:Person .name)"},
      // 10,000 active nodes against 3 in the range.
      {"MATCH (n:Person) WHERE n.active = true AND n.score >= 9997 RETURN n", "NodeIndexSeekByRange(:Person .score)"},
      // An unknown equality settles at once; a known one replaces it.
      {"MATCH (n:Person {email: $e}) WHERE n.score >= 9997 RETURN n", "NodeIndexSeek(:Person .email)"},
      {"MATCH (n:Person {email: $e, active: true}) RETURN n", "NodeIndexSeek(:Person .active)"},
      {"MATCH (n:Person {active: true}) WHERE n.email = $e RETURN n", "NodeIndexSeek(:Person .active)"},
      // A composite with as many nodes as the single index is kept.
      {"MATCH (n:Person {first: 'f1', last: 'l1'}) RETURN n", "NodeIndexSeek(:Person (first, last))"},
      {"MATCH (n:Person {uid: 5.0}) RETURN n", "NodeIndexSeek(:Person .uid)"},
      {"MATCH (n:Person) WHERE n.email = 'e1' OR n.name = 'ann' RETURN n", "NodeByLabelScan(:Person)"},
      {"MATCH (n:Person {zip: 1}) RETURN n", "NodeByLabelScan(:Person)"},
      {"MATCH (n) RETURN n", "AllNodesScan"},
      {"MATCH (n:A:B) RETURN n", "NodeByLabelScan(:B)"},
      {"MATCH (n:B:C) RETURN n", "NodeByLabelScan(:B)"},
      {"MATCH (n:Person) WHERE n.email IN ['e1', 'e2'] RETURN n", "NodeIndexMultiSeek(:Person .email)"},
      {"MATCH (n:Person) WHERE n.active = true AND n.email IN ['e1', 'e2'] RETURN n",
       "NodeIndexMultiSeek(:Person .email)"},
      {"MATCH (n:Person {age: 30}) RETURN n", "NodeIndexSeekByRange(:Person .age)"},
      {"MATCH (n:Person) WHERE n.age >= 89 AND n.score < 5 RETURN n", "NodeIndexSeekByRange(:Person .score)"},
      {"MATCH (c:Company) WHERE 't1' IN c.tags RETURN c", "NodeElementIndexSeek(:Company .tags)"},
      {"MATCH (c:Company) WHERE any(x IN c.tags WHERE x = 't1') RETURN c", "NodeElementIndexSeek(:Company .tags)"},
      {"MATCH (c:Company) WHERE c.tags[2] = 'y' RETURN c", "NodeElementIndexSeek(:Company .tags[2])"},
      {"MATCH (c:Company) WHERE c.tags[-1] = 'y' RETURN c", "NodeByLabelScan(:Company)"},
      {"MATCH (c:Company) WHERE any(x IN c.tags WHERE x >= 't5') RETURN c",
       "NodeElementIndexSeekByRange(:Company .tags)"},
      // Trailing key c is guaranteed only on Item.
      {"MATCH (i:Item) WHERE i.a = 1 AND i.b > 5 RETURN i", "NodeIndexSeekByRange(:Item (a, b, c))"},
      {"MATCH (i:Item2) WHERE i.a = 1 AND i.b > 5 RETURN i", "NodeByLabelScan(:Item2)"},
      {"MATCH (i:Item2) WHERE i.a = 1 AND i.b = 2 AND i.c > 5 RETURN i", "NodeIndexSeekByRange(:Item2 (a, b, c))"},
  };
  for (const Case& c : kCases) EXPECT_EQ(plan_text(c.query), c.op) << c.query;
}

TEST_F(SeekChoice, CombinesBoundsOnOneKey) {
  struct Case {
    std::string_view where;
    std::string_view lower;  // "" for none
    std::string_view upper;
  };
  // The narrower bound wins. When the values are equal, as in `<= 50` and `< 50`, the exclusive
  // one is kept, because 50 itself fails it. A round bracket leaves the value out and a square one
  // takes it in, so (5 means score > 5.
  const Case kCases[] = {
      {"n.score < 100 AND n.score <= 50", "", "50]"},
      {"n.score <= 50 AND n.score < 50", "", "50)"},
      {"n.score >= 5 AND n.score > 5 AND n.score > 2", "(5", ""},
      // A bound that is not a literal is kept: nothing can be compared with it.
      {"n.score > $p AND n.score > 5", "(p", ""},
      {"n.score > null AND n.score > 5", "(5", ""},
  };
  // Prints a parameter by its name and takes the rest to be literals, so a case with another kind
  // of bound expression needs a branch here first.
  const auto text = [](const std::optional<SeekBound>& b, bool upper) -> std::string {
    if (!b) return "";
    std::string v = b->value.is<Expr::Param>() ? b->value.as<Expr::Param>().name
                                               : b->value.as<Expr::Literal>().value.to_text();
    if (upper) return v + (b->inclusive ? "]" : ")");
    return (b->inclusive ? "[" : "(") + v;
  };
  for (const Case& c : kCases) {
    const NodeAccess a = plan(fmt::format("MATCH (n:Person) WHERE {} RETURN n", c.where));
    ASSERT_TRUE(a.is<NodeAccess::NodeIndexSeekByRange>()) << c.where;
    const auto& r = a.as<NodeAccess::NodeIndexSeekByRange>();
    EXPECT_EQ(text(r.lower, false), c.lower) << c.where;
    EXPECT_EQ(text(r.upper, true), c.upper) << c.where;
  }
}

// No value means that the size cannot be known, as with a parameter. It is not the same as 0,
// which says that the seek finds nothing.
TEST_F(SeekChoice, EstimatesBySeekKind) {
  const PlanView v = db_.view();
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (n:Person {name: 'bob'}) RETURN n"), kNoCap), 3u);
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (n:Person {name: $p}) RETURN n"), kNoCap), std::nullopt);
  // Duplicate keys of an IN list count once; a null list is empty.
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (n:Person) WHERE n.name IN ['bob', 'ann', 'bob'] RETURN n"), kNoCap),
            5u);
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (n:Person) WHERE n.name IN null RETURN n"), kNoCap), 0u);
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (n:Person) WHERE n.name IN $l RETURN n"), kNoCap), std::nullopt);
  // A capped range count stops at the cap or soon after it.
  const NodeAccess wide = plan("MATCH (n:Person) WHERE n.score >= 0 RETURN n");
  EXPECT_EQ(estimate_seek_size(v, wide, kNoCap), 10'000u);
  const auto capped = estimate_seek_size(v, wide, 10);
  ASSERT_TRUE(capped);
  EXPECT_GE(*capped, 10u);
  EXPECT_LT(*capped, 10'000u);
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (c:Company) WHERE c.tags[0] = 't3' RETURN c"), kNoCap), 10u);
  std::uint64_t in_range = 0;
  // Repeats the formulas SetUp uses for a and b and counts 293 of the 1,000 tuples. If a formula
  // changes there, it must change here.
  for (int i = 0; i < 1000; ++i) in_range += (i % 3 == 1 && i % 50 > 5) ? 1 : 0;
  EXPECT_EQ(estimate_seek_size(v, plan("MATCH (i:Item) WHERE i.a = 1 AND i.b > 5 RETURN i"), kNoCap), in_range);
  EXPECT_EQ(estimate_seek_size(v, NodeAccess::NodeByLabelScan{LabelId(0)}, kNoCap), std::nullopt);
}

// A value may have several index keys and the seek needs each combination, so the tuples multiply:
// six values with two keys each make 2^6 = 64, which is allowed, and seven make 128, which gives
// no result. One value without a key, such as a map, also leaves no result.
TEST(SeekChoiceKeys, CompositeSeekKeysStopAt64Tuples) {
  const Value two_forms = Value::float64(1.5);
  ASSERT_EQ(two_forms.numeric_key()->size(), 2u);
  const std::vector<Value> six(6, two_forms);
  const std::vector<Value> seven(7, two_forms);
  ASSERT_TRUE(composite_seek_keys(six));
  EXPECT_EQ(composite_seek_keys(six)->size(), 64u);
  EXPECT_FALSE(composite_seek_keys(seven));
  const Value unkeyed[] = {str("a"), Value::map(ValueMap{})};
  EXPECT_FALSE(composite_seek_keys(unkeyed));
  const Value plain[] = {str("a"), str("b")};
  EXPECT_EQ(composite_seek_keys(plain)->size(), 1u);
}

// Counting is put off until there is something to compare: the first candidate is stored without a
// size, and sizes are known once the second arrives. A later candidate replaces the best only if
// it is smaller, as ann with 2 does.
TEST_F(SeekChoice, ConsiderKeepsTiesAndUnknowns) {
  const PlanView v = db_.view();
  const LabelId person = *db_.tokens.label_id("Person");
  const PropKeyId name = *db_.tokens.prop_key_id("name");
  const PropKeyId city = *db_.tokens.prop_key_id("city");
  // bob: 3 nodes, oslo: 3 nodes: the tie keeps the first.
  BestSeek best;
  consider_seek_candidate(v, best, NodeAccess::NodeIndexSeek{Expr::Literal{str("bob")}, person, name});
  EXPECT_EQ(best.state, BestSeek::State::NotEstimated);
  consider_seek_candidate(v, best, NodeAccess::NodeIndexSeek{Expr::Literal{str("oslo")}, person, city});
  EXPECT_EQ(best.state, BestSeek::State::Known);
  EXPECT_EQ(best.size, 3u);
  EXPECT_EQ(best.access->as<NodeAccess::NodeIndexSeek>().key, name);
  consider_seek_candidate(v, best, NodeAccess::NodeIndexSeek{Expr::Literal{str("ann")}, person, name});
  EXPECT_EQ(best.size, 2u);

  BestSeek unknown;
  // A parameter has no known count, so nothing can be shown to be smaller. The parameter seek
  // stays, even against ann with 2 nodes.
  consider_seek_candidate(v, unknown, NodeAccess::NodeIndexSeek{Expr::Param{"p"}, person, name});
  consider_seek_candidate(v, unknown, NodeAccess::NodeIndexSeek{Expr::Literal{str("ann")}, person, name});
  EXPECT_EQ(unknown.state, BestSeek::State::Unknown);
  EXPECT_TRUE(unknown.access->as<NodeAccess::NodeIndexSeek>().value.is<Expr::Param>());
}

TEST(SeekText, OperatorTexts) {
  TokenNameTables t;
  const LabelId person = t.add_label("Person");
  const LabelId company = t.add_label("Company");
  const PropKeyId email = t.add_prop_key("email");
  const PropKeyId first = t.add_prop_key("first");
  const PropKeyId last = t.add_prop_key("last");
  const PropKeyId name = t.add_prop_key("name");
  const Expr v = Expr::Literal{Value::integer(1)};
  using A = NodeAccess;
  struct Case {
    NodeAccess access;
    std::string_view text;
  };
  // Single and composite seeks share the name NodeIndexSeek and differ in how the keys are
  // written. An id the tables do not know, like label 7 or key 99, prints as ? instead of failing.
  // Values and bounds do not show, so one literal serves for all rows.
  const Case kCases[] = {
      {A::NodeByIdSeek{{v}}, "NodeByIdSeek"},
      {A::NodeIndexSeek{v, person, email}, "NodeIndexSeek(:Person .email)"},
      {A::NodeCompositeIndexSeek{{first, last}, {v, v}, person}, "NodeIndexSeek(:Person (first, last))"},
      {A::NodeIndexMultiSeek{v, person, email}, "NodeIndexMultiSeek(:Person .email)"},
      {A::NodeIndexSeekByRange{SeekBound{v, true}, std::nullopt, person, email},
       "NodeIndexSeekByRange(:Person .email)"},
      {A::NodeCompositeIndexSeekByRange{{first, last}, {v}, std::nullopt, SeekBound{v, false}, person},
       "NodeIndexSeekByRange(:Person (first, last))"},
      {A::NodeElementIndexSeek{v, company, name}, "NodeElementIndexSeek(:Company .name)"},
      {A::NodeElementIndexPositionSeek{v, company, name, 2}, "NodeElementIndexSeek(:Company .name[2])"},
      {A::NodeElementIndexPositionSeek{v, company, name, 4294967295u},
       "NodeElementIndexSeek(:Company .name[4294967295])"},
      {A::NodeElementIndexSeekByRange{std::nullopt, SeekBound{v, true}, company, name},
       "NodeElementIndexSeekByRange(:Company .name)"},
      {A::NodeByLabelScan{person}, "NodeByLabelScan(:Person)"},
      {A::NodeByLabelScan{LabelId(7)}, "NodeByLabelScan(:?)"},
      {A::NodeIndexSeek{v, person, PropKeyId(99)}, "NodeIndexSeek(:Person .?)"},
      {A::AllNodesScan{}, "AllNodesScan"},
      {A::EmptyResult{}, "EmptyResult"},
  };
  for (const Case& c : kCases) EXPECT_EQ(format_seek_operator(c.access, t), c.text);
  const PropKeyId none[] = {PropKeyId(42)};
  EXPECT_EQ(format_key_list(none, t), "(?)");
}

}  // namespace
}  // namespace qdb
