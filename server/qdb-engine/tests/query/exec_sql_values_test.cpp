// The values SQL blocks give inside Cypher, from the columns and rows a
// block returned: SQL { }, EXISTS SQL { } and COLLECT SQL { }, with their
// shape errors and the list cap; and which row variables a block sees.
#include <gtest/gtest.h>

#include "query/exec/sql_values.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using exec::QueryOutput;
using exec::sql_output_value;

// Cell (r, c) holds 10 * r + c, so a wanted text shows where a value came from: row 2 of a single
// column is 20, the second column of row 0 is 1. The names are moved into out first, so the inner
// loop has to take the width from out.columns and not from the parameter.
QueryOutput output(std::vector<std::string> columns, std::size_t rows) {
  QueryOutput out{std::move(columns), {}};
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Value> row;
    for (std::size_t c = 0; c < out.columns.size(); ++c) row.push_back(Value::integer(static_cast<std::int64_t>(10 * r + c)));
    out.rows.push_back(std::move(row));
  }
  return out;
}

TEST(SqlValues, ShapesTheBlockOutputByKind) {
  struct Case {
    SqlBlockKind kind;
    QueryOutput out;
    // Inclusive row limit for Collect: three rows pass under a cap of 3, four fail. The two-row
    // Value case fails under a cap of 10, so its refusal has another cause.
    std::uint64_t cap;
    std::string want;  // the value's text, or "!" and the error text
  };
  // A second column is an error for Value, makes no difference to Exists, and turns the elements
  // of Collect from bare values into maps keyed by column name.
  const Case cases[] = {
      {SqlBlockKind::Value, output({"a"}, 1), 10, "0"},
      {SqlBlockKind::Value, output({"a"}, 0), 10, "null"},
      {SqlBlockKind::Value, output({"a"}, 2), 10,
       "!Quarvel.ClientError.Statement.SqlTooManyRows: a SQL { } value returned more than one row; add LIMIT 1 or "
       "an aggregate, or use COLLECT SQL { }"},
      {SqlBlockKind::Value, output({"a", "b"}, 1), 10,
       "!SQL: a SQL { } value must return one column, not 2 (a, b); use COLLECT SQL { } or CALL SQL { } for "
       "several"},
      {SqlBlockKind::Exists, output({"a"}, 0), 10, "false"},
      {SqlBlockKind::Exists, output({"a", "b"}, 3), 10, "true"},
      {SqlBlockKind::Collect, output({"a"}, 3), 3, "[0, 10, 20]"},
      {SqlBlockKind::Collect, output({"a", "b"}, 1), 10, "[{a: 0, b: 1}]"},
      {SqlBlockKind::Collect, output({"a"}, 0), 10, "[]"},
      {SqlBlockKind::Collect, output({"a"}, 4), 3,
       "!Quarvel.ClientError.Statement.TableTooLarge: COLLECT SQL { } returned 4 rows, more than the 3 a list may "
       "hold; add a LIMIT or use CALL SQL { }"},
  };
  for (const Case& c : cases) {
    auto got = sql_output_value(c.kind, c.out, c.cap);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->to_text(), c.want);
    }
  }
}

TEST(SqlValues, ABlockSeesBoundVariablesWithinItsScope) {
  exec::Row row;
  row.bind_str("a", exec::RowValue(Value::integer(1)));
  row.bind_str("b", exec::RowValue(Value::integer(2)));
  // Without a list the scope hides nothing that is bound; only_a hides b although the row binds
  // it.
  const std::optional<std::vector<std::string>> all;
  const std::optional<std::vector<std::string>> only_a{{"a"}};
  EXPECT_TRUE(exec::sql_name_visible(row, all, "b"));
  EXPECT_FALSE(exec::sql_name_visible(row, all, "c"));
  EXPECT_TRUE(exec::sql_name_visible(row, only_a, "a"));
  EXPECT_FALSE(exec::sql_name_visible(row, only_a, "b"));
  exec::Row inner;
  inner.bind_str("a", exec::RowValue(Value::integer(1)));
  EXPECT_TRUE(exec::sql_name_visible_outer(row, inner, all, "b"));
  // The outer row binds a as well, but inner binds the same name, so it does not count as an outer
  // variable. Only b is bound in row alone.
  EXPECT_FALSE(exec::sql_name_visible_outer(row, inner, all, "a"));
  EXPECT_FALSE(exec::sql_name_visible_outer(row, inner, all, "c"));
}

}  // namespace
}  // namespace qdb
