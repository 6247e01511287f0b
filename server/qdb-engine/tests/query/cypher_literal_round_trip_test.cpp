// Literals read back by our own Cypher: seeded random values written with
// cypher_literal, parsed and evaluated as "RETURN <literal>", give values
// identical to the originals; the label part of a node pattern.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "util/split_mix.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Map keys take every piece too: control characters included, U+0001 at the
// start as well.
std::string random_text(SplitMix64& rng) {
  // Each piece is whole UTF-8, so any joining of them is valid text. The piece of a backslash
  // followed by the letter n must come back as two characters and not as a line break.
  static constexpr std::string_view kPieces[] = {"a", "Z", "'", "\\", "\\n", "`", " ", "é", "日本", "😀", "0",
                                                 "}", "{", "\n", "\r", "\t", "\x01", "\x7f"};
  std::string s;
  // `below(6)` gives 0 to 5 pieces, so empty strings and empty map keys occur as well.
  for (std::uint64_t i = 0, n = rng.below(6); i < n; ++i) s += kPieces[rng.below(std::size(kPieces))];
  return s;
}

Value random_value(SplitMix64& rng, int depth) {
  // At depth 0 only kinds 0 to 7 can be drawn, which leaves out lists and maps and so ends the
  // recursion. Kinds listed under two case labels are drawn twice as often.
  const std::uint64_t kinds = depth > 0 ? 10 : 8;
  switch (rng.below(kinds)) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng.below(2) == 1);
    case 2: {
      static constexpr std::int64_t kEdges[] = {0, -1, 1, std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::int64_t>::min()};
      // About a third of the draws take an edge value. The smallest integer matters most: its
      // literal is a minus followed by a magnitude that doesn't fit a signed 64-bit integer.
      return Value::integer(rng.below(3) == 0 ? kEdges[rng.below(5)] : static_cast<std::int64_t>(rng.next()));
    }
    case 3:
    case 4: {
      // Any finite bit pattern, or a value near the notation boundaries.
      static constexpr double kEdges[] = {-0.0, 0.0, 1e16, 9999999999999998.0, 1e-4, 0.9999e-4, 5e-324,
                                          std::numeric_limits<double>::max(), 1.0, -0.5};
      if (rng.below(3) == 0) return Value::float64(kEdges[rng.below(std::size(kEdges))]);
      double f = 0;
      // Random bits may form an infinity or a NaN, so the draw repeats until the value is finite.
      do f = std::bit_cast<double>(rng.next());
      while (!std::isfinite(f));
      return Value::float64(f);
    }
    case 5:
    case 6: return Value::string(random_text(rng));
    // Spans -100000 to 99999, so values on both sides of zero are covered.
    case 7: return Value::date(DateVal{static_cast<std::int64_t>(rng.below(200000)) - 100000});
    case 8: {
      std::vector<Value> items;
      for (std::uint64_t i = 0, n = rng.below(4); i < n; ++i) items.push_back(random_value(rng, depth - 1));
      return Value::list(std::move(items));
    }
    default: {
      std::vector<MapEntry> entries;
      // The braces fix the order of evaluation, key before value. As plain function arguments the
      // two draws could be swapped by the compiler, and one seed would give different maps. Two
      // entries may also draw the same key.
      for (std::uint64_t i = 0, n = rng.below(4); i < n; ++i) entries.push_back({random_text(rng), random_value(rng, depth - 1)});
      return Value::map(ValueMap(std::move(entries)));
    }
  }
}

TEST(CypherLiteralRoundTrip, SeededValuesReadBackIdentical) {
  testing::ExecDb db;
  const auto view = db.view();
  // The fixed seed gives the same 600 values on every run, so a failure can be repeated.
  SplitMix64 rng{2024};
  for (int i = 0; i < 600; ++i) {
    const Value original = random_value(rng, 3);
    const auto literal = cypher_literal(original);
    ASSERT_TRUE(literal) << original.debug_string();
    const Result<Value> back = testing::eval_text(view, *literal);
    ASSERT_TRUE(back) << *literal << ": " << back.error().to_string();
    // `identical` is used because Cypher's own `=` yields null when an operand is null, so it
    // couldn't confirm a null that came back correctly.
    EXPECT_TRUE(Value::identical(*back, original)) << *literal << " gave " << back->debug_string();
  }
}

