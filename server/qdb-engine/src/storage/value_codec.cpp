#include "storage/value_codec.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "spatial/spatial_make.h"
#include "value/table_schema.h"
#include "storage/table_schema_codec.h"
#include "text/unicode.h"
#include "util/bytes.h"
#include "util/cpu.h"
#include "value/tz/tz.h"

namespace qdb {

namespace {

// Stored tags. Never renumber one: stored bytes outlive releases.
enum Tag : std::uint8_t {
  kNull = 0,
  kBool = 1,
  kInt = 2,
  kFloat = 3,
  kString = 4,
  kBytes = 5,
  kList = 6,
  kMap = 7,
  kPoint = 8,
  kDateTime = 9,  // without a zone
  kDate = 10,
  kLocalTime = 11,
  kTime = 12,
  kLocalDateTime = 13,
  kDuration = 14,
  kZonedDateTime = 15,  // with the zone's name
  kSpatial = 16,
  kDecimal = 17,
  kTable = 18,
};
constexpr std::uint8_t kLastTag = kTable;

constexpr std::uint8_t kSpatialFormat = 1;
constexpr std::size_t kDefineDepthCost = 8;
constexpr std::uint32_t kMaxStoredWkb = 16777216;

constexpr __int128 pow10_38() {
  __int128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v;
}
constexpr __int128 kDecimalBound = pow10_38();

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

Unexpected unknown_tag(std::uint8_t tag) {
  return Unexpected(corrupt("unknown value tag {}: written by a newer Quarvel DB release, or damaged", tag));
}

Unexpected too_deep() {
  return Unexpected(corrupt("value nesting is deeper than {} levels", kMaxValueDepth));
}

std::size_t reservable(std::uint64_t n, std::uint64_t bound) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, bound));
}

void write_i32(ByteBuf& out, std::int32_t v) { write_i64(out, v); }

