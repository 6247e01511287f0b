/*
 * Turns column values into bytes whose unsigned byte order follows the order of the values, and
 * reads them back. Each component shows where it ends, by a header count, a fixed size or a
 * terminator, so components can be joined and split again given only the column types. Readers
 * measure a component before decoding it, and a measured length never passes the end of the input,
 * which lets callers move on with subspan. Nothing is shared between calls; encoders append to the
 * caller's string.
 */
#include "storage/table_key.h"

#include <bit>
#include <cstring>

#include "text/unicode.h"
#include "value/temporal.h"

namespace qdb {

namespace {

using U128 = unsigned __int128;
using K = ColumnType::Kind;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
// Offsets run from -64,800 to 64,800 seconds, both ends included.
constexpr std::int32_t kMaxOffsetSeconds = 18 * 3600;

EngineError truncated() { return EngineError::corrupt("truncated table key"); }
EngineError out_of_range() { return EngineError::corrupt("an out-of-range integer in a table key"); }

// Counts significant bytes: 0 gives 0, 255 gives 1, 256 gives 2, and a full 128-bit value gives
// 16.
unsigned byte_count(U128 m) {
  unsigned n = 0;
  while (m != 0) {
    ++n;
    m >>= 8;
  }
  return n;
}

// Writes the low n bytes of v, highest first, so that among values of equal width byte order is
// numeric order. Higher bytes are dropped silently, so n must cover v.
void put_be(std::string& out, U128 v, unsigned n) {
  for (unsigned i = n; i-- > 0;) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}


// A STRING or BYTES body: 0x01, the bytes with 0x00 as 00 FF, then 00 00.
void put_escaped(std::string& out, std::string_view bytes) {
  // The tag keeps an empty string apart from NULL, whose whole component is 0x00, and sorts it
  // after NULL.
  out.push_back('\x01');
  for (char c : bytes) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  // The terminator sorts below both an escaped zero and any other byte, so a string comes before
  // its extensions: "a" is 01 61 00 00, "a" with a zero byte is 01 61 00 FF 00 00, and "ab" is 01
  // 61 62 00 00.
  out.push_back('\0');
  out.push_back('\0');
}

// Scans from just after the tag and returns a length that covers tag, escapes and terminator. A
// zero byte is judged with its follower: 00 ends the body, FF is stepped over as part of an
// escape, and anything else is refused.
Result<std::size_t> escaped_length(KeyView b) {
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (b[i] != 0) continue;
    if (i + 1 >= b.size()) return Unexpected(truncated());
    if (b[i + 1] == 0) return i + 2;
    if (b[i + 1] != 0xFF) return Unexpected(truncated());
    ++i;
  }
  return Unexpected(truncated());
}

// A key integer can have 128 bits while the values read through here hold 64, so a wider one is
// refused rather than cut.
Result<std::int64_t> int64_of(__int128 v) {
  if (v < INT64_MIN || v > INT64_MAX) return Unexpected(out_of_range());
  return static_cast<std::int64_t>(v);
}

Result<std::size_t> two_ints_length(KeyView b) {
  const std::size_t a = QDB_TRY(key_int_length(b));
  const std::size_t c = QDB_TRY(key_int_length(b.subspan(a)));
  return a + c;
}

}  // namespace

// The header carries sign and width: 20 is zero, 21 to 36 are positive, 19 down to 4 negative.
// Longer positive numbers get higher headers and longer negative ones lower headers, so numbers of
// different widths are ordered before their digits are compared. For example, 300 is written as 16
// 01 2C.
void encode_key_int(std::string& out, __int128 x) {
  if (x == 0) {
    out.push_back('\x14');
    return;
  }
  if (x > 0) {
    const unsigned n = byte_count(static_cast<U128>(x));
    out.push_back(static_cast<char>(20 + n));
    put_be(out, static_cast<U128>(x), n);
    return;
  }
  // Negating in unsigned arithmetic also works for the lowest 128-bit value, whose magnitude 2^127
  // has no signed form.
  const U128 magnitude = U128{0} - static_cast<U128>(x);
  const unsigned n = byte_count(magnitude);
  // Shifting a 128-bit value by 128 bits is undefined, so the 16-byte mask is made separately.
  const U128 all_ones = n == 16 ? ~U128{0} : (U128{1} << (8 * n)) - 1;
  out.push_back(static_cast<char>(20 - n));
  // This stores all ones minus the magnitude, so a larger magnitude sorts lower: -1 is 13 FE, -255
  // is 13 00 and -256 is 12 FE FF.
  put_be(out, static_cast<U128>(x) + all_ones, n);
}

