// value.h: Value, the engine's one property value: every stored property,
// parameter, expression result and returned column.
//
// A Value is 16 bytes. Texts, byte strings, lists, maps, shapes and tables are
// immutable payloads shared by an atomic reference count: copying a value
// never copies them. Points, date-times, durations and decimals are small
// records owned by one value and duplicated on copy; the rest is inline.
// Values may be passed between threads freely.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/spatial_value.h"
#include "table/table_value.h"
#include "value/decimal/decimal.h"
#include "value/shared.h"
#include "value/temporal.h"

namespace qdb {

// Nesting depth of lists and maps that any reader of outside input accepts, so
// that the recursive walks over a value (text form, checks, release) stay far
// from the stack's end.
constexpr std::size_t kMaxValueDepth = 1000;

struct GeoPoint {
  // 4326 (longitude, latitude), 4979 (with height), 7203 (x, y), 9157 (x, y, z)
  std::int32_t srid = 0;
  std::vector<double> coords;
};

// The name of a point's coordinate reference system: "wgs-84", "wgs-84-3d",
// "cartesian", "cartesian-3d", or "unknown" for any other SRID.
const char* crs_name(std::int32_t srid);

class Value;
class ValueMap;
struct ListPayload;
struct MapPayload;
struct SpatialPayload;
struct TablePayload;
class ValueHasher;

class Value {
 public:
  // The in-memory variant order; stored encodings number variants their own way.
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Float,
    String,
    Bytes,
    List,
    Map,
    Point,
    Spatial,
    DateTime,
    Date,
    LocalTime,
    Time,
    LocalDateTime,
    Duration,
    Decimal,
    Table,
  };

