// codec_samples.h: values of every kind for the codec tests, fixed and random.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "spatial/spatial_make.h"
#include "value/table_schema.h"
#include "value/tz/tz.h"
#include "value/value.h"
#include "test_seed.h"

namespace qdb::testing {

// Builds little-endian WKB by hand: byte-order mark 1, type 1 (point) in four bytes, then x and y
// as eight-byte doubles, 21 bytes in all. No SRID is written.
inline std::vector<std::uint8_t> wkb_point(double x, double y) {
  std::vector<std::uint8_t> b{1, 1, 0, 0, 0};
  for (double d : {x, y}) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    // Shifting takes the low byte first whatever the host's byte order, matching the mark above:
    // 1.0 becomes six zero bytes, then F0 3F.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

// The parse result is dereferenced unchecked, so pass coordinates the parser accepts for the
// domain.
inline Value spatial_point(double x, double y, SpatialDomain domain = SpatialDomain::Geometry) {
  return Value::spatial(*spatial_value_from_wkb(wkb_point(x, y), domain, std::nullopt));
}

// Appends a varint to bytes a test builds by hand.
inline void append_varint(std::vector<std::uint8_t>& b, std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow: 300
  // becomes AC 02. Zero skips the loop and still gives one byte.
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

// A unit square in the domain's default CRS.
inline Value spatial_square(SpatialDomain domain) {
  // Type 3 (polygon), one ring, five points: 13 header bytes before 80 of coordinates.
  std::vector<std::uint8_t> b{1, 3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  // The first corner is repeated at the end because a WKB polygon ring must be closed.
  const double xy[] = {0, 0, 1, 0, 1, 1, 0, 1, 0, 0};
  for (double d : xy) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return Value::spatial(*spatial_value_from_wkb(b, domain, std::nullopt));
}

inline TableSchema sample_schema() {
  TableSchema s;
  s.columns.push_back(Column{"id", ColumnType::of(ColumnType::Kind::Integer), true, std::nullopt});
  s.columns.push_back(Column{"name", ColumnType::string(40), false, Value::string("anon")});
  s.columns.push_back(Column{"price", ColumnType::decimal(10, 2), false, std::nullopt});
  s.columns.push_back(Column{"tags", ColumnType::of(ColumnType::Kind::List), false, std::nullopt});
  // Key and index entries are positions in `columns`, so {1, 0} below means name, then id.
  // Reordering the columns changes what they refer to.
  s.key = {0};
  s.indexes.push_back(IndexDef{"by_name", {1, 0}, true, false});
  s.checks.push_back(Check{std::string("positive"), "price > 0"});
  // Unnamed, unlike the check above, so both states of the optional name are covered.
  s.checks.push_back(Check{std::nullopt, "length(name) > 0"});
  return s;
}

inline Value table_define(TableSchema s) {
  return Value::table(TableVal{TableVal::Define{std::make_shared<const TableSchema>(std::move(s))}});
}

// The offset is looked up at `epoch` itself, so it agrees with the zone at that instant. `zone`
// must be a name the lookup knows.
inline Value zoned(std::int64_t epoch, const char* zone) {
  const TzId z = *TzId::from_name(zone);
  return Value::datetime(DateTimeVal{epoch, 5, z.offset_at(epoch), z});
}

// n may be at most 38: 10^39 overflows a signed 128-bit integer. Zero gives 1.
inline __int128 pow10(int n) {
  __int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Random values of every kind, nesting at most `depth` levels of lists and
// maps; every one survives a round trip unchanged (zoned date-times carry the
// offset their zone gives).
class ValueGen {
 public:
  explicit ValueGen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t u64() { return rng_(); }
  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  // Small numbers mostly, every width sometimes.
  std::int64_t i64() {
    const unsigned bits = static_cast<unsigned>(below(64)) + 1;
    // A width of 3 gives 0 to 7. Width 64 is handled apart because shifting a 64-bit one by 64 is
    // undefined; it is also the only width that can give a negative number.
    const std::uint64_t v = bits == 64 ? rng_() : rng_() & ((std::uint64_t{1} << bits) - 1);
    return static_cast<std::int64_t>(v);
  }
  std::string text() {
    // Each piece is empty or a whole UTF-8 character of one to four bytes, so any joining of them
    // stays valid UTF-8.
    static const char* kPieces[] = {"a", "b", "z", "0", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "key", ""};
    std::string s;
    const auto n = below(6);
    for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }

  Value value(int depth) {
    // At depth 0 the draw stops at case 15, leaving out lists and maps, which ends the recursion.
    const int kinds = depth > 0 ? 18 : 16;
    switch (below(static_cast<std::uint64_t>(kinds))) {
      case 0: return Value();
      case 1: return Value::boolean(below(2) == 1);
      case 2: return Value::integer(i64());
      // Any bit pattern can come up, NaNs included, so a round trip can't be checked with == on
      // the doubles.
      case 3: return Value::float64(std::bit_cast<double>(rng_()));
      case 4: return Value::string(text());
      case 5: {
        std::vector<std::uint8_t> b(below(20));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return Value::bytes(b);
      }
      case 6: {
        GeoPoint p;
        p.srid = static_cast<std::int32_t>(rng_());
        p.coords.resize(below(4));
        for (auto& c : p.coords) c = std::bit_cast<double>(rng_());
        return Value::point(std::move(p));
      }
      case 7: {
        const auto domain = below(2) == 0 ? SpatialDomain::Geometry : SpatialDomain::Geography;
        if (below(3) == 0) return spatial_square(domain);
        // Whole degrees, -180 to 180 and -90 to 90 with both ends included, so the point is in
        // range for Geography too.
        return spatial_point(static_cast<double>(below(361)) - 180, static_cast<double>(below(181)) - 90, domain);
      }
      case 8: {
        // Runs from -1000000000 to 2999999999, covering negative epochs and ones beyond 32-bit
        // signed range.
        const std::int64_t epoch = static_cast<std::int64_t>(below(4000000000)) - 1000000000;
        if (below(2) == 0) {
          return Value::datetime(DateTimeVal{epoch, static_cast<std::uint32_t>(below(1000000000)),
                                             static_cast<std::int32_t>(below(100000)) - 50000, std::nullopt});
        }
        const TzId z = *TzId::from_index(static_cast<std::uint16_t>(below(tz_zone_count())));
        // With a zone the offset can't be random as it is above: it has to be the one the zone
        // gives at `epoch`.
        return Value::datetime(DateTimeVal{epoch, 0, z.offset_at(epoch), z});
      }
      case 9: return Value::date(DateVal{i64()});
      case 10: return Value::local_time(LocalTimeVal{i64()});
      case 11: return Value::time(TimeVal{i64(), static_cast<std::int32_t>(rng_())});
      case 12: return Value::local_datetime(LocalDateTimeVal{i64(), static_cast<std::uint32_t>(rng_())});
      case 13: return Value::duration(DurationVal{i64(), i64(), i64(), static_cast<std::int32_t>(rng_())});
      case 14: {
        const __int128 bound = pow10(38);
        const unsigned __int128 wide = static_cast<unsigned __int128>(rng_()) << 64 | rng_();
        // The remainder is taken unsigned, giving 0 to 10^38 - 1, at most 38 digits; the sign is
        // drawn separately.
        __int128 c = static_cast<__int128>(wide % static_cast<unsigned __int128>(bound));
        if (below(2) == 0) c = -c;
        // Half the time a 64-bit number replaces the wide one, which would otherwise nearly always
        // have close to 38 digits.
        if (below(2) == 0) c = static_cast<__int128>(i64());
        if (c >= bound || c <= -bound) c = 0;
        return Value::decimal(DecimalVal{c, static_cast<std::uint8_t>(below(39))});
      }
      case 15:
        switch (below(3)) {
          case 0: return Value::table(TableVal{TableVal::Stored{rng_(), static_cast<std::uint32_t>(rng_())}});
          case 1: return Value::table(TableVal{TableVal::OfType{text()}});
          default: return table_define(sample_schema());
        }
      case 16: {
        std::vector<Value> items(below(5));
        for (auto& e : items) e = value(depth - 1);
        return Value::list(std::move(items));
      }
      default: {
        ValueMap m;
        const auto n = below(5);
        // Keys may be empty or repeat within one map, as text() draws from few pieces.
        for (std::uint64_t i = 0; i < n; ++i) m.set(text(), value(depth - 1));
        return Value::map(std::move(m));
      }
    }
  }

 private:
  // Every draw advances this one engine, so adding or removing a draw changes all the values that
  // follow for a given seed.
  std::mt19937_64 rng_;
};

}  // namespace qdb::testing
