/*
 * Checks how a row is stored as a schema number, a null bitmap and the column values, and how it
 * is read back together with its key. encode_row leaves out key columns that the key can give
 * back, so decode_row needs the key bytes as well as the row. Pinned bytes and damaged rows fix
 * the layout and its errors. The last case decodes one stored row under later schemas, where the
 * number in the row picks the schema it was written with.
 */
#include "storage/table_row.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "storage/table_schema_codec.h"
#include "value/table_text.h"
#include "value/temporal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;

Column col(std::string name, ColumnType ty, bool not_null = false, std::optional<Value> def = std::nullopt) {
  return Column{std::move(name), ty, not_null, std::move(def)};
}

// The result is dereferenced unchecked, so this is only for values that the key columns accept.
std::string key_of(const TableSchema& s, const std::vector<Value>& v) {
  return *encode_key_columns(s.key, s.columns, v);
}

// id INTEGER, name STRING, price FLOAT, keyed by id.
TableSchema priced() {
  // The lists after the columns are the positions of the key columns, the indexes and the checks.
  return TableSchema{{col("id", ColumnType::of(K::Integer), true), col("name", ColumnType::string()),
                      col("price", ColumnType::of(K::Float))},
                     {0},
                     {},
                     {}};
}

TEST(TableRow, TheThirteenByteRowIsPinned) {
  const TableSchema s = priced();
  const std::vector<Value> v{Value::integer(7), Value::string("ab"), Value::float64(1.5)};
  const auto row = encode_row(3, s, v);
  ASSERT_TRUE(row);
  const std::string pk = key_of(s, v);
  EXPECT_EQ(pk, "\x15\x07");
  // 1 byte of schema number, 1 of bitmap, 1 of text length, 2 of text and 8 of float make 13; id
  // adds nothing, as the key 15 07 already holds it.
  ASSERT_EQ(row->size(), 13u);
  testing::expect_golden("table/row_id7.bin", key_view(*row));
  const auto back = decode_row(key_view(*row), key_view(pk), s);
  ASSERT_TRUE(back) << back.error().text();
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(Value::identical((*back)[i], v[i])) << i;
}