  Value() noexcept : kind_(Kind::Null), aux_(0) { u_.i = 0; }
  Value(const Value& o) : kind_(o.kind_), aux_(o.aux_), u_(o.u_) {
    if (mask_has(kSharedKinds, kind_)) {
      u_.shared->retain();
    } else if (owns_record()) {
      copy_owned();
    }
  }
  Value(Value&& o) noexcept : kind_(o.kind_), aux_(o.aux_), u_(o.u_) {
    o.kind_ = Kind::Null;
    o.u_.i = 0;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      swap(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~Value() {
    if (mask_has(kSharedKinds, kind_)) {
      if (u_.shared->release()) destroy_shared();
    } else if (owns_record()) {
      destroy_owned();
    }
  }
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(aux_, o.aux_);
    std::swap(u_, o.u_);
  }
  // Found by std::swap and the algorithms: exchanging the words is cheaper
  // than the three moves of the generic form, which sorts do all the time.
  friend void swap(Value& a, Value& b) noexcept { a.swap(b); }

  static Value null() { return {}; }
  // Inline: decoders build these by the thousand.
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.u_.b = b;
    return v;
  }
  static Value integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.u_.i = i;
    return v;
  }
  static Value float64(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.u_.f = f;
    return v;
  }
  // The text must be valid UTF-8; readers of outside input check it first.
  static Value string(std::string_view utf8);
  static Value string(SharedBytes utf8);
  static Value bytes(std::span<const std::uint8_t> b);
  static Value bytes(SharedBytes b);
  static Value list(std::vector<Value> items);
  static Value map(ValueMap entries);
  static Value point(GeoPoint p);
  static Value spatial(SpatialValue s);
  static Value datetime(const DateTimeVal& d);
  static Value date(DateVal d);
  static Value local_time(LocalTimeVal t);
  static Value time(TimeVal t);
  static Value local_datetime(LocalDateTimeVal t);
  static Value duration(const DurationVal& d);
  static Value decimal(const DecimalVal& d);
  static Value table(TableVal t);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is(Kind k) const { return kind_ == k; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return check(Kind::Bool), u_.b; }
  std::int64_t as_int() const { return check(Kind::Int), u_.i; }
  double as_float() const { return check(Kind::Float), u_.f; }
  // The payload read as a float whatever the kind: for loops that test the
  // kinds on the side and discard the result unless all were floats.
  double float_bits_unchecked() const { return u_.f; }
  // An Int (rounded to the nearest double) or a Float, with no branch on
  // which: both readings are made and one is selected. For the sort order's
  // fast path; requires one of the two kinds.
  double int_or_float_as_double() const {
    assert(kind_ == Kind::Int || kind_ == Kind::Float);
    // Selected by a mask: written as a choice, the compiler branches on the
    // kind, a coin toss in a mixed list.
    const auto from_int = std::bit_cast<std::uint64_t>(static_cast<double>(u_.i));
    const auto from_float = std::bit_cast<std::uint64_t>(u_.f);
    const std::uint64_t keep_int = 0 - static_cast<std::uint64_t>(kind_ == Kind::Int);
    return std::bit_cast<double>((from_int & keep_int) | (from_float & ~keep_int));
  }
  std::string_view as_string() const { return check(Kind::String), bytes_view(); }
  std::span<const std::uint8_t> as_bytes() const {
    check(Kind::Bytes);
    const auto sv = bytes_view();
    return {reinterpret_cast<const std::uint8_t*>(sv.data()), sv.size()};
  }
  // The shared payload of a String or Bytes value, without copying it.
  SharedBytes shared_bytes() const;
  inline std::span<const Value> as_list() const;
  // The room of a list's array, at least its size: what memory counts need.
  inline std::size_t list_capacity() const;
  inline const ValueMap& as_map() const;
  const GeoPoint& as_point() const { return check(Kind::Point), *u_.point; }
  inline const SpatialValue& as_spatial() const;
  const DateTimeVal& as_datetime() const { return check(Kind::DateTime), *u_.datetime; }
  DateVal as_date() const { return check(Kind::Date), DateVal{u_.i}; }
  LocalTimeVal as_local_time() const { return check(Kind::LocalTime), LocalTimeVal{u_.i}; }
  TimeVal as_time() const {
    return check(Kind::Time), TimeVal{u_.i, static_cast<std::int32_t>(aux_)};
  }
  LocalDateTimeVal as_local_datetime() const {
    return check(Kind::LocalDateTime), LocalDateTimeVal{u_.i, aux_};
  }
  const DurationVal& as_duration() const { return check(Kind::Duration), *u_.duration; }
  // By value: a decimal whose coefficient fits 64 bits is kept in the value
  // itself, a larger one in a record of its own.
  DecimalVal as_decimal() const {
    check(Kind::Decimal);
    if (aux_ & kInlineDecimal) return DecimalVal{u_.i, static_cast<std::uint8_t>(aux_ & 0xFF)};
    return *u_.decimal;
  }
  inline const TableVal& as_table() const;

  // Holders of the shared payload (0 for kinds without one); for tests.
  std::uint32_t share_count() const;

  // How deeply lists and maps nest in the value: 0 for any other kind, one
  // more than the deepest element for a list or map. Kept with the payload,
  // so it costs nothing to ask; builders of values from query results refuse
  // to pass kMaxValueDepth.
  inline std::uint32_t nesting_depth() const;

  // Structural equality: the same variant and equal payloads. An Int never
  // equals a Float; floats and coordinates compare by bit pattern (NaN
  // equals the same NaN, 0.0 differs from -0.0); decimals compare by value.
  // Grouping keys, DISTINCT sets and inline property tests of patterns use
  // it; the query language's `=` is a different relation.
  static bool identical(const Value& a, const Value& b);

  // The text form users see in messages, column names and exports.
  std::string to_text() const;
  void to_text(std::string& out) const;
  // The same, stopping with false once the text passes cap bytes (what was
  // written by then stays in out): a list holding one long text many times
  // writes it out each time.
  bool to_text_within(std::string& out, std::size_t cap) const;
  // The plain text that text functions and conversions to text give a value
  // (toString, joining, formatting, text keys, digests, SQL's CAST AS TEXT):
  // the text form with every String bare, at the top and inside lists and
  // maps alike, so [1, 'a', null] is [1, a, null]. Stops as to_text_within.
  bool plain_text_within(std::string& out, std::size_t cap) const;
  // Variant name and payload, for developers.
  std::string debug_string() const;

  // The storage test: no NaN at any depth, no table inside a list or map.
  bool is_nan_free() const;

  // Whether the value is a Decimal, or a Spatial value, or a list or map that
  // holds one at any depth (down to kMaxValueDepth): stored records holding
  // them need the newer record formats.
  bool contains_decimal() const;
  bool contains_spatial() const;

  // The values an index seek must probe so that a lookup finds numerically
  // equal keys stored as another numeric kind; none when the value cannot key
  // a seek.
  std::optional<std::vector<Value>> numeric_key() const;

  // Feeds the hasher the variant index and the contents; agrees with ==.
  void hash(ValueHasher& h) const;

 private:
#define QDB_KIND_BIT(k) (1u << static_cast<unsigned>(Kind::k))
  static constexpr std::uint32_t kSharedKinds = QDB_KIND_BIT(String) | QDB_KIND_BIT(Bytes) |
                                                QDB_KIND_BIT(List) | QDB_KIND_BIT(Map) |
                                                QDB_KIND_BIT(Spatial) | QDB_KIND_BIT(Table);
  static constexpr std::uint32_t kOwnedKinds =
      QDB_KIND_BIT(Point) | QDB_KIND_BIT(DateTime) | QDB_KIND_BIT(Duration) | QDB_KIND_BIT(Decimal);