// Finds the length from the header alone and checks that the announced bytes are present. The
// digits are not examined here; decode_key_int does that.
Result<std::size_t> key_int_length(KeyView b) {
  if (b.empty()) return Unexpected(truncated());
  const unsigned h = b[0];
  const unsigned n = h >= 20 ? h - 20 : 20 - h;
  // Headers below 4 or above 36 would announce more than 16 bytes.
  if (n > 16 || b.size() - 1 < n) return Unexpected(truncated());
  return std::size_t{n} + 1;
}

Result<std::pair<__int128, std::size_t>> decode_key_int(KeyView b) {
  const std::size_t len = QDB_TRY(key_int_length(b));
  const unsigned n = static_cast<unsigned>(len - 1);
  if (n == 0) return std::pair<__int128, std::size_t>{0, 1};
  U128 v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[1 + i];
  const std::uint8_t first = b[1];
  if (b[0] > 20) {
    // A leading zero byte would make a second spelling of a shorter number.
    if (first == 0x00) return Unexpected(corrupt("a non-canonical integer in a table key"));
    // With the top bit set, a 16-byte positive number would not fit the signed result.
    if (n == 16 && (first & 0x80) != 0) return Unexpected(truncated());
    return std::pair<__int128, std::size_t>{static_cast<__int128>(v), len};
  }
  // Negative digits are stored inverted, so a leading FF stands for a leading zero byte in the
  // magnitude.
  if (first == 0xFF) return Unexpected(corrupt("a non-canonical integer in a table key"));
  // 16 bytes hold magnitudes up to 2^127: stored forms from 7F FF.. up.
  if (n == 16 && first < 0x7F) return Unexpected(truncated());
  const U128 all_ones = n == 16 ? ~U128{0} : (U128{1} << (8 * n)) - 1;
  // Undoes the inversion: for 13 FE, 255 - 254 gives magnitude 1, hence -1.
  const U128 magnitude = all_ones - v;
  return std::pair<__int128, std::size_t>{static_cast<__int128>(U128{0} - magnitude), len};
}

