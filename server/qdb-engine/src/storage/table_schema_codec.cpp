/*
 * Writes a table schema as a compact byte string and reads it back: a format byte, then columns,
 * key, indexes and checks. Fields have no tags, so encoder and decoder must handle them in exactly
 * the same order, and a change of layout needs a new format number. Columns come first because the
 * decoder checks every key and index position against their count.
 */
#include "storage/table_schema_codec.h"

#include <algorithm>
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
    // The enumerator's number is stored, so renumbering Kind would change the meaning of schemas
    // already written.
    write_u8(out, static_cast<std::uint8_t>(c.ty.kind));
    if (c.ty.kind == ColumnType::Kind::Decimal) {
      write_u8(out, c.ty.precision);
      write_u8(out, c.ty.scale);
    } else if (c.ty.kind == ColumnType::Kind::String) {
      // Zero stands for no limit, and the decoder turns it back into an unset max_chars.
      write_u32(out, c.ty.max_chars.value_or(0));
    }
    write_u8(out, c.not_null ? 1 : 0);
    write_u8(out, c.default_value ? 1 : 0);
    if (c.default_value) encode_value(out, *c.default_value);
  }
  write_varint(out, schema.key.size());
  // The order is kept, since it decides how the components of a primary key are arranged.
  for (std::uint16_t k : schema.key) write_varint(out, k);
  write_varint(out, schema.indexes.size());
  for (const IndexDef& ix : schema.indexes) {
    write_string(out, ix.name);
    // Bit 0 is unique and bit 1 is global, so an index with both has flags 3.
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


namespace {

// Room reserved before the columns arrive, however many the input declares.
constexpr std::size_t kReservedColumns = 1025;

Unexpected fail(const char* message) { return Unexpected(EngineError::corrupt(message)); }

// The bytes left bound the entries a count may claim: each takes at least one.
std::size_t reservable(std::uint64_t n, const Reader& in) {
  // A count of a million with 100 bytes left reserves 100 entries. The count itself is not refused
  // here; the reading loop fails when the input runs out.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining()));
}

// Every position returned is below columns, and the cap on the column count makes the narrowing to
// 16 bits lossless. An empty list is accepted; callers that need an entry check for it.
Result<std::vector<std::uint16_t>> read_column_indexes(Reader& in, std::size_t columns) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  std::vector<std::uint16_t> out;
  out.reserve(reservable(n, in));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t ix = QDB_TRY(in.read_varint());
    if (ix >= columns) return fail("table schema names a missing column");
    out.push_back(static_cast<std::uint16_t>(ix));
  }
  return out;
}

Result<ColumnType> read_column_type(Reader& in) {
  const std::uint8_t code = QDB_TRY(in.read_u8());
  // Checked before the cast, so that a stray byte does not become a Kind.
  if (code < 1 || code > 15) return Unexpected(corrupt("unknown column type code {}", code));
  ColumnType ty = ColumnType::of(static_cast<ColumnType::Kind>(code));
  if (ty.kind == ColumnType::Kind::Decimal) {
    ty.precision = QDB_TRY(in.read_u8());
    // The scale is taken as stored; the key and row decoders refuse one above 38 when they read a
    // value.
    ty.scale = QDB_TRY(in.read_u8());
  } else if (ty.kind == ColumnType::Kind::String) {
    const std::uint32_t max = QDB_TRY(in.read_u32());
    if (max != 0) ty.max_chars = max;
  }
  return ty;
}

}  // namespace

Result<TableSchema> decode_table_schema(std::span<const std::uint8_t> bytes) {
  return detail::decode_table_schema_at(bytes, 0);
}

// The depth is passed unchanged to decode_value_at for each column default; the public entry point
// starts it at 0.
Result<TableSchema> detail::decode_table_schema_at(std::span<const std::uint8_t> bytes, std::size_t depth) {
  Reader in(bytes);
  const std::uint8_t format = QDB_TRY(in.read_u8());
  if (format != 1) return fail("unknown table schema format");
  TableSchema s;

  const std::uint64_t ncols = QDB_TRY(in.read_varint());
  // More columns than a u16 index reaches would be truncated by every index.
  if (ncols > kMaxTableColumns) return fail("table schema has more than 65536 columns");
  // Only the initial reservation is capped: 60,000 declared columns reserve 1025, and the vector
  // grows as columns really arrive.
  s.columns.reserve(std::min<std::uint64_t>(ncols, kReservedColumns));
  for (std::uint64_t i = 0; i < ncols; ++i) {
    Column c;
    c.name = QDB_TRY(in.read_string());
    c.ty = QDB_TRY(read_column_type(in));
    c.not_null = QDB_TRY(in.read_u8()) != 0;
    if (QDB_TRY(in.read_u8()) != 0) c.default_value = QDB_TRY(detail::decode_value_at(in, depth));
    s.columns.push_back(std::move(c));
  }

  s.key = QDB_TRY(read_column_indexes(in, s.columns.size()));
  // Without key columns all rows of a table would share one empty primary key.
  if (s.key.empty()) return fail("table schema has no key");

  const std::uint64_t nindexes = QDB_TRY(in.read_varint());
  s.indexes.reserve(reservable(nindexes, in));
  for (std::uint64_t i = 0; i < nindexes; ++i) {
    IndexDef ix;
    ix.name = QDB_TRY(in.read_string());
    const std::uint8_t flags = QDB_TRY(in.read_u8());
    // Bits other than these two are ignored.
    ix.unique = (flags & 1) != 0;
    ix.global = (flags & 2) != 0;
    ix.columns = QDB_TRY(read_column_indexes(in, s.columns.size()));
    s.indexes.push_back(std::move(ix));
  }

  const std::uint64_t nchecks = QDB_TRY(in.read_varint());
  s.checks.reserve(reservable(nchecks, in));
  for (std::uint64_t i = 0; i < nchecks; ++i) {
    Check ch;
    if (QDB_TRY(in.read_u8()) != 0) ch.name = QDB_TRY(in.read_string());
    ch.expr = QDB_TRY(in.read_string());
    s.checks.push_back(std::move(ch));
  }

  // The layout ends with the checks, so anything left shows that the bytes are not one whole
  // schema.
  if (!in.at_end()) return fail("trailing bytes after a table schema");
  return s;
}

}  // namespace qdb
