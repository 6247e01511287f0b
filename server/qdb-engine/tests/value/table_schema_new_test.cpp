/*
 * Checks how TableSchema::new_ turns declared columns, key names and indexes into a schema or an
 * error. A table of cases drives it, and the outcome is compared as one string: the definition
 * text on success, the error text on failure. The exact text therefore also pins names made up for
 * indexes and conversions of default values. Some inputs break more than one rule and show which
 * is tested first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "value/table_schema.h"
#include "value/table_text.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;

// The default value comes before not_null here, the reverse of the order in Column, so arguments
// cannot be carried over from one to the other unchanged.
Column col(std::string name, ColumnType ty = ColumnType::of(K::Integer), std::optional<Value> def = std::nullopt,
           bool not_null = false) {
  return Column{std::move(name), ty, not_null, std::move(def)};
}

// Names run c0, c1, c2 and so on; distinct names keep the duplicate-column rule from hiding the
// limit under test.
std::vector<Column> many(std::size_t n) {
  std::vector<Column> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(col("c" + std::to_string(i)));
  return out;
}

// An empty key asks for a table with row numbers, to which new_ adds a hidden `_row` column.
struct Case {
  std::string_view what;
  std::vector<Column> columns;
  std::vector<std::string> key;
  std::vector<IndexDecl> indexes;
  std::string_view result;  // the definition text, or the error
};

TEST(TableSchemaNew, RulesApplyInOrder) {
  // These 65 indexes are identical and would also fail as declared twice. The expected error is
  // the count, so the limit is tested before names are compared.
  std::vector<IndexDecl> sixty_five(65, IndexDecl{std::nullopt, {"a"}, false, false});
  // A nullable key column is accepted and the text shows no NOT NULL for it, as the primary key
  // implies it. A null default is dropped on a nullable column but refused on a NOT NULL one.
  // Defaults are converted to the column type, so integer 3 becomes 3.0 in a FLOAT column. Column
  // names are case-sensitive: `a` and `A` can stand side by side, and only the exact `_row` is
  // reserved, even when named as the key.
  const Case cases[] = {
      {"row number", {col("a")}, {}, {}, "(a INTEGER)"},
      {"key made not null", {col("id"), col("n", ColumnType::string(40), {}, true)}, {"id"}, {IndexDecl{{}, {"n"}, true, false}},
       "(id INTEGER, n VARCHAR(40) NOT NULL, PRIMARY KEY (id), UNIQUE unique_n (n))"},
      {"case apart", {col("a"), col("A")}, {"a"}, {}, "(a INTEGER, A INTEGER, PRIMARY KEY (a))"},
      {"_Row allowed", {col("_Row")}, {}, {}, "(_Row INTEGER)"},
      {"null default dropped", {col("a", ColumnType::of(K::Integer), Value::null())}, {}, {}, "(a INTEGER)"},
      {"default converted", {col("f", ColumnType::of(K::Float), Value::integer(3))}, {}, {}, "(f FLOAT DEFAULT 3.0)"},
      {"1024 columns", many(1024), {}, {}, ""},
      {"no columns", {}, {}, {}, "a table needs at least one column"},
      {"1025 columns", many(1025), {"c0"}, {}, "a table may have at most 1024 columns"},
      {"_row reserved", {col("_row")}, {"_row"}, {}, "`_row` is reserved for the row number of a table without a primary key"},
      {"twice", {col("a"), col("a")}, {}, {}, "column `a` is declared twice"},
      {"unknown key", {col("a")}, {"b"}, {}, "unknown column `b`"},
      {"key twice", {col("a")}, {"a", "a"}, {}, "a primary key column is listed twice"},
      {"duration key", {col("d", ColumnType::of(K::Duration))}, {"d"}, {},
       "column `d` is DURATION and cannot be part of a primary key"},
      {"null default not null", {col("a", ColumnType::of(K::Integer), Value::null(), true)}, {}, {},
       "column `a` is NOT NULL and cannot default to null"},
      {"default mismatch", {col("a", ColumnType::of(K::Integer), Value::string("x"))}, {}, {},
       "Quarvel.ClientError.Statement.TypeError: column `a` is INTEGER, but the value is STRING"},
      {"65 indexes", {col("a")}, {}, sixty_five, "a table may have at most 64 indexes"},
      {"index unknown", {col("a")}, {}, {IndexDecl{{}, {"b"}, false, false}}, "unknown column `b`"},
      {"index empty", {col("a")}, {}, {IndexDecl{{}, {}, false, false}}, "an index needs at least one column"},
      {"index column twice", {col("a")}, {}, {IndexDecl{{}, {"a", "a"}, false, false}}, "an index lists a column twice"},
      {"index on a list", {col("l", ColumnType::of(K::List))}, {}, {IndexDecl{{}, {"l"}, false, false}},
       "column `l` is LIST and cannot be indexed"},
      {"same auto name", {col("a")}, {}, {IndexDecl{{}, {"a"}, false, false}, IndexDecl{{}, {"a"}, false, true}},
       "index `idx_a` is declared twice"},
  };
  for (const Case& c : cases) {
    const auto r = TableSchema::new_(c.columns, c.key, c.indexes, {});
    // Its definition text would be too long to list, so sizes are checked instead: 1024 declared
    // columns plus the row number make 1025, and the limit applies to the declared ones alone.
    if (c.what == "1024 columns") {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->columns.size(), 1025u);
      EXPECT_TRUE(r->has_row_key());
      EXPECT_EQ(r->user_columns().size(), 1024u);
      continue;
    }
    const std::string got = r ? table_definition_text(*r) : r.error().text();
    EXPECT_EQ(got, c.result) << c.what;
    if (r) {
      // The one successful case with an index declares it as not global, and that must carry over
      // into the schema.
      for (const IndexDef& ix : r->indexes) EXPECT_FALSE(ix.global) << c.what;
    }
  }
}

TEST(TableSchemaNew, IndexNamesAndKeyNames) {
  const std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(auto_index_name(false, ab), "idx_a_b");
  EXPECT_EQ(auto_index_name(true, std::vector<std::string>{"email"}), "unique_email");
  const auto s = TableSchema::new_({col("id"), col("match")}, std::vector<std::string>{"match", "id"}, {}, {});
  ASSERT_TRUE(s);
  // Names follow the order of the key list, not that of the columns: `match` comes first although
  // it is declared second. It is quoted because it is a keyword.
  EXPECT_EQ(key_column_names(*s, s->key), (std::vector<std::string>{"`match`", "id"}));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