// A signed 32-bit field: the low 32 bits of the stored number, no range test.
Result<std::int32_t> read_i32(Reader& in) {
  const std::int64_t v = QDB_TRY(in.read_i64());
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

void encode_decimal(ByteBuf& out, const DecimalVal& d) {
  write_u8(out, d.scale);
  if (d.coef >= INT64_MIN && d.coef <= INT64_MAX) {
    write_u8(out, 0);
    write_i64(out, static_cast<std::int64_t>(d.coef));
    return;
  }
  write_u8(out, 1);
  const auto u = static_cast<unsigned __int128>(d.coef);
  for (int i = 0; i < 16; ++i) write_u8(out, static_cast<std::uint8_t>(u >> (8 * i)));
}

void encode_table(ByteBuf& out, const TableVal& t) {
  if (const auto* s = std::get_if<TableVal::Stored>(&t.form)) {
    write_u8(out, 0);
    write_varint(out, s->id);
    write_u32(out, s->schema);
  } else if (const auto* d = std::get_if<TableVal::Define>(&t.form)) {
    write_u8(out, 1);
    write_bytes(out, encode_table_schema(*d->schema));
  } else {
    write_u8(out, 2);
    write_string(out, std::get<TableVal::OfType>(t.form).name);
  }
}

Result<std::string_view> read_text_view(Reader& in) {
  const auto s = QDB_TRY(in.read_bytes_view());
  std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  if (!utf8_valid(text)) return fail("invalid utf-8");
  return text;
}

Result<DateTimeVal> read_datetime_fields(Reader& in) {
  DateTimeVal d;
  d.epoch_seconds = QDB_TRY(in.read_i64());
  d.nanos = QDB_TRY(in.read_u32());
  d.offset_seconds = QDB_TRY(read_i32(in));
  return d;
}

Result<Value> decode_spatial(Reader& in) {
  if (QDB_TRY(in.read_u8()) != kSpatialFormat) return fail("unsupported spatial format version");
  const std::uint8_t domain = QDB_TRY(in.read_u8());
  if (domain > 1) return fail("unsupported spatial domain/model");
  const std::int64_t srid = QDB_TRY(in.read_i64());
  if (srid < INT32_MIN || srid > INT32_MAX) return fail("spatial SRID overflow");
  const std::uint64_t n = QDB_TRY(in.read_varint());
  if (n > kMaxStoredWkb) return fail("spatial WKB byte limit exceeded");
  const auto wkb = QDB_TRY(in.read_slice(n));
  auto value = spatial_value_from_wkb(wkb, static_cast<SpatialDomain>(domain), static_cast<std::int32_t>(srid));
  if (!value) return fail(value.error().to_string());
  return Value::spatial(std::move(*value));
}

Result<Value> decode_decimal(Reader& in) {
  const std::uint8_t scale = QDB_TRY(in.read_u8());
  const std::uint8_t form = QDB_TRY(in.read_u8());
  __int128 coef;
  if (form == 0) {
    coef = QDB_TRY(in.read_i64());
  } else if (form == 1) {
    const auto b = QDB_TRY(in.read_slice(16));
    unsigned __int128 u = 0;
    for (int i = 15; i >= 0; --i) u = (u << 8) | b[static_cast<std::size_t>(i)];
    coef = static_cast<__int128>(u);
  } else {
    return Unexpected(corrupt("unknown decimal form {}", form));
  }
  if (scale > 38) {
    return Unexpected(corrupt("invalid stored decimal: {}", decimal_error_message(DecimalError::TooManyDigits)));
  }
  // Compared on both sides: the magnitude of the smallest 128-bit number has
  // no 128-bit form.
  if (coef >= kDecimalBound || coef <= -kDecimalBound) {
    return Unexpected(corrupt("invalid stored decimal: {}", decimal_error_message(DecimalError::Overflow)));
  }
  return Value::decimal(DecimalVal{coef, scale});
}

[[gnu::noinline]] Result<Value> decode_table(Reader& in, std::size_t depth) {
  const std::uint8_t form = QDB_TRY(in.read_u8());
  switch (form) {
    case 0: {
      TableVal::Stored s;
      s.id = QDB_TRY(in.read_varint());
      s.schema = QDB_TRY(in.read_u32());
      return Value::table(TableVal{s});
    }
    case 1: {
      const auto bytes = QDB_TRY(in.read_bytes_view());
      // A default inside the schema lies below the table value. A schema's
      // decoder takes the stack of several list levels, so it counts for as
      // many: tables defined in defaults of tables nest far less deep.
      if (depth + kDefineDepthCost > kMaxValueDepth) return too_deep();
      auto schema = QDB_TRY(detail::decode_table_schema_at(bytes, depth + kDefineDepthCost));
      return Value::table(TableVal{TableVal::Define{std::make_shared<const TableSchema>(std::move(schema))}});
    }
    case 2: {
      const auto name = QDB_TRY(read_text_view(in));
      return Value::table(TableVal{TableVal::OfType{std::string(name)}});
    }
    default: return Unexpected(corrupt("unknown table value form {}", form));
  }
}

Result<void> skip_at(Reader& in, std::size_t depth);

// Writes the encodings of the Int values from `cursor` on, until `stop` or a
// value of another kind, at q, which has room for 11 bytes a value; returns
// the end of what was written and leaves `cursor` after the last value
// written. Whatever their lengths, integers below 2^55 in magnitude take one
// straight path, so a mix of lengths costs no branch. The loop steps a local
// copy of the cursor: the byte stores may alias the reference, which would
// be stored and reloaded at every value.
std::uint8_t* write_int_run(std::uint8_t* q, const Value*& cursor, const Value* stop) {
  const Value* it = cursor;
  for (; it != stop && it->is(Value::Kind::Int); ++it) {
    const std::uint64_t u = zigzag(it->as_int());
    *q = kInt;
    if (u < (std::uint64_t{1} << 56)) [[likely]] {
      q += 1 + put_short_varint(q + 1, u);
    } else {
      q += 1 + put_varint(q + 1, u);
    }
  }
  cursor = it;
  return q;
}

#if defined(__x86_64__)
// write_int_run where PDEP is fast: one deposit spreads the seven-bit groups,
// in place of the three shift-and-add steps of put_short_varint.
[[gnu::target("bmi,bmi2,lzcnt")]] std::uint8_t* write_int_run_pdep(std::uint8_t* q, const Value*& cursor,
                                                                  const Value* stop) {
  const Value* it = cursor;
  for (; it != stop && it->is(Value::Kind::Int); ++it) {
    const std::uint64_t u = zigzag(it->as_int());
    *q = kInt;
    if (u < (std::uint64_t{1} << 56)) [[likely]] {
      const unsigned top = static_cast<unsigned>(__builtin_clzll(u | 1)) ^ 63u;
      const std::uint64_t x = __builtin_ia32_pdep_di(u, 0x7F7F7F7F7F7F7F7FULL) | kShortVarintContinuation[top];
      store_u64(q + 1, x);
      q += 1 + kShortVarintLength[top];
    } else {
      q += 1 + put_varint(q + 1, u);
    }
  }
  cursor = it;
  return q;
}
#else
std::uint8_t* write_int_run_pdep(std::uint8_t* q, const Value*& it, const Value* stop) {
  return write_int_run(q, it, stop);
}
#endif

// The n elements of a list. Scalars are stepped over here, without a call,
// while the input surely holds them; the position stays in a register.
[[gnu::noinline]] Result<void> skip_items(Reader& in, std::uint64_t n, std::size_t depth) {
  const std::uint8_t* const data = in.data();
  const std::uint64_t length = in.length();
  std::uint64_t pos = in.position();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (length - pos >= 11) {
      const std::uint8_t t = data[pos];
      if (t == kInt || t == kDate || t == kLocalTime) {
        // Byte by byte: the branches are predicted and run ahead, where
        // computing the length from a loaded word would chain each element's
        // position on the load before it.
        std::uint64_t q = pos + 1;
        while ((data[q] & 0x80) != 0 && q < pos + 10) ++q;
        if ((data[q] & 0x80) == 0) {
          pos = q + 1;
          continue;
        }
      } else if (t == kFloat) {
        pos += 9;
        continue;
      } else if (t == kNull) {
        pos += 1;
        continue;
      } else if (t == kBool) {
        pos += 2;
        continue;
      }
    }
    in.advance(pos - in.position());
    QDB_TRY(skip_at(in, depth));
    pos = in.position();
  }
  in.advance(pos - in.position());
  return {};
}