// The kind is checked before anything is appended, so out is unchanged when a value is refused.
Result<> encode_key_value(std::string& out, const ColumnType& ty, const Value& v) {
  // NULL is accepted for every column type, even those that refuse all other values. Its 0x00 is
  // below every other first byte written here, so NULL sorts first.
  if (v.is_null()) {
    out.push_back('\0');
    return {};
  }
  using VK = Value::Kind;
  const auto refuse = [&] {
    return Unexpected(query_error("a {} value cannot be a key of a {} column", value_kind_name(v), ty.render()));
  };
  switch (ty.kind) {
    case K::Integer:
      if (!v.is(VK::Int)) return refuse();
      encode_key_int(out, v.as_int());
      return {};
    case K::Decimal:
      if (!v.is(VK::Decimal)) return refuse();
      // Only the coefficient is written and decoding takes the scale from the column, so the value
      // must already have the column's scale: 1.50 at scale 2 is the integer 150.
      encode_key_int(out, v.as_decimal().coef);
      return {};
    case K::Date:
      if (!v.is(VK::Date)) return refuse();
      encode_key_int(out, v.as_date().days);
      return {};
    case K::LocalTime:
      if (!v.is(VK::LocalTime)) return refuse();
      encode_key_int(out, v.as_local_time().nanos_of_day);
      return {};
    case K::Time: {
      if (!v.is(VK::Time)) return refuse();
      const TimeVal t = v.as_time();
      // Ordering by UTC time first, with the offset breaking ties, makes 01:00 at +01:00 and 00:00
      // at offset 0 neighbours: both start with int 0. The result may be negative, as for 00:30 at
      // +01:00.
      encode_key_int(out, __int128{t.nanos_of_day} - __int128{t.offset_seconds} * kNanosPerSecond);
      encode_key_int(out, t.offset_seconds);
      return {};
    }
    case K::LocalDateTime: {
      if (!v.is(VK::LocalDateTime)) return refuse();
      const LocalDateTimeVal t = v.as_local_datetime();
      encode_key_int(out, t.epoch_seconds);
      encode_key_int(out, t.nanos);
      return {};
    }
    case K::DateTime: {
      if (!v.is(VK::DateTime)) return refuse();
      const DateTimeVal& t = v.as_datetime();
      // Only seconds and nanos enter the key, so values that differ just in zone get equal bytes
      // and the value cannot be rebuilt from them.
      encode_key_int(out, t.epoch_seconds);
      encode_key_int(out, t.nanos);
      return {};
    }
    case K::Float: {
      if (!v.is(VK::Float)) return refuse();
      const double f = v.as_float();
      constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
      // IEEE 754 bits sort like unsigned integers for positive numbers but backwards for negative
      // ones. Setting the sign bit lifts positives above all negatives, and inverting negatives
      // reverses their order: 1.0 goes from 3FF0.. to BFF0.., and -1.0 from BFF0.. to 400F FF...
      std::uint64_t bits = std::bit_cast<std::uint64_t>(f);
      if (f == 0.0) {
        bits = kTop;  // -0.0 and +0.0 are one key
      } else if ((bits & kTop) != 0) {
        bits = ~bits;
      } else {
        bits |= kTop;
      }
      out.push_back('\x01');
      put_be(out, bits, 8);
      return {};
    }
    case K::Boolean:
      if (!v.is(VK::Bool)) return refuse();
      // Without the tag, false would be the same byte as NULL.
      out.push_back('\x01');
      out.push_back(v.as_bool() ? '\x01' : '\0');
      return {};
    case K::String:
      if (!v.is(VK::String)) return refuse();
      put_escaped(out, v.as_string());
      return {};
    case K::Bytes: {
      if (!v.is(VK::Bytes)) return refuse();
      const auto b = v.as_bytes();
      put_escaped(out, {reinterpret_cast<const char*>(b.data()), b.size()});
      return {};
    }
    case K::Duration:
    case K::Point:
    case K::List:
    case K::Map: return refuse();
  }
  return refuse();
}

// Components follow the order of positions, not of columns, so the first position is the most
// significant in comparisons.
Result<std::string> encode_key_columns(std::span<const std::uint16_t> positions, std::span<const Column> columns,
                                       std::span<const Value> values) {
  std::string out;
  for (std::uint16_t p : positions) {
    if (p >= columns.size() || p >= values.size()) return Unexpected(internal_error("key column {} is missing", p));
    QDB_TRY(encode_key_value(out, columns[p].ty, values[p]));
  }
  return out;
}

// Measures one component without building its value. The NULL test precedes the type switch
// because a NULL is one byte whatever the column type.
Result<std::size_t> key_component_length(KeyView b, const ColumnType& ty) {
  if (b.empty()) return Unexpected(truncated());
  if (b[0] == 0x00) return std::size_t{1};
  switch (ty.kind) {
    case K::Duration:
    case K::Point:
    case K::List:
    case K::Map: return Unexpected(corrupt("a {} column cannot be part of a key", ty.render()));
    case K::Float:
      if (b.size() < 9) return Unexpected(truncated());
      return std::size_t{9};
    case K::Boolean:
      if (b.size() < 2) return Unexpected(truncated());
      return std::size_t{2};
    case K::String:
    case K::Bytes: return escaped_length(b);
    case K::Time:
    case K::LocalDateTime:
    case K::DateTime: return two_ints_length(b);
    case K::Integer:
    case K::Decimal:
    case K::Date:
    case K::LocalTime: return key_int_length(b);
  }
  return Unexpected(truncated());
}

