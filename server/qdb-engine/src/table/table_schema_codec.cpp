/*
 * Flattens a schema into one byte vector in a single forward pass: columns, then key, indexes and
 * checks. Lists are preceded by their counts, and defaults and check names by a marker byte, so a
 * reader knows what follows from what it has already read. Changing the order or width of a write
 * changes the format the reader has to follow.
 */
#include "table/table_schema_codec.h"

#include <cassert>

#include "storage/codec.h"
#include "storage/value_codec.h"

namespace qdb {

std::vector<std::uint8_t> encode_table_schema(const TableSchema& schema) {
  // Column indexes are u16: a schema never has more columns than they reach.
  assert(schema.columns.size() <= 65536);
  ByteBuf out;
  write_u8(out, 1);
  write_varint(out, schema.columns.size());
  for (const Column& c : schema.columns) {
    write_string(out, c.name);
    // Goes out before the type's extra bytes because it decides whether there are any.
    write_u8(out, static_cast<std::uint8_t>(c.ty.kind));
    if (c.ty.kind == ColumnType::Kind::Decimal) {
      write_u8(out, c.ty.precision);
      write_u8(out, c.ty.scale);
    } else if (c.ty.kind == ColumnType::Kind::String) {
      write_u32(out, c.ty.max_chars.value_or(0));
    }
    write_u8(out, c.not_null ? 1 : 0);
    write_u8(out, c.default_value ? 1 : 0);
    if (c.default_value) encode_value(out, *c.default_value);
  }
  write_varint(out, schema.key.size());
  for (std::uint16_t k : schema.key) write_varint(out, k);
  write_varint(out, schema.indexes.size());
  for (const IndexDef& ix : schema.indexes) {
    write_string(out, ix.name);
    // A unique global index gives 3, a plain one 0.
    write_u8(out, static_cast<std::uint8_t>((ix.unique ? 1 : 0) | (ix.global ? 2 : 0)));
    write_varint(out, ix.columns.size());
    for (std::uint16_t c : ix.columns) write_varint(out, c);
  }
  write_varint(out, schema.checks.size());
  for (const Check& ch : schema.checks) {
    write_u8(out, ch.name ? 1 : 0);
    if (ch.name) write_string(out, *ch.name);
    write_string(out, ch.expr);
  }
  return out.to_vector();
}

}  // namespace qdb