[[gnu::noinline]] Result<void> skip_scalar(Reader& in, std::uint8_t tag) {
  switch (tag) {
    case kNull: return {};
    case kBool: return in.skip(1);
    case kInt:
    case kDate:
    case kLocalTime: return in.skip_varint();
    case kFloat: return in.skip(8);
    case kString:
    case kBytes: {
      const std::uint64_t n = QDB_TRY(in.read_varint());
      return in.skip(n);
    }
    case kPoint: {
      QDB_TRY(in.skip_varint());
      const std::uint64_t n = QDB_TRY(in.read_varint());
      if (n >= (std::uint64_t{1} << 61)) return fail("length overflow");
      return in.skip(8 * n);
    }
    case kTime:
    case kLocalDateTime:
      QDB_TRY(in.skip_varint());
      return in.skip_varint();
    case kDateTime:
    case kZonedDateTime:
      QDB_TRY(in.skip_varint());
      QDB_TRY(in.skip_varint());
      QDB_TRY(in.skip_varint());
      if (tag == kZonedDateTime) {
        const std::uint64_t n = QDB_TRY(in.read_varint());
        return in.skip(n);
      }
      return {};
    case kDuration:
      for (int i = 0; i < 4; ++i) QDB_TRY(in.skip_varint());
      return {};
    case kSpatial: {
      QDB_TRY(in.skip(2));
      QDB_TRY(in.skip_varint());
      const std::uint64_t n = QDB_TRY(in.read_varint());
      return in.skip(n);
    }
    case kDecimal: {
      QDB_TRY(in.skip(1));
      const std::uint8_t form = QDB_TRY(in.read_u8());
      if (form == 0) return in.skip_varint();
      if (form == 1) return in.skip(16);
      return Unexpected(corrupt("unknown decimal form {}", form));
    }
    case kTable: {
      const std::uint8_t form = QDB_TRY(in.read_u8());
      if (form == 0) {
        QDB_TRY(in.skip_varint());
        return in.skip_varint();
      }
      if (form == 1 || form == 2) {
        const std::uint64_t n = QDB_TRY(in.read_varint());
        return in.skip(n);
      }
      return Unexpected(corrupt("unknown table value form {}", form));
    }
    default: return unknown_tag(tag);
  }
}


[[gnu::noinline]] Result<void> skip_map(Reader& in, std::size_t depth) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  if (n != 0 && depth >= kMaxValueDepth) return too_deep();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t k = QDB_TRY(in.read_varint());
    QDB_TRY(in.skip(k));
    QDB_TRY(skip_at(in, depth + 1));
  }
  return {};
}

Result<void> skip_at(Reader& in, std::size_t depth) {
  const std::uint8_t tag = QDB_TRY(in.read_u8());
  switch (tag) {
    case kList: {
      const std::uint64_t n = QDB_TRY(in.read_varint());
      if (n != 0 && depth >= kMaxValueDepth) return too_deep();
      return skip_items(in, n, depth + 1);
    }
    case kMap: return skip_map(in, depth);
    default: return skip_scalar(in, tag);
  }
}

}  // namespace

