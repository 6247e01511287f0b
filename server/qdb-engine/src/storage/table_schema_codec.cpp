#include "storage/table_schema_codec.h"

#include <algorithm>

#include "storage/codec.h"
#include "storage/value_codec.h"

namespace qdb {

namespace {

// Room reserved before the columns arrive, however many the input declares.
constexpr std::size_t kReservedColumns = 1025;

Unexpected fail(const char* message) { return Unexpected(EngineError::corrupt(message)); }

// The bytes left bound the entries a count may claim: each takes at least one.
std::size_t reservable(std::uint64_t n, const Reader& in) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining()));
}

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
  if (code < 1 || code > 15) return Unexpected(corrupt("unknown column type code {}", code));
  ColumnType ty = ColumnType::of(static_cast<ColumnType::Kind>(code));
  if (ty.kind == ColumnType::Kind::Decimal) {
    ty.precision = QDB_TRY(in.read_u8());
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

Result<TableSchema> detail::decode_table_schema_at(std::span<const std::uint8_t> bytes, std::size_t depth) {
  Reader in(bytes);
  const std::uint8_t format = QDB_TRY(in.read_u8());
  if (format != 1) return fail("unknown table schema format");
  TableSchema s;

  const std::uint64_t ncols = QDB_TRY(in.read_varint());
  // More columns than a u16 index reaches would be truncated by every index.
  if (ncols > kMaxTableColumns) return fail("table schema has more than 65536 columns");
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
  if (s.key.empty()) return fail("table schema has no key");

  const std::uint64_t nindexes = QDB_TRY(in.read_varint());
  s.indexes.reserve(reservable(nindexes, in));
  for (std::uint64_t i = 0; i < nindexes; ++i) {
    IndexDef ix;
    ix.name = QDB_TRY(in.read_string());
    const std::uint8_t flags = QDB_TRY(in.read_u8());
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

  if (!in.at_end()) return fail("trailing bytes after a table schema");
  return s;
}

}  // namespace qdb