#undef QDB_KIND_BIT
  static bool mask_has(std::uint32_t mask, Kind k) { return (mask & (1u << static_cast<unsigned>(k))) != 0; }
  // In aux_ of a Decimal: the coefficient is in u_.i and the scale in the
  // low byte of aux_.
  static constexpr std::uint32_t kInlineDecimal = 0x100;
  bool owns_record() const {
    return mask_has(kOwnedKinds, kind_) && !(kind_ == Kind::Decimal && (aux_ & kInlineDecimal));
  }

  void check([[maybe_unused]] Kind k) const { assert(kind_ == k); }
  std::string_view bytes_view() const {
    const auto* p = static_cast<const BytesPayload*>(u_.shared);
    return {p->data(), p->size};
  }
  void copy_owned();
  // Frees the payload once the last reference is gone.
  void destroy_shared() noexcept;
  void destroy_owned() noexcept;

  Kind kind_;
  // Second inline word: the offset of a Time, the nanoseconds of a LocalDateTime.
  std::uint32_t aux_;
  union {
    bool b;
    std::int64_t i;
    double f;
    const RefCounted* shared;
    GeoPoint* point;
    DateTimeVal* datetime;
    DurationVal* duration;
    DecimalVal* decimal;
  } u_;
};

static_assert(sizeof(Value) == 16);

struct MapEntry {
  std::string key;
  Value value;
};

// A map's entries: unique keys in ascending byte-wise order.
class ValueMap {
 public:
  ValueMap() = default;
  // Sorts the entries; of entries with equal keys the last one stays.
  explicit ValueMap(std::vector<MapEntry> entries);
  // Entries whose keys the caller knows to be unique and ascending already
  // (a layout sorted once for many maps): taken as they are.
  static ValueMap from_sorted_unique(std::vector<MapEntry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Value* find(std::string_view key) const;
  // Inserts or replaces.
  void set(std::string key, Value value);

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<MapEntry>& entries() const { return entries_; }

 private:
  std::vector<MapEntry> entries_;
};

struct ListPayload : RefCounted {
  std::vector<Value> items;
  std::uint32_t depth = 1;
};
struct MapPayload : RefCounted {
  ValueMap map;
  std::uint32_t depth = 1;
};
struct SpatialPayload : RefCounted {
  SpatialValue value;
};
struct TablePayload : RefCounted {
  TableVal value;
};

inline std::span<const Value> Value::as_list() const {
  check(Kind::List);
  return static_cast<const ListPayload*>(u_.shared)->items;
}
inline std::size_t Value::list_capacity() const {
  check(Kind::List);
  return static_cast<const ListPayload*>(u_.shared)->items.capacity();
}
inline std::uint32_t Value::nesting_depth() const {
  if (kind_ == Kind::List) return static_cast<const ListPayload*>(u_.shared)->depth;
  if (kind_ == Kind::Map) return static_cast<const MapPayload*>(u_.shared)->depth;
  return 0;
}
inline const ValueMap& Value::as_map() const {
  check(Kind::Map);
  return static_cast<const MapPayload*>(u_.shared)->map;
}
inline const SpatialValue& Value::as_spatial() const {
  check(Kind::Spatial);
  return static_cast<const SpatialPayload*>(u_.shared)->value;
}
inline const TableVal& Value::as_table() const {
  check(Kind::Table);
  return static_cast<const TablePayload*>(u_.shared)->value;
}

// Value::identical under its older name, for the callers that still use it.
inline bool values_equal(const Value& a, const Value& b) { return Value::identical(a, b); }
inline bool operator==(const Value& a, const Value& b) { return Value::identical(a, b); }

// A keyed 64-bit hash that agrees with values_equal.
class ValueHasher {
 public:
  explicit ValueHasher(std::uint64_t seed = 0) : state_(seed) {}
  void write(const void* data, std::size_t n);
  template <class T>
  void write_pod(const T& v) {
    write(&v, sizeof v);
  }
  std::uint64_t finish() const { return state_; }

 private:
  std::uint64_t state_;
};

std::uint64_t hash_value(const Value& v, std::uint64_t seed = 0);

// Functors for hash containers keyed by values.
struct ValueHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const Value& v) const { return hash_value(v, seed); }
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const { return Value::identical(a, b); }
};

// Estimate of the heap bytes a value holds, for memory accounting.
std::uint64_t value_heap_size(const Value& v);

// Distance between two points: great-circle metres when both are geographic
// (4326, 4979), Euclidean when neither is; none when only one is.
std::optional<double> point_distance(const GeoPoint& a, const GeoPoint& b);

// "Null", "Bool", ...: the variant's name in developer renderings.
const char* kind_name(Value::Kind k);
// "NULL", "BOOLEAN", "INTEGER", ...: the kind as messages name it; a spatial
// value is "GEOMETRY" or "GEOGRAPHY" by its domain.
const char* value_kind_name(const Value& v);

}  // namespace qdb