void detail::encode_value_general(ByteBuf& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: write_u8(out, kNull); return;
    case K::Bool:
      write_u8(out, kBool);
      write_u8(out, v.as_bool() ? 1 : 0);
      return;
    case K::Int:
      write_u8(out, kInt);
      write_i64(out, v.as_int());
      return;
    case K::Float:
      write_u8(out, kFloat);
      write_f64(out, v.as_float());
      return;
    case K::String:
      write_u8(out, kString);
      write_string(out, v.as_string());
      return;
    case K::Bytes:
      write_u8(out, kBytes);
      write_bytes(out, v.as_bytes());
      return;
    case K::List: {
      write_u8(out, kList);
      const bool fast_pdep = cpu_has_fast_pdep();
      const auto items = v.as_list();
      write_varint(out, items.size());
      const Value* it = items.data();
      const Value* const end = it + items.size();
      while (it != end) {
        if (!it->is(K::Int)) {
          encode_value(out, *it++);
          continue;
        }
        // A run of integers is written through a local cursor: stores through
        // the buffer's own pointer would make each element wait for the last.
        const auto chunk = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - it, 64));
        std::uint8_t* const start = out.room(11 * chunk);
        std::uint8_t* const q = fast_pdep ? write_int_run_pdep(start, it, it + chunk)
                                          : write_int_run(start, it, it + chunk);
        out.commit(static_cast<std::size_t>(q - start));
      }
      return;
    }
    case K::Map: {
      // ValueMap keeps its keys in ascending byte order, the stored order.
      write_u8(out, kMap);
      const ValueMap& m = v.as_map();
      write_varint(out, m.size());
      for (const MapEntry& e : m) {
        write_string(out, e.key);
        encode_value(out, e.value);
      }
      return;
    }
    case K::Point: {
      const GeoPoint& p = v.as_point();
      write_u8(out, kPoint);
      write_i32(out, p.srid);
      write_varint(out, p.coords.size());
      for (double c : p.coords) write_f64(out, c);
      return;
    }
    case K::Spatial: {
      const SpatialValue& s = v.as_spatial();
      write_u8(out, kSpatial);
      write_u8(out, kSpatialFormat);
      write_u8(out, static_cast<std::uint8_t>(s.domain));
      write_i32(out, s.srid);
      write_bytes(out, s.wkb.bytes());
      return;
    }
    case K::DateTime: {
      const DateTimeVal& d = v.as_datetime();
      write_u8(out, d.zone ? kZonedDateTime : kDateTime);
      write_i64(out, d.epoch_seconds);
      write_u32(out, d.nanos);
      write_i32(out, d.offset_seconds);
      // The zone's name, not its row: the table may grow or be reordered.
      if (d.zone) write_string(out, d.zone->name());
      return;
    }
    case K::Date:
      write_u8(out, kDate);
      write_i64(out, v.as_date().days);
      return;
    case K::LocalTime:
      write_u8(out, kLocalTime);
      write_i64(out, v.as_local_time().nanos_of_day);
      return;
    case K::Time: {
      const TimeVal t = v.as_time();
      write_u8(out, kTime);
      write_i64(out, t.nanos_of_day);
      write_i32(out, t.offset_seconds);
      return;
    }
    case K::LocalDateTime: {
      const LocalDateTimeVal t = v.as_local_datetime();
      write_u8(out, kLocalDateTime);
      write_i64(out, t.epoch_seconds);
      write_u32(out, t.nanos);
      return;
    }
    case K::Duration: {
      const DurationVal& d = v.as_duration();
      write_u8(out, kDuration);
      write_i64(out, d.months);
      write_i64(out, d.days);
      write_i64(out, d.seconds);
      write_i32(out, d.nanos);
      return;
    }
    case K::Decimal:
      write_u8(out, kDecimal);
      encode_decimal(out, v.as_decimal());
      return;
    case K::Table:
      write_u8(out, kTable);
      encode_table(out, v.as_table());
      return;
  }
}

Result<Value> decode_value(Reader& in) { return detail::decode_value_at(in, 0); }