// The definition text leaves NOT NULL off id, which is in the primary key, but prints it for name.
// The encoded schema must decode to an equal one, and its bytes are pinned too.
TEST(TableRow, TheExampleSchemaIsPinned) {
  TableSchema s{{col("id", ColumnType::of(K::Integer), true), col("name", ColumnType::string(40), true)},
                {0},
                {IndexDef{"unique_name", {1}, true, false}},
                {Check{"check_1", "length(name) > 0"}}};
  EXPECT_EQ(table_definition_text(s),
            "(id INTEGER, name VARCHAR(40) NOT NULL, PRIMARY KEY (id), UNIQUE unique_name (name), "
            "CONSTRAINT check_1 CHECK (length(name) > 0))");
  const auto bytes = encode_table_schema(s);
  testing::expect_golden("table/example_schema.bin", bytes);
  const auto back = decode_table_schema(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// The key turns -0.0 into 0.0 and drops the offset of a DATETIME. Both columns are in the key, so
// reading back the exact values proves that the row body carries them as well.
TEST(TableRow, KeyColumnsThatTheKeyCannotGiveBackRideInTheBody) {
  DateTimeVal when;
  when.epoch_seconds = 1'700'000'000;
  when.offset_seconds = 3600;
  TableSchema s{{col("f", ColumnType::of(K::Float), true), col("at", ColumnType::of(K::DateTime), true),
                 col("n", ColumnType::of(K::Integer))},
                {0, 1},
                {},
                {}};
  const std::vector<Value> v{Value::float64(-0.0), Value::datetime(when), Value::null()};
  const auto row = encode_row(1, s, v);
  ASSERT_TRUE(row);
  const auto back = decode_row(key_view(*row), key_view(key_of(s, v)), s);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(Value::identical((*back)[0], Value::float64(-0.0)));
  EXPECT_TRUE(Value::identical((*back)[1], v[1]));
  EXPECT_TRUE((*back)[2].is_null());
}

TEST(TableRow, NullBitmapAndSizeLimit) {
  TableSchema wide{{col("k", ColumnType::of(K::Integer), true)}, {0}, {}, {}};
  // Nine columns are the fewest that need a second bitmap byte.
  for (int i = 1; i < 9; ++i) wide.columns.push_back(col("c" + std::to_string(i), ColumnType::of(K::Integer)));
  // Values start out null, so the whole row is its number and bitmap: a null column takes no bytes
  // in the body.
  std::vector<Value> v(9);
  v[0] = Value::integer(1);
  const auto row = encode_row(2, wide, v);
  ASSERT_TRUE(row);
  // Number, then two bitmap bytes: columns 1..7 in the first, column 8 as bit 0 of the second.
  EXPECT_EQ(*row, std::string("\x02\xFE\x01", 3));

  TableSchema text{{col("k", ColumnType::of(K::Integer), true), col("s", ColumnType::string())}, {0}, {}, {}};
  // 1 number byte, 1 bitmap byte, 2 length bytes, then the text.
  const auto exact = encode_row(1, text, std::vector<Value>{Value::integer(1), Value::string(std::string(4092, 'x'))});
  // The limit is inclusive: 1 + 1 + 2 + 4092 is exactly 4096, and one more character is refused
  // with the size it would have had.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4096u);
  const auto over = encode_row(1, text, std::vector<Value>{Value::integer(1), Value::string(std::string(4093, 'x'))});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "a table row may be at most 4096 bytes encoded; this one is 4097");

  // The null name is accepted, since the column allows it; the refusal comes from the string given
  // for price.
  const auto wrong = encode_row(3, priced(), std::vector<Value>{Value::integer(1), Value::null(), Value::string("x")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "Quarvel.ClientError.Statement.TypeError: a STRING value cannot be stored in a FLOAT column");
}

TEST(TableRow, DamagedRowsAreCorrupt) {
  TableSchema kinds{{col("k", ColumnType::of(K::Integer), true), col("d", ColumnType::decimal(38, 0)),
                     col("t", ColumnType::of(K::Time)), col("l", ColumnType::of(K::LocalDateTime))},
                    {0},
                    {},
                    {}};
  // Bitmap 0x0C: t and l NULL, so only d has a body; 0x06 sets d and t NULL.
  struct Case {
    std::string row;
    std::string_view error;
  };
  // This is 2^128, one more than 128 bits can hold: eighteen bytes carry 7 zero bits each, and the
  // last puts 4 at bit 126.
  const std::string ten38 = "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x04";
  // Signed numbers are zigzag varints: 02 is 1 and 01 is -1. In the first row d is 1 and the 00
  // after it belongs to no column. The schema number 80 80 80 80 10 is 2^32, just past a u32.
  // Eighteen FF and 03 fill all 128 bits, which is -2^127, a number that fits the integer but
  // needs 39 digits.
  const Case cases[] = {
      {std::string("\x01\x0C\x02\x00", 4), "trailing bytes after a table row"},
      {std::string("\x01", 1), "unexpected end of buffer"},
      {"\x80\x80\x80\x80\x10\x00", "u32 varint out of range"},
      {std::string("\x01\x0C", 2) + ten38, "overlong decimal in a table row"},
      {std::string("\x01\x0C\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x03", 21),
       "invalid decimal in a table row: decimal out of range: needs more than 38 digits"},
      // d and l NULL: t of -1 ns, then of a 19-hour offset.
      {std::string("\x01\x0A\x01\x00", 4), "an out-of-range time of day in a table row"},
      {std::string("\x01\x0A\x00\xE0\x95\x08", 6), "an out-of-range offset in a table row"},
      // d and t NULL: l with 10^9 nanoseconds.
      {std::string("\x01\x06\x00\x80\x94\xEB\xDC\x03", 8), "an out-of-range nanosecond in a table row"},
  };
  for (const Case& c : cases) {
    // The key 15 01 is valid throughout, so each error comes from the row bytes.
    const auto r = decode_row(key_view(c.row), key_view(std::string("\x15\x01")), kinds);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(TableRow, ARowReadsUnderEveryLaterSchemaOfItsTable) {
  // Schema 1: (id, a INTEGER, b STRING); each later one changes the columns.
  const auto id = col("id", ColumnType::of(K::Integer), true);
  std::vector<SharedSchema> schemas;
  // All schemas keep id as the key in column 0, so the one stored key fits each of them.
  auto add = [&](std::vector<Column> cols) {
    schemas.push_back(std::make_shared<const TableSchema>(TableSchema{std::move(cols), {0}, {}, {}}));
  };
  add({id, col("a", ColumnType::of(K::Integer)), col("b", ColumnType::string())});
  add({id, col("a", ColumnType::of(K::Integer)), col("b", ColumnType::string()),
       col("c", ColumnType::string(), false, Value::string("dflt"))});
  add({id, col("b", ColumnType::string()), col("c", ColumnType::string(), false, Value::string("dflt"))});
  add({id, col("b", ColumnType::string()), col("c", ColumnType::string(), false, Value::string("dflt")),
       col("a", ColumnType::of(K::Float))});
  struct Case {
    std::size_t schema;  // 1-based
    std::vector<Value> seen;
  };
  // Columns are matched by name, not by position: b moves from 2 to 1 in schema 3 and is still
  // "x". A column the row was written without takes its default, here "dflt". In schema 4, a is
  // FLOAT, yet the stored INTEGER 10 comes back unconverted.
  const Case cases[] = {
      {1, {Value::integer(5), Value::integer(10), Value::string("x")}},
      {2, {Value::integer(5), Value::integer(10), Value::string("x"), Value::string("dflt")}},
      {3, {Value::integer(5), Value::string("x"), Value::string("dflt")}},
      // A column dropped and added again under its old name takes the old value.
      {4, {Value::integer(5), Value::string("x"), Value::string("dflt"), Value::integer(10)}},
  };
  const std::vector<Value> written{Value::integer(5), Value::integer(10), Value::string("x")};
  const auto row = encode_row(1, *schemas[0], written);
  ASSERT_TRUE(row);
  const std::string pk = key_of(*schemas[0], written);
  for (const Case& c : cases) {
    // Cases count schemas from 1, as rows do, while the vector counts from 0.
    const auto r = decode_stored_row(schemas, key_view(pk), key_view(*row), *schemas[c.schema - 1]);
    ASSERT_TRUE(r) << c.schema << ": " << r.error().text();
    ASSERT_EQ(r->size(), c.seen.size());
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      EXPECT_TRUE(Value::identical((*r)[i], c.seen[i])) << "schema " << c.schema << " column " << i;
    }
  }
  // Schema number 1 is a single byte, so replacing the first byte leaves the rest intact and names
  // a schema beyond the four defined.
  const std::string unknown = "\x09" + row->substr(1);
  const auto r = decode_stored_row(schemas, key_view(pk), key_view(unknown), *schemas[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "table schema 9 is not defined");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
