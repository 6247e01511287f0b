/*
 * Checks the text written for table schemas and table values. The schemas are filled in by hand,
 * without TableSchema::new_, so the writer is tested apart from the rules for building one. Keys
 * and indexes refer to columns by position, and the writer has to turn these back into names,
 * quoting them where needed. The same definition text appears again when a table value that
 * carries its own schema is displayed.
 */
#include "value/table_text.h"

#include <memory>

#include <gtest/gtest.h>

#include "table/table_value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using CK = ColumnType::Kind;

Column column(std::string name, ColumnType ty, bool not_null = false, std::optional<Value> def = std::nullopt) {
  return Column{std::move(name), ty, not_null, std::move(def)};
}

TEST(TableText, DefinitionText) {
  TableSchema s;
  s.columns = {column("id", ColumnType::of(CK::Integer), true), column("name", ColumnType::string(40), true)};
  // Key entries are positions in columns, so 0 is id. Its NOT NULL flag is left out of the text
  // because PRIMARY KEY says as much, while name keeps its own.
  s.key = {0};
  s.indexes = {IndexDef{"unique_name", {1}, true, false}};
  s.checks = {Check{"check_1", "length(name) > 0"}};
  EXPECT_EQ(table_definition_text(s),
            "(id INTEGER, name VARCHAR(40) NOT NULL, PRIMARY KEY (id), UNIQUE unique_name (name), "
            "CONSTRAINT check_1 CHECK (length(name) > 0))");
}

TEST(TableText, RowNumberedTableHidesItsKey) {
  TableSchema s;
  s.columns = {column("_row", ColumnType::of(CK::Integer), true), column("a", ColumnType::of(CK::Integer))};
  // With the sole key column named `_row`, both the column and the PRIMARY KEY clause vanish from
  // the text. Renaming the column brings both back.
  s.key = {0};
  EXPECT_EQ(table_definition_text(s), "(a INTEGER)");
  // _Row is an ordinary name: only the exact `_row` numbers rows.
  s.columns[0].name = "_Row";
  EXPECT_EQ(table_definition_text(s), "(_Row INTEGER, a INTEGER, PRIMARY KEY (_Row))");
}

TEST(TableText, NamesKindsDefaultsAndChecks) {
  const std::uint8_t raw[] = {1};
  TableSchema s;
  // Names with a space, a keyword or a backtick are quoted, and a backtick inside is doubled. The
  // decimal is stored as 150 with scale 2 and prints as 1.50, its last zero kept.
  s.columns = {
      column("order id", ColumnType::of(CK::Integer), true),
      column("match", ColumnType::decimal(10, 2), false, Value::decimal(DecimalVal{150, 2})),
      column("qty", ColumnType::of(CK::Integer), true, Value::integer(-5)),
      column("price", ColumnType::of(CK::Float), false, Value::float64(1.0)),
      column("note", ColumnType::string(), false, Value::string("it's")),
      column("blob", ColumnType::of(CK::Bytes), false, Value::bytes(raw)),
      column("a`b", ColumnType::of(CK::Date), false, Value::date(DateVal{0})),
  };
  // A key of two columns: qty is position 2, so its NOT NULL flag is not written either.
  s.key = {0, 2};
  s.indexes = {
      IndexDef{"idx_qty", {2}, false, false},
      IndexDef{"g", {2, 3}, false, true},
      IndexDef{"gu", {4}, true, true},
  };
  // A check without a name is written without CONSTRAINT. `Return` is quoted despite its capital,
  // so the keyword test ignores case.
  s.checks = {Check{std::nullopt, "qty > 0"}, Check{"Return", "price >= 0"}};
  EXPECT_EQ(table_definition_text(s),
            "(`order id` INTEGER, `match` DECIMAL(10, 2) DEFAULT decimal('1.50'), qty INTEGER DEFAULT -5, "
            "price FLOAT DEFAULT 1.0, note STRING DEFAULT 'it\\'s', blob BYTES DEFAULT null, "
            "`a``b` DATE DEFAULT date('1970-01-01'), PRIMARY KEY (`order id`, qty), INDEX idx_qty (qty), "
            "GLOBAL INDEX g (qty, price), GLOBAL UNIQUE gu (note), CHECK (qty > 0), "
            "CONSTRAINT `Return` CHECK (price >= 0))");
  // The schema is passed along because a column alone cannot tell that it belongs to the key,
  // which is what suppresses NOT NULL here.
  EXPECT_EQ(column_definition_text(s, s.columns[2]), "qty INTEGER DEFAULT -5");
}

TEST(TableText, TableValueDisplay) {
  auto s = std::make_shared<TableSchema>();
  s->columns = {column("k", ColumnType::string(), true)};
  s->key = {0};
  // A stored table shows just its first number, a typed one its name, and a defined one its whole
  // schema. Wrapping it in a Value must not change the text.
  const TableVal stored{TableVal::Stored{17, 2}};
  const TableVal typed{TableVal::OfType{"Orders"}};
  const TableVal defined{TableVal::Define{s}};
  EXPECT_EQ(stored.to_text(), "TABLE #17");
  EXPECT_EQ(typed.to_text(), "TABLE Orders");
  EXPECT_EQ(defined.to_text(), "TABLE (k STRING, PRIMARY KEY (k))");
  EXPECT_EQ(Value::table(defined).to_text(), "TABLE (k STRING, PRIMARY KEY (k))");
}

}  // namespace
}  // namespace qdb