TEST(CypherLiteralRoundTrip, SpatialAndTemporalForms) {
  testing::ExecDb db;
  const auto view = db.view();
  // These texts only serve to build the first value. The literal written from it may be spelled
  // differently, as the comparison is between the two values and not the texts.
  for (const std::string_view text :
       {"spatial.fromWKT('LINESTRING(0 0, 1.5 2)')", "point({x: 1.5, y: -2, crs: 'cartesian'})",
        "point({longitude: 12.5, latitude: 55.25})", "datetime('2024-02-29T12:34:56.123456789+05:30')",
        "localtime('23:59:59.5')", "duration('P1Y2M3DT4H5M6.5S')", "time('10:00:00-02:00')",
        "localdatetime('2001-01-01T00:00:00')"}) {
    const Result<Value> original = testing::eval_text(view, text);
    ASSERT_TRUE(original) << text << ": " << original.error().to_string();
    const auto literal = cypher_literal(*original);
    ASSERT_TRUE(literal) << text;
    const Result<Value> back = testing::eval_text(view, *literal);
    ASSERT_TRUE(back) << *literal << ": " << back.error().to_string();
    EXPECT_TRUE(Value::identical(*back, *original)) << *literal;
  }
}

// A key beginning with U+0001 (a key data may hold) reads back as a map key
// and as a property key; as a variable or function name, which the engine
// makes for its own, it is refused.
TEST(CypherLiteralRoundTrip, KeysBeginningWithU0001) {
  exec::install_cypher_executor();
  // The executor is a process-wide setting, so the destructor clears it even when a failed ASSERT
  // returns early. Being declared before `db`, it runs after the database is gone.
  struct Uninstall {
    ~Uninstall() { install_statement_executor(nullptr); }
  } uninstall;
  testing::ExecDb db;
  // The `\x` escape takes as many hex digits as follow; `k` is not one, so the escape ends at 01.
  const std::string hidden = "`\x01k`";
  const Value map = Value::map(ValueMap({{"\x01k", Value::integer(1)}, {"\x01", Value::integer(2)}}));
  const auto literal = cypher_literal(map);
  ASSERT_TRUE(literal);
  const Result<Value> back = testing::eval_text(db.view(), *literal);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(Value::identical(*back, map)) << *literal;
  // The order matters: the last statement matches the node that the CREATE before it left in the
  // same database. Without that node it would give no row, and with a second node two rows,
  // failing the size check.
  for (const std::string& text : std::vector<std::string>{"RETURN {" + hidden + ": 1}." + hidden + " AS v",
                                  "WITH {" + hidden + ": 1} AS m RETURN m{" + hidden + ": 1, ." + hidden + "}." +
                                      hidden + " AS v",
                                  "CREATE (n {" + hidden + ": 0}) SET n." + hidden + " = 1 RETURN n." + hidden + " AS v",
                                  "MATCH (n) REMOVE n." + hidden + " RETURN 1 AS v"}) {
    auto rows = testing::statement_rows(db.db(), text);
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_TRUE(Value::identical(rows[0][0], Value::integer(1))) << text << ": " << rows[0][0].debug_string();
  }
  // Parsing alone must refuse these, so no database is used. `m{`k`}` with a bare name reads a
  // variable and is refused, while the dotted `.k` form above names a key and is accepted. A label
  // is refused too.
  for (const std::string& text : std::vector<std::string>{
           "RETURN " + hidden + " AS v", "WITH 1 AS " + hidden + " RETURN 1", "MATCH (" + hidden + ") RETURN 1",
        "MATCH ()-[" + hidden + "]->() RETURN 1", "UNWIND [1] AS " + hidden + " RETURN 1",
        "RETURN [" + hidden + " IN [1] | 1] AS v", "RETURN " + hidden + ".x AS v",
        std::string("RETURN `\x01sql.seek`() AS v"), "WITH {} AS m RETURN m{" + hidden + "} AS v",
        "CREATE (:" + hidden + ")"}) {
    auto q = parse_query(text);
    ASSERT_FALSE(q) << text;
    EXPECT_EQ(q.error().text(), "a quoted name cannot begin with the character U+0001") << text;
  }
}

TEST(CypherQuoteLabels, QuotesEachLabelInSetOrder) {
  const std::vector<std::string> names = {"Person", "Big Cat", "a`b"};
  const std::vector<LabelId> labels = {LabelId(0), LabelId(1), LabelId(2)};
  // A label id is an index into `names`. The backtick inside the third name is doubled, and an
  // empty set gives an empty string with no colon.
  EXPECT_EQ(*cypher_quote_labels(labels, names), ":`Person`:`Big Cat`:`a``b`");
  EXPECT_EQ(*cypher_quote_labels({}, names), "");
  // Id 3 is one past the last of the three names, which must give an error.
  EXPECT_FALSE(cypher_quote_labels(std::vector<LabelId>{LabelId(3)}, names));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