Result<std::pair<Value, std::size_t>> decode_key_value(KeyView b, const ColumnType& ty) {
  // Measuring first proves that the whole component is present, so the fixed reads of b below stay
  // in bounds.
  const std::size_t len = QDB_TRY(key_component_length(b, ty));
  using Out = std::pair<Value, std::size_t>;
  if (b[0] == 0x00) return Out{Value::null(), 1};
  switch (ty.kind) {
    case K::DateTime:
    case K::Duration:
    case K::Point:
    case K::List:
    case K::Map: return Unexpected(corrupt("a {} key cannot be read back", ty.render()));
    case K::Integer: {
      const auto [v, n] = QDB_TRY(decode_key_int(b));
      return Out{Value::integer(QDB_TRY(int64_of(v))), len};
    }
    case K::Date: {
      const auto [v, n] = QDB_TRY(decode_key_int(b));
      return Out{Value::date(DateVal{QDB_TRY(int64_of(v))}), len};
    }
    case K::LocalTime: {
      const auto [v, n] = QDB_TRY(decode_key_int(b));
      return Out{Value::local_time(LocalTimeVal{QDB_TRY(int64_of(v))}), len};
    }
    case K::Decimal: {
      const auto [v, n] = QDB_TRY(decode_key_int(b));
      // This is 10^38, so a coefficient may have at most 38 digits.
      constexpr __int128 kLimit = static_cast<__int128>(10'000'000'000'000'000'000ULL) * 10'000'000'000'000'000'000ULL;
      if (ty.scale > 38) {
        return Unexpected(corrupt("an invalid decimal in a table key: {}", decimal_error_message(DecimalError::TooManyDigits)));
      }
      if (v >= kLimit || v <= -kLimit) {
        return Unexpected(corrupt("an invalid decimal in a table key: {}", decimal_error_message(DecimalError::Overflow)));
      }
      return Out{Value::decimal(DecimalVal{v, ty.scale}), len};
    }
    case K::Float: {
      std::uint64_t w = 0;
      for (int i = 1; i <= 8; ++i) w = (w << 8) | b[static_cast<std::size_t>(i)];
      constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
      // Reverses the encoder's mapping: a set top bit marks a number that was not negative, and
      // anything else was inverted. Zero comes back as +0.0.
      w = (w & kTop) != 0 ? (w & ~kTop) : ~w;
      return Out{Value::float64(std::bit_cast<double>(w)), len};
    }
    case K::Boolean: return Out{Value::boolean(b[1] != 0), len};
    case K::String:
    case K::Bytes: {
      std::string raw;
      raw.reserve(len);
      // Stops before the two terminator bytes and drops the FF after each zero: 01 61 00 FF 00 00
      // gives 61 00.
      for (std::size_t i = 1; i + 2 < len; ++i) {
        raw.push_back(static_cast<char>(b[i]));
        if (b[i] == 0) ++i;
      }
      if (ty.kind == K::Bytes) return Out{Value::bytes(key_view(raw)), len};
      if (!utf8_valid(raw)) return Unexpected(truncated());
      return Out{Value::string(raw), len};
    }
    case K::Time: {
      const auto [utc, a] = QDB_TRY(decode_key_int(b));
      const auto [offset, c] = QDB_TRY(decode_key_int(b.subspan(a)));
      if (offset < -kMaxOffsetSeconds || offset > kMaxOffsetSeconds) return Unexpected(truncated());
      // Adding the offset back restores the local time of day: int 0 with offset 3600 gives 01:00.
      // A sum outside one day matches no time and is refused.
      const __int128 nanos = utc + offset * kNanosPerSecond;
      if (nanos < 0 || nanos >= kNanosPerDay) return Unexpected(out_of_range());
      return Out{Value::time(TimeVal{static_cast<std::int64_t>(nanos), static_cast<std::int32_t>(offset)}), len};
    }
    case K::LocalDateTime: {
      const auto [secs, a] = QDB_TRY(decode_key_int(b));
      const auto [nanos, c] = QDB_TRY(decode_key_int(b.subspan(a)));
      if (nanos < 0 || nanos >= kNanosPerSecond) return Unexpected(truncated());
      return Out{Value::local_datetime(LocalDateTimeVal{QDB_TRY(int64_of(secs)), static_cast<std::uint32_t>(nanos)}),
                 len};
    }
  }
  return Unexpected(truncated());
}