namespace {

// The recursive path (a value, its list or map, their elements) keeps its
// frames small, so that kMaxValueDepth levels fit any thread's stack, even
// under the sanitizers; the other kinds are decoded out of line.
[[gnu::noinline]] Result<Value> decode_scalar(Reader& in, std::uint8_t tag) {
  switch (tag) {
    case kNull: return Value();
    case kBool: return Value::boolean(QDB_TRY(in.read_u8()) != 0);
    case kInt: return Value::integer(QDB_TRY(in.read_i64()));
    case kFloat: return Value::float64(QDB_TRY(in.read_f64()));
    case kString: return Value::string(QDB_TRY(read_text_view(in)));
    case kBytes: return Value::bytes(QDB_TRY(in.read_bytes_view()));
    case kPoint: {
      GeoPoint p;
      p.srid = QDB_TRY(read_i32(in));
      const std::uint64_t n = QDB_TRY(in.read_varint());
      p.coords.reserve(reservable(n, in.remaining() / 8 + 1));
      for (std::uint64_t i = 0; i < n; ++i) p.coords.push_back(QDB_TRY(in.read_f64()));
      return Value::point(std::move(p));
    }
    case kDateTime: return Value::datetime(QDB_TRY(read_datetime_fields(in)));
    case kZonedDateTime: {
      DateTimeVal d = QDB_TRY(read_datetime_fields(in));
      const std::string_view name = QDB_TRY(read_text_view(in));
      // A zone this build does not know keeps its stored offset, zone-less;
      // a known one is shown by its own rules at the stored instant.
      if (auto zone = TzId::from_name(name)) {
        d.zone = zone;
        d.offset_seconds = zone->offset_at(d.epoch_seconds);
      }
      return Value::datetime(d);
    }
    case kDate: return Value::date(DateVal{QDB_TRY(in.read_i64())});
    case kLocalTime: return Value::local_time(LocalTimeVal{QDB_TRY(in.read_i64())});
    case kTime: {
      TimeVal t;
      t.nanos_of_day = QDB_TRY(in.read_i64());
      t.offset_seconds = QDB_TRY(read_i32(in));
      return Value::time(t);
    }
    case kLocalDateTime: {
      LocalDateTimeVal t;
      t.epoch_seconds = QDB_TRY(in.read_i64());
      t.nanos = QDB_TRY(in.read_u32());
      return Value::local_datetime(t);
    }
    case kDuration: {
      DurationVal d;
      d.months = QDB_TRY(in.read_i64());
      d.days = QDB_TRY(in.read_i64());
      d.seconds = QDB_TRY(in.read_i64());
      d.nanos = QDB_TRY(read_i32(in));
      return Value::duration(d);
    }
    case kSpatial: return decode_spatial(in);
    case kDecimal: return decode_decimal(in);
    default: return unknown_tag(tag);
  }
}

[[gnu::noinline]] Result<Value> decode_list(Reader& in, std::size_t depth) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  if (n != 0 && depth >= kMaxValueDepth) return too_deep();
  std::vector<Value> items;
  if (n > in.remaining()) {
    // More elements than bytes: this fails somewhere; find where, one at a
    // time, reserving no more than the bytes could hold.
    items.reserve(reservable(n, in.remaining()));
    for (std::uint64_t i = 0; i < n; ++i) items.push_back(QDB_TRY(detail::decode_value_at(in, depth + 1)));
    return Value::list(std::move(items));
  }
  items.resize(static_cast<std::size_t>(n));
  for (Value& item : items) {
    // Numbers dominate long lists; they skip the general path when the input
    // surely holds them whole.
    if (in.remaining() >= 11) {
      const std::uint8_t* p = in.data() + in.position();
      if (p[0] == kInt) {
        Reader probe = in;
        probe.advance(1);
        std::uint64_t u;
        if (probe.next_varint(u)) {
          in = probe;
          item = Value::integer(static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1)));
          continue;
        }
      } else if (p[0] == kFloat) {
        std::uint64_t bits;
        std::memcpy(&bits, p + 1, 8);
        in.advance(9);
        if constexpr (std::endian::native != std::endian::little) bits = __builtin_bswap64(bits);
        item = Value::float64(std::bit_cast<double>(bits));
        continue;
      }
    }
    item = QDB_TRY(detail::decode_value_at(in, depth + 1));
  }
  return Value::list(std::move(items));
}

[[gnu::noinline]] Result<Value> decode_map(Reader& in, std::size_t depth) {
  const std::uint64_t n = QDB_TRY(in.read_varint());
  if (n != 0 && depth >= kMaxValueDepth) return too_deep();
  std::vector<MapEntry> entries;
  entries.reserve(reservable(n, in.remaining()));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key(QDB_TRY(read_text_view(in)));
    Value value = QDB_TRY(detail::decode_value_at(in, depth + 1));
    entries.push_back(MapEntry{std::move(key), std::move(value)});
  }
  // Sorted, and of a key that comes twice the later value stays.
  return Value::map(ValueMap(std::move(entries)));
}

}  // namespace

Result<Value> detail::decode_value_at(Reader& in, std::size_t depth) {
  const std::uint8_t tag = QDB_TRY(in.read_u8());
  switch (tag) {
    case kList: return decode_list(in, depth);
    case kMap: return decode_map(in, depth);
    case kTable: return decode_table(in, depth);
    default: return decode_scalar(in, tag);
  }
}

Result<void> skip_value(Reader& in) { return skip_at(in, 0); }

static_assert(kLastTag == 18);

}  // namespace qdb
