/*
 * Packs a row's values into bytes and unpacks them, leaving out what the primary key already
 * holds. Bodies carry no column names and mostly no type tags, so a row can be read only with the
 * schema it was written under; the number at its start selects that schema. Decoding walks the row
 * once for NULLs and bodies, then walks the key to fill in the columns held there.
 * decode_stored_row ties this together: it finds the schema, decodes, and reshapes the result to
 * the current schema.
 */
#include "storage/table_row.h"
#include "storage/table_row_columns.h"

#include <bit>
#include <cstring>

#include "storage/codec.h"
#include "storage/value_codec.h"
#include "value/temporal.h"

namespace qdb {

namespace {

using K = ColumnType::Kind;
using VK = Value::Kind;
using U128 = unsigned __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
constexpr std::int32_t kMaxOffsetSeconds = 18 * 3600;

// The one value kind each column type accepts. The Null fallback matches no value that encode_row
// tests, since NULLs are handled before the test.
VK required_kind(K k) {
  switch (k) {
    case K::Integer: return VK::Int;
    case K::Float: return VK::Float;
    case K::Decimal: return VK::Decimal;
    case K::Boolean: return VK::Bool;
    case K::String: return VK::String;
    case K::Bytes: return VK::Bytes;
    case K::Date: return VK::Date;
    case K::LocalTime: return VK::LocalTime;
    case K::Time: return VK::Time;
    case K::LocalDateTime: return VK::LocalDateTime;
    case K::DateTime: return VK::DateTime;
    case K::Duration: return VK::Duration;
    case K::Point: return VK::Point;
    case K::List: return VK::List;
    case K::Map: return VK::Map;
  }
  return VK::Null;
}

// Zigzag form, then 7 bits per byte, lowest group first, with the high bit meaning that more
// follows. Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negatives stay short. Coefficient 150
// becomes 300, written as AC 02.
void write_i128(ByteBuf& out, __int128 v) {
  U128 u = (static_cast<U128>(v) << 1) ^ static_cast<U128>(v >> 127);
  while (u >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(u | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(u));
}

Result<__int128> read_i128(Reader& in) {
  U128 u = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = QDB_TRY(in.read_u8());
    // The 19th byte, at shift 126, has room for only the top 2 of 128 bits, so its payload may be
    // at most 3. A 20th byte is always too many.
    if (shift >= 128 || (shift == 126 && (b & 0x7F) > 3)) return Unexpected(corrupt("overlong decimal in a table row"));
    u |= static_cast<U128>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  // Undoes the zigzag: the lowest bit is the sign, and when set it flips all bits. 300 gives 150,
  // and 1 gives -1.
  return static_cast<__int128>((u >> 1) ^ (U128{0} - (u & 1)));
}

// Reads the same signed form as a 64-bit integer and refuses what does not fit, so a damaged
// offset is not silently cut.
Result<std::int32_t> read_i32(Reader& in) {
  const std::int64_t v = QDB_TRY(in.read_i64());
  if (v < INT32_MIN || v > INT32_MAX) return Unexpected(corrupt("i32 varint out of range"));
  return static_cast<std::int32_t>(v);
}

EngineError out_of_range_value(std::string_view what) { return corrupt("an out-of-range {} in a table row", what); }

// Chooses the layout by the value's kind, while read_body and skip_body choose by column type. The
// two agree only because encode_row checks the kind first. A change of layout here must be matched
// in both readers.
void write_body(ByteBuf& out, const Value& v) {
  switch (v.kind()) {
    case VK::Int: write_i64(out, v.as_int()); return;
    case VK::Float: write_f64(out, v.as_float()); return;
    case VK::Decimal: write_i128(out, v.as_decimal().coef); return;
    case VK::Bool: out.push_back(v.as_bool() ? 1 : 0); return;
    case VK::String: write_string(out, v.as_string()); return;
    case VK::Bytes: write_bytes(out, v.as_bytes()); return;
    case VK::Date: write_i64(out, v.as_date().days); return;
    case VK::LocalTime: write_i64(out, v.as_local_time().nanos_of_day); return;
    case VK::Time:
      write_i64(out, v.as_time().nanos_of_day);
      write_i64(out, v.as_time().offset_seconds);
      return;
    case VK::LocalDateTime:
      write_i64(out, v.as_local_datetime().epoch_seconds);
      write_varint(out, v.as_local_datetime().nanos);
      return;
    case VK::Duration: {
      const DurationVal& d = v.as_duration();
      write_i64(out, d.months);
      write_i64(out, d.days);
      write_i64(out, d.seconds);
      write_i64(out, d.nanos);
      return;
    }
    // DATETIME, POINT, LIST and MAP take the general value form, which read_body hands to
    // decode_value.
    default: encode_value(out, v); return;
  }
}

Result<Value> read_body(Reader& in, const ColumnType& ty) {
  switch (ty.kind) {
    case K::Integer: return Value::integer(QDB_TRY(in.read_i64()));
    case K::Float: return Value::float64(QDB_TRY(in.read_f64()));
    // The row stores just the coefficient; the scale comes from the column type, so the schema
    // passed must be the row's own.
    case K::Decimal: {
      const __int128 coef = QDB_TRY(read_i128(in));
      constexpr __int128 kLimit = static_cast<__int128>(10'000'000'000'000'000'000ULL) * 10'000'000'000'000'000'000ULL;
      if (ty.scale > 38) {
        return Unexpected(corrupt("invalid decimal in a table row: {}", decimal_error_message(DecimalError::TooManyDigits)));
      }
      if (coef >= kLimit || coef <= -kLimit) {
        return Unexpected(corrupt("invalid decimal in a table row: {}", decimal_error_message(DecimalError::Overflow)));
      }
      return Value::decimal(DecimalVal{coef, ty.scale});
    }
    case K::Boolean: return Value::boolean(QDB_TRY(in.read_u8()) != 0);
    case K::String: return Value::string(QDB_TRY(in.read_string()));
    case K::Bytes: return Value::bytes(QDB_TRY(in.read_bytes()));
    case K::Date: return Value::date(DateVal{QDB_TRY(in.read_i64())});
    case K::LocalTime: return Value::local_time(LocalTimeVal{QDB_TRY(in.read_i64())});
    case K::Time: {
      const std::int64_t nanos = QDB_TRY(in.read_i64());
      const std::int32_t offset = QDB_TRY(read_i32(in));
      if (nanos < 0 || nanos >= kNanosPerDay) return Unexpected(out_of_range_value("time of day"));
      if (offset < -kMaxOffsetSeconds || offset > kMaxOffsetSeconds) return Unexpected(out_of_range_value("offset"));
      return Value::time(TimeVal{nanos, offset});
    }
    case K::LocalDateTime: {
      const std::int64_t secs = QDB_TRY(in.read_i64());
      const std::uint32_t nanos = QDB_TRY(in.read_u32());
      if (nanos >= kNanosPerSecond) return Unexpected(out_of_range_value("nanosecond"));
      return Value::local_datetime(LocalDateTimeVal{secs, nanos});
    }
    case K::Duration: {
      DurationVal d;
      d.months = QDB_TRY(in.read_i64());
      d.days = QDB_TRY(in.read_i64());
      d.seconds = QDB_TRY(in.read_i64());
      d.nanos = QDB_TRY(read_i32(in));
      return Value::duration(d);
    }
    case K::DateTime:
    case K::Point:
    case K::List:
    case K::Map: {
      Value v = QDB_TRY(decode_value(in));
      // The general form can yield a value of another kind, so the result is checked against the
      // column.
      if (!v.is(required_kind(ty.kind))) {
        return Unexpected(corrupt("a {} value in a {} column of a table row", value_kind_name(v), ty.render()));
      }
      return v;
    }
  }
  return Unexpected(corrupt("unknown column type in a table row"));
}

// Past one body without building its value.
Result<> skip_body(Reader& in, const ColumnType& ty) {
  switch (ty.kind) {
    case K::Integer:
    case K::Date:
    case K::LocalTime: QDB_TRY(in.read_i64()); return {};
    case K::Float: QDB_TRY(in.read_f64()); return {};
    case K::Boolean: QDB_TRY(in.read_u8()); return {};
    case K::String:
    // STRING is skipped as bytes too, which relies on both having the same layout.
    case K::Bytes: QDB_TRY(in.read_bytes_view()); return {};
    // The remaining types have several parts or the general form, so they are read in full and the
    // value is dropped; their range checks still apply.
    default: QDB_TRY(read_body(in, ty)); return {};
  }
}

bool is_key_position(const TableSchema& s, std::size_t column) {
  for (std::uint16_t p : s.key) {
    if (p == column) return true;
  }
  return false;
}

}  // namespace

// Writer and reader both ask this to decide whether a body is present, so a different answer for a
// type would shift every later body in rows already stored.
bool held_by_key(const TableSchema& schema, std::size_t column) {
  if (!is_key_position(schema, column)) return false;
  const K k = schema.columns[column].ty.kind;
  return k != K::Float && k != K::DateTime;
}

// Layout: schema number, one bitmap bit per column rounded up to whole bytes, then the bodies in
// column order. Ten columns take a 2-byte bitmap.
Result<std::string> encode_row(std::uint32_t schema_number, const TableSchema& schema, std::span<const Value> values) {
  const std::size_t count = schema.columns.size();
  if (values.size() != count) {
    return Unexpected(internal_error("a row of {} values for a table of {} columns", values.size(), count));
  }
  ByteBuf out;
  write_varint(out, schema_number);
  const std::size_t bitmap_at = out.size();
  // The bits are OR-ed in below, so these bytes must start at zero.
  std::memset(out.extend((count + 7) / 8), 0, (count + 7) / 8);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& v = values[i];
    if (v.is_null()) {
      // Column 9, for example, is bit 1 of the second bitmap byte. A NULL key column is marked
      // here as well.
      out[bitmap_at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      continue;
    }
    // This skips the kind check too; for such columns encode_key_value makes that check when the
    // key is built.
    if (held_by_key(schema, i)) continue;
    const ColumnType& ty = schema.columns[i].ty;
    if (!v.is(required_kind(ty.kind))) {
      return Unexpected(query_error("{}: a {} value cannot be stored in a {} column", kTypeErrorCode,
                                    value_kind_name(v), ty.render()));
    }
    write_body(out, v);
  }
  // The limit applies to the finished row, number and bitmap included but not the key. Exactly
  // kMaxRowBytes is accepted.
  if (out.size() > kMaxRowBytes) {
    return Unexpected(
        query_error("a table row may be at most {} bytes encoded; this one is {}", kMaxRowBytes, out.size()));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Reads only the leading number, so the schema can be chosen before the rest is interpreted.
Result<std::uint32_t> row_schema_number(KeyView row) {
  Reader in(row);
  return in.read_u32();
}

namespace {

// The columns `wanted` picks decoded into out (null where the row holds
// none), the bodies of the others stepped over, the key's columns read from
// the key; the row's whole structure is checked either way.
template <class Wanted>
Result<> decode_wanted_columns(KeyView row, KeyView pk, const TableSchema& schema, Wanted wanted,
                               std::span<Value> out) {
  // Entries of out for columns that were not wanted are left untouched. On failure some wanted
  // entries may already have been replaced.
  const std::size_t count = schema.columns.size();
  Reader in(row);
  QDB_TRY(in.read_u32());
  const auto bitmap = QDB_TRY(in.read_slice((count + 7) / 8));
  for (std::size_t i = 0; i < count; ++i) {
    if ((bitmap[i / 8] >> (i % 8)) & 1) {
      if (wanted(i)) out[i] = Value::null();
      continue;
    }
    // No body was written for this column, so nothing is read; the key loop below supplies its
    // value.
    if (held_by_key(schema, i)) continue;
    if (wanted(i)) {
      out[i] = QDB_TRY(read_body(in, schema.columns[i].ty));
    } else {
      // Bodies have no index of positions, so even an unwanted one must be passed to reach the
      // next.
      QDB_TRY(skip_body(in, schema.columns[i].ty));
    }
  }
  std::size_t at = 0;
  for (std::uint16_t p : schema.key) {
    // Checked before held_by_key, which uses the position to index the columns.
    if (p >= count) return Unexpected(corrupt("table schema names a missing column"));
    const ColumnType& ty = schema.columns[p].ty;
    const KeyView rest = pk.subspan(std::min(at, pk.size()));
    // FLOAT and DATETIME key columns fail this test: their values came from the body, and their
    // key components are only stepped over.
    if (held_by_key(schema, p) && wanted(p)) {
      auto [v, n] = QDB_TRY(decode_key_value(rest, ty));
      out[p] = std::move(v);
      at += n;
      continue;
    }
    // An integer, the usual key, stepped over in place when it is whole
    // (else the general step reports it).
    if (ty.kind == K::Integer && !rest.empty() && rest[0] != 0x00) {
      const unsigned h = rest[0];
      const unsigned n = h >= 20 ? h - 20 : 20 - h;
      if (n <= 16 && rest.size() - 1 >= n) {
        at += std::size_t{n} + 1;
        continue;
      }
    }
    // Handles NULLs, other types and damaged integers. Unwanted components must be measured too,
    // as the next one starts where this ends.
    at += QDB_TRY(key_component_length(rest, ty));
  }
  // Leftover bytes mean that the row and the schema do not belong together, or that the row is
  // damaged.
  if (!in.at_end()) return Unexpected(corrupt("trailing bytes after a table row"));
  return {};
}

}  // namespace

// With every column wanted, each entry is set from the bitmap, a body or the key.
Result<std::vector<Value>> decode_row(KeyView row, KeyView pk, const TableSchema& schema) {
  std::vector<Value> values(schema.columns.size());
  QDB_TRY(decode_wanted_columns(row, pk, schema, [](std::size_t) { return true; }, values));
  return values;
}

// The flags are bytes, and any nonzero one selects its column.
Result<> decode_row_columns(KeyView row, KeyView pk, const TableSchema& schema, std::span<const std::uint8_t> wanted,
                            std::span<Value> out) {
  const std::size_t count = schema.columns.size();
  if (wanted.size() != count || out.size() != count) {
    return Unexpected(internal_error("column flags for {} columns of a table of {}", wanted.size(), count));
  }
  return decode_wanted_columns(row, pk, schema, [&](std::size_t i) { return wanted[i] != 0; }, out);
}

Result<std::vector<Value>> decode_row_as(KeyView row, KeyView pk, const TableSchema& row_schema,
                                         const TableSchema& target) {
  std::vector<Value> values = QDB_TRY(decode_row(row, pk, row_schema));
  // The address test avoids comparing whole schemas in the usual case of one shared object. Equal
  // schemas need no reshaping.
  if (&row_schema == &target || row_schema == target) return values;
  std::vector<Value> out;
  out.reserve(target.columns.size());
  // The result follows the target's column order, and row columns absent from the target are
  // dropped. A row (id 7, a "x") under a target (id, b with default 0, a) becomes 7, 0, "x".
  // Values are not converted to the target's type.
  for (const Column& c : target.columns) {
    std::size_t i = 0;
    while (i < row_schema.columns.size() && row_schema.columns[i].name != c.name) ++i;
    if (i < row_schema.columns.size()) {
      // The value is moved out, so column names in the target must be unique.
      out.push_back(std::move(values[i]));
    } else {
      out.push_back(c.default_value ? *c.default_value : Value::null());
    }
  }
  return out;
}

// Takes pk before row, the reverse of decode_row_as. Both are KeyView, so the compiler does not
// notice a swap.
Result<std::vector<Value>> decode_stored_row(std::span<const SharedSchema> schemas, KeyView pk, KeyView row,
                                             const TableSchema& current) {
  const std::uint32_t n = QDB_TRY(row_schema_number(row));
  // Schema numbers start at 1; without the zero test, n - 1 would wrap around.
  if (n == 0 || n > schemas.size()) return Unexpected(corrupt("table schema {} is not defined", n));
  return decode_row_as(row, pk, *schemas[n - 1], current);
}

}  // namespace qdb