// Each measured length fits in what is left, so at never exceeds the key's size. A key that ends
// early leaves an empty view, which is reported as truncated.
Result<std::size_t> key_prefix_length(std::span<const ColumnType> types, KeyView key) {
  std::size_t at = 0;
  for (const ColumnType& ty : types) at += QDB_TRY(key_component_length(key.subspan(at), ty));
  return at;
}

// Walks the key columns in key order. Bytes after the last one are allowed and left to the caller.
Result<std::size_t> primary_key_length(const TableSchema& schema, KeyView bytes) {
  std::size_t at = 0;
  for (std::uint16_t p : schema.key) {
    if (p >= schema.columns.size()) return Unexpected(corrupt("table schema names a missing column"));
    const ColumnType& ty = schema.columns[p].ty;
    // An integer, the usual key, measured in place: scans measure every row's key.
    if (ty.kind == K::Integer && at < bytes.size() && bytes[at] != 0x00) {
      // The same header arithmetic as key_int_length. A change to the integer form has to be made
      // here too.
      const unsigned h = bytes[at];
      const unsigned n = h >= 20 ? h - 20 : 20 - h;
      if (n > 16 || bytes.size() - at - 1 < n) return Unexpected(truncated());
      at += std::size_t{n} + 1;
      continue;
    }
    at += QDB_TRY(key_component_length(bytes.subspan(at), ty));
  }
  return at;
}

std::string reserved_prefix(std::uint64_t reserved_id) {
  std::string out;
  encode_key_int(out, reserved_id);
  return out;
}

// The byte after the table id groups a table's entries: 00 for its record, 01 for rows, 02 for
// indexes, so they sort in that order. For table 7 the record key is 15 07 00 and the row prefix
// 15 07 01.
std::string table_record_key(std::uint64_t table) {
  std::string out;
  encode_key_int(out, table);
  out.push_back('\0');
  return out;
}

std::string row_key_prefix(std::uint64_t table) {
  std::string out;
  encode_key_int(out, table);
  out.push_back('\x01');
  return out;
}

// The index number takes two bytes, high byte first, so index numbers sort numerically: index 3 of
// table 7 has the prefix 15 07 02 00 03.
std::string index_key_prefix(std::uint64_t table, std::uint16_t index) {
  std::string out;
  encode_key_int(out, table);
  out.push_back('\x02');
  out.push_back(static_cast<char>(index >> 8));
  out.push_back(static_cast<char>(index & 0xFF));
  return out;
}

// The reserved id comes first, so all drop marks lie together, ordered by table id.
std::string drop_mark_key(std::uint64_t table) {
  std::string out = reserved_prefix(kDropMarkId);
  encode_key_int(out, table);
  return out;
}

// The returned length tells the caller where the rest of the key begins.
Result<std::pair<std::uint64_t, std::size_t>> decode_table_id(KeyView bytes) {
  const auto [v, n] = QDB_TRY(decode_key_int(bytes));
  if (v < 0 || v > static_cast<__int128>(~std::uint64_t{0})) return Unexpected(corrupt("a negative table id"));
  return std::pair<std::uint64_t, std::size_t>{static_cast<std::uint64_t>(v), n};
}

}  // namespace qdb
