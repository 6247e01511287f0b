/*
 * Builds, copies, frees, compares and hashes the engine's values, and keeps map entries sorted.
 * The factories fill a null Value with its kind and then its payload: inline words, a record it
 * owns, or a shared payload that starts life here. The inline copy constructor and destructor in
 * the header call back into copy_owned, destroy_shared and destroy_owned, which pick the concrete
 * type by kind, so kind and payload must always match. Equality and hashing walk the same
 * structure side by side: whatever identical treats as equal has to feed the hasher the same
 * bytes. Lists and maps record their nesting depth when built, from the depths their elements
 * already carry.
 */
#include "value/value.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <xxhash.h>

#include "util/late_release.h"
#include "value/value_build.h"
#include "value/table_schema.h"

namespace qdb {

Value Value::string(std::string_view utf8) { return string(SharedBytes(utf8)); }

Value Value::string(SharedBytes utf8) {
  Value v;
  v.kind_ = Kind::String;
  // Moves the handle's reference into the value: the handle is left null, so no count changes
  // here.
  v.u_.shared = std::exchange(utf8.p_, nullptr);
  return v;
}

Value Value::bytes(std::span<const std::uint8_t> b) { return bytes(SharedBytes(b)); }

Value Value::bytes(SharedBytes b) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.u_.shared = std::exchange(b.p_, nullptr);
  return v;
}

namespace {
// The depth list_of_depth hands to the Value::list it calls; 0 otherwise.
constinit thread_local std::uint32_t t_known_depth = 0;
}  // namespace

// Hands the depth to Value::list through the thread-local, which sets it just before the call and
// has it cleared on entry. The depth is trusted, not checked: it must be one more than the deepest
// element's, so 1 for a list of scalars. Passing 0 makes list compute it.
Value list_of_depth(std::vector<Value> items, std::uint32_t depth) {
  t_known_depth = depth;
  return Value::list(std::move(items));
}

Value Value::list(std::vector<Value> items) {
  // Taken before anything can throw, so no later list sees it.
  const std::uint32_t known = std::exchange(t_known_depth, 0);
  auto* p = new ListPayload;
  if (known != 0) {
    p->depth = known;
  } else {
    // One pass over the direct elements is enough, since each nested list or map knows its own
    // depth. For [1, [2]] the inner list has 1, so the outer gets max(1, 1 + 1) = 2; an empty list
    // keeps the initial 1.
    for (const Value& e : items) p->depth = std::max(p->depth, e.nesting_depth() + 1);
  }
  p->items = std::move(items);
  Value v;
  v.kind_ = Kind::List;
  v.u_.shared = p;
  return v;
}

Value Value::map(ValueMap entries) {
  auto* p = new MapPayload;
  // Reads the depths before the entries are moved into the payload on the next line; afterwards
  // there would be nothing left to walk.
  for (const MapEntry& e : entries) p->depth = std::max(p->depth, e.value.nesting_depth() + 1);
  p->map = std::move(entries);
  Value v;
  v.kind_ = Kind::Map;
  v.u_.shared = p;
  return v;
}

Value Value::point(GeoPoint p) {
  Value v;
  v.kind_ = Kind::Point;
  // The record belongs to this value alone; a copy duplicates it in copy_owned and the destructor
  // frees it in destroy_owned.
  v.u_.point = new GeoPoint(std::move(p));
  return v;
}

Value Value::spatial(SpatialValue s) {
  auto* p = new SpatialPayload;
  p->value = std::move(s);
  Value v;
  v.kind_ = Kind::Spatial;
  v.u_.shared = p;
  return v;
}

Value Value::datetime(const DateTimeVal& d) {
  Value v;
  v.kind_ = Kind::DateTime;
  v.u_.datetime = new DateTimeVal(d);
  return v;
}

Value Value::date(DateVal d) {
  Value v;
  v.kind_ = Kind::Date;
  v.u_.i = d.days;
  return v;
}

Value Value::local_time(LocalTimeVal t) {
  Value v;
  v.kind_ = Kind::LocalTime;
  v.u_.i = t.nanos_of_day;
  return v;
}

Value Value::time(TimeVal t) {
  Value v;
  v.kind_ = Kind::Time;
  v.u_.i = t.nanos_of_day;
  // Keeps the signed offset as its unsigned bit pattern, which as_time casts back: -3600 is held
  // as 4294963696 and read as -3600.
  v.aux_ = static_cast<std::uint32_t>(t.offset_seconds);
  return v;
}

Value Value::local_datetime(LocalDateTimeVal t) {
  Value v;
  v.kind_ = Kind::LocalDateTime;
  v.u_.i = t.epoch_seconds;
  v.aux_ = t.nanos;
  return v;
}

Value Value::duration(const DurationVal& d) {
  Value v;
  v.kind_ = Kind::Duration;
  v.u_.duration = new DurationVal(d);
  return v;
}

Value Value::decimal(const DecimalVal& d) {
  Value v;
  v.kind_ = Kind::Decimal;
  // A coefficient within int64 needs no allocation: 12.34, coefficient 1234 and scale 2, is stored
  // as u_.i = 1234 and aux_ = 0x102. A larger one leaves aux_ at 0, and the missing flag is what
  // tells owns_record that u_ holds a pointer to copy and free.
  if (d.coef >= std::numeric_limits<std::int64_t>::min() && d.coef <= std::numeric_limits<std::int64_t>::max()) {
    v.aux_ = kInlineDecimal | d.scale;
    v.u_.i = static_cast<std::int64_t>(d.coef);
  } else {
    v.u_.decimal = new DecimalVal(d);
  }
  return v;
}

Value Value::table(TableVal t) {
  auto* p = new TablePayload;
  p->value = std::move(t);
  Value v;
  v.kind_ = Kind::Table;
  v.u_.shared = p;
  return v;
}

SharedBytes Value::shared_bytes() const {
  assert(kind_ == Kind::String || kind_ == Kind::Bytes);
  // The added reference is for the returned handle; this value keeps its own.
  u_.shared->retain();
  return SharedBytes(static_cast<const BytesPayload*>(u_.shared));
}

// Runs in the copy constructor after the words were copied, so u_ still points at the source's
// record and is replaced by a duplicate. If the allocation throws, the new value's destructor does
// not run and the source's record stays intact. Inline decimals do not get here, as owns_record
// excludes them.
void Value::copy_owned() {
  switch (kind_) {
    case Kind::Point: u_.point = new GeoPoint(*u_.point); break;
    case Kind::DateTime: u_.datetime = new DateTimeVal(*u_.datetime); break;
    case Kind::Duration: u_.duration = new DurationVal(*u_.duration); break;
    case Kind::Decimal: u_.decimal = new DecimalVal(*u_.decimal); break;
    default: break;
  }
}

// Called by the destructor once release() has reported the last reference gone, so no other holder
// can see the payload any more. That is also what permits casting away its const below.
void Value::destroy_shared() noexcept {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes: BytesPayload::destroy(static_cast<const BytesPayload*>(u_.shared)); break;
    case Kind::List: {
      auto* list = const_cast<ListPayload*>(static_cast<const ListPayload*>(u_.shared));
      // Deleting a list destroys its elements one by one, recursively. Short lists are freed on
      // the spot; from kLateReleaseItems on, the payload goes to release_later instead.
      if (list->items.size() < kLateReleaseItems) {
        delete list;
        break;
      }
      // Holds the list while the shared_ptr allocates its control block: if that allocation
      // throws, ownership stays here and the list is still freed.
      std::unique_ptr<ListPayload> owned(list);
      // Counts the element array only, not what the elements themselves hold.
      const std::uint64_t bytes = list->items.capacity() * sizeof(Value);
      // This function is noexcept, so an escaping bad_alloc would end the program.
      try {
        release_later(std::shared_ptr<ListPayload>(std::move(owned)), bytes);
      } catch (const std::bad_alloc&) {
        // No room for the hand-over: `owned` lets go of it here.
      }
      break;
    }
    case Kind::Map: delete static_cast<const MapPayload*>(u_.shared); break;
    case Kind::Spatial: delete static_cast<const SpatialPayload*>(u_.shared); break;
    case Kind::Table: delete static_cast<const TablePayload*>(u_.shared); break;
    default: break;
  }
}

// Reached only when owns_record() holds, so a Decimal seen here has its record on the heap.
void Value::destroy_owned() noexcept {
  switch (kind_) {
    case Kind::Point: delete u_.point; break;
    case Kind::DateTime: delete u_.datetime; break;
    case Kind::Duration: delete u_.duration; break;
    case Kind::Decimal: delete u_.decimal; break;
    default: break;
  }
}

std::uint32_t Value::share_count() const {
  // For other kinds u_ holds a number or a different pointer, so it must not be read as a shared
  // payload.
  if (!mask_has(kSharedKinds, kind_)) return 0;
  return u_.shared->refs.load(std::memory_order_relaxed);
}

// ---- maps

ValueMap ValueMap::from_sorted_unique(std::vector<MapEntry> entries) {
  // Checks for strictly ascending keys, so duplicates fail too, but only in builds with assertions
  // on. find and set search by halves and would miss keys in an unordered map.
  assert(std::adjacent_find(entries.begin(), entries.end(),
                            [](const MapEntry& a, const MapEntry& b) { return a.key >= b.key; }) == entries.end());
  ValueMap m;
  m.entries_ = std::move(entries);
  return m;
}

// Sorts stably, then squeezes out duplicates in place. Stability makes the last entry given for a
// key the last of its run: [b:1, a:2, b:3] sorts to [a:2, b:1, b:3] and ends as [a:2, b:3].
ValueMap::ValueMap(std::vector<MapEntry> entries) : entries_(std::move(entries)) {
  const auto less = [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; };
  const std::size_t n = entries_.size();
  if (n <= 16) {
    // Stable insertion sort, moving each entry once into its place: small
    // maps are the usual case, and std::stable_sort would allocate a buffer
    // for them. Entries already in order cost one comparison each.
    for (std::size_t i = 1; i < n; ++i) {
      if (!less(entries_[i], entries_[i - 1])) continue;
      MapEntry e = std::move(entries_[i]);
      std::size_t j = i;
      // Shifts larger entries up into the hole left by e. The strict comparison stops at an equal
      // key, so e stays behind the earlier entry and the order of duplicates survives.
      for (; j > 0 && less(e, entries_[j - 1]); --j) entries_[j] = std::move(entries_[j - 1]);
      entries_[j] = std::move(e);
    }
  } else if (!std::is_sorted(entries_.begin(), entries_.end(), less)) {
    std::stable_sort(entries_.begin(), entries_.end(), less);
  }
  // Of equal keys keep the last, as repeated assignment would.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept > 0 && entries_[kept - 1].key == entries_[i].key) {
      // The key already kept is equal, so only the later value moves over.
      entries_[kept - 1].value = std::move(entries_[i].value);
    } else {
      // Skips moving an entry onto itself, which is the case until the first duplicate is met.
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
  }
  // Drops the tail, whose entries were moved from or superseded.
  entries_.resize(kept);
}

// Binary search over the sorted keys; null when the key is absent. The pointer leads into the
// entry array, so a later set that inserts may invalidate it.
const Value* ValueMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

// The lower bound is both where an equal key would be and where a new one belongs, so inserting
// there keeps the order. Each insertion shifts the entries behind it; to build a large map, the
// constructor taking a vector does less work.
void ValueMap::set(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key < k; });
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    entries_.insert(it, MapEntry{std::move(key), std::move(value)});
  }
}

// ---- equality and hashing

namespace {

// Compares bits rather than numbers so that it agrees with hash, which feeds the same bits: a NaN
// equals itself, while 0.0 and -0.0 differ.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool coords_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_bits);
}

bool tables_equal(const TableVal& a, const TableVal& b) {
  // With the forms known to match, the std::get calls on b below cannot throw.
  if (a.form.index() != b.form.index()) return false;
  if (const auto* s = std::get_if<TableVal::Stored>(&a.form)) return *s == std::get<TableVal::Stored>(b.form);
  if (const auto* t = std::get_if<TableVal::OfType>(&a.form)) return *t == std::get<TableVal::OfType>(b.form);
  const auto& da = std::get<TableVal::Define>(a.form).schema;
  const auto& db = std::get<TableVal::Define>(b.form).schema;
  // Two values that share one schema are settled by the pointers; only distinct schemas are
  // compared by content.
  return da == db || *da == *db;
}

// A decimal without the zeros that trail its fraction, so 1.50 and 1.5 hash alike.
DecimalVal strip_trailing_zeros(DecimalVal d) {
  // 150 at scale 2 becomes 15 at scale 1. Zero also divides evenly, so 0.00 ends at scale 0 like a
  // plain 0, and whole numbers such as 100 at scale 0 keep their zeros.
  while (d.scale > 0 && d.coef % 10 == 0) {
    d.coef /= 10;
    --d.scale;
  }
  return d;
}

}  // namespace

bool Value::identical(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::Int: return a.as_int() == b.as_int();
    case K::Float: return same_bits(a.as_float(), b.as_float());
    case K::String: return a.as_string() == b.as_string();
    case K::Bytes: return std::ranges::equal(a.as_bytes(), b.as_bytes());
    case K::List: {
      auto x = a.as_list();
      auto y = b.as_list();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), identical);
    }
    case K::Map: {
      const auto& x = a.as_map().entries();
      const auto& y = b.as_map().entries();
      // Both maps are sorted by key, so comparing entries position by position suffices, whatever
      // order they were built in.
      return x.size() == y.size() &&
             std::equal(x.begin(), x.end(), y.begin(), [](const MapEntry& p, const MapEntry& q) {
               return p.key == q.key && identical(p.value, q.value);
             });
    }
    case K::Point:
      return a.as_point().srid == b.as_point().srid && coords_equal(a.as_point().coords, b.as_point().coords);
    case K::Spatial: return a.as_spatial() == b.as_spatial();
    case K::DateTime: return a.as_datetime() == b.as_datetime();
    case K::Date: return a.as_date() == b.as_date();
    case K::LocalTime: return a.as_local_time() == b.as_local_time();
    case K::Time: return a.as_time() == b.as_time();
    case K::LocalDateTime: return a.as_local_datetime() == b.as_local_datetime();
    case K::Duration: return a.as_duration().same_as(b.as_duration());
    // Compares by numeric value, whatever the scales; hash strips trailing zeros to match.
    case K::Decimal: return DecimalVal::cmp(a.as_decimal(), b.as_decimal()) == std::strong_ordering::equal;
    case K::Table: return tables_equal(a.as_table(), b.as_table());
  }
  return false;
}

// The running state seeds the next call, so the result depends on the order of the writes and on
// how the bytes are split among them. Changing either in hash changes every hash it affects.
void ValueHasher::write(const void* data, std::size_t n) { state_ = XXH3_64bits_withSeed(data, n, state_); }

void Value::hash(ValueHasher& h) const {
  static constexpr std::uint8_t kEnd = 0xFF;  // closes a text, so "ab","c" and "a","bc" differ
  // The kind goes first because several kinds share a representation: Int 5 and Date 5 have the
  // same u_.i.
  h.write_pod(static_cast<std::uint8_t>(kind_));
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: h.write_pod(u_.b); break;
    case Kind::Int:
    case Kind::Date:
    case Kind::LocalTime: h.write_pod(u_.i); break;
    case Kind::Float: h.write_pod(std::bit_cast<std::uint64_t>(u_.f)); break;
    case Kind::String: {
      auto s = as_string();
      h.write(s.data(), s.size());
      h.write_pod(kEnd);
      break;
    }
    case Kind::Bytes: {
      auto b = as_bytes();
      // A byte string may contain 0xFF, so it is delimited by its length instead of kEnd, a byte
      // that valid UTF-8 never contains.
      h.write_pod(static_cast<std::uint64_t>(b.size()));
      h.write(b.data(), b.size());
      break;
    }
    case Kind::List: {
      auto items = as_list();
      // The count marks where a nested list ends; without it [[1], 2] and [[1, 2]] would feed the
      // same sequence.
      h.write_pod(static_cast<std::uint64_t>(items.size()));
      for (const auto& v : items) v.hash(h);
      break;
    }
    case Kind::Map: {
      const auto& m = as_map();
      h.write_pod(static_cast<std::uint64_t>(m.size()));
      for (const auto& e : m) {
        h.write(e.key.data(), e.key.size());
        h.write_pod(kEnd);
        e.value.hash(h);
      }
      break;
    }
    case Kind::Point: {
      const auto& p = as_point();
      h.write_pod(p.srid);
      for (double c : p.coords) h.write_pod(std::bit_cast<std::uint64_t>(c));
      break;
    }
    case Kind::Spatial: {
      const auto& s = as_spatial();
      h.write_pod(static_cast<std::uint8_t>(s.domain));
      h.write_pod(s.srid);
      h.write_pod(s.dimensions);
      h.write_pod(static_cast<std::uint64_t>(s.wkb.size()));
      h.write(s.wkb.view().data(), s.wkb.size());
      break;
    }
    case Kind::DateTime: {
      const auto& d = as_datetime();
      h.write_pod(d.epoch_seconds);
      h.write_pod(d.nanos);
      h.write_pod(d.offset_seconds);
      // The flag separates a date-time without a zone from one whose zone follows as its row
      // index.
      h.write_pod(d.zone.has_value());
      if (d.zone) h.write_pod(d.zone->index());
      break;
    }
    case Kind::Time:
    case Kind::LocalDateTime:
      h.write_pod(u_.i);
      // The second word carries the offset of a Time and the nanoseconds of a LocalDateTime, so
      // both are part of the hash.
      h.write_pod(aux_);
      break;
    case Kind::Duration: {
      // By the total of seconds and fraction, as Value::identical compares.
      const auto& d = as_duration();
      const __int128 total = d.total_nanos();
      h.write_pod(d.months);
      h.write_pod(d.days);
      // Splits the total into whole seconds and remainder, so equal totals give equal parts:
      // 2'500'000'000 gives 2 and 500'000'000. Division truncates toward zero, so the negative
      // total gives -2 and -500'000'000.
      h.write_pod(static_cast<std::int64_t>(total / 1'000'000'000));
      h.write_pod(static_cast<std::int32_t>(total % 1'000'000'000));
      break;
    }
    case Kind::Decimal: {
      const DecimalVal d = strip_trailing_zeros(as_decimal());
      h.write_pod(d.coef);
      h.write_pod(d.scale);
      break;
    }
    case Kind::Table: {
      const auto& t = as_table();
      h.write_pod(static_cast<std::uint8_t>(t.form.index()));
      if (const auto* s = std::get_if<TableVal::Stored>(&t.form)) {
        h.write_pod(s->id);
      } else if (const auto* o = std::get_if<TableVal::OfType>(&t.form)) {
        h.write(o->name.data(), o->name.size());
        h.write_pod(kEnd);
      } else {
        // Hash the column names: a subset of what equality compares, so
        // equal schemas still hash alike.
        const auto& schema = *std::get<TableVal::Define>(t.form).schema;
        h.write_pod(static_cast<std::uint64_t>(schema.columns.size()));
        for (const auto& c : schema.columns) {
          h.write(c.name.data(), c.name.size());
          h.write_pod(kEnd);
        }
      }
      break;
    }
  }
}

std::uint64_t hash_value(const Value& v, std::uint64_t seed) {
  ValueHasher h(seed);
  v.hash(h);
  return h.finish();
}

// ---- checks and estimates

std::uint64_t value_heap_size(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::String: return v.as_string().size();
    case K::Bytes: return v.as_bytes().size();
    case K::List: {
      std::uint64_t n = 0;
      // Adds a flat 24 per element to the element's own estimate: ['ab', 1] gives (24 + 2) + (24 +
      // 0) = 50. A payload shared by several elements is counted at each of them.
      for (const auto& item : v.as_list()) n += 24 + value_heap_size(item);
      return n;
    }
    case K::Map: {
      std::uint64_t n = 0;
      for (const auto& e : v.as_map()) n += e.key.size() + 24 + value_heap_size(e.value);
      return n;
    }
    case K::Point:
    case K::Spatial: return 64;
    default: return 0;
  }
}

namespace {

// A table passes is_nan_free on its own but is refused as an element, which is why lists and maps
// test their contents through this function.
bool nan_free_element(const Value& v) { return !v.is(Value::Kind::Table) && v.is_nan_free(); }

}  // namespace

bool Value::is_nan_free() const {
  switch (kind_) {
    case Kind::Float: return !std::isnan(u_.f);
    case Kind::List: return std::ranges::all_of(as_list(), nan_free_element);
    case Kind::Map:
      return std::ranges::all_of(as_map(), [](const MapEntry& e) { return nan_free_element(e.value); });
    case Kind::Point: return std::ranges::none_of(as_point().coords, [](double c) { return std::isnan(c); });
    default: return true;
  }
}

namespace {

bool contains_kind(const Value& v, Value::Kind k, std::size_t depth) {
  if (v.is(k)) return true;
  // The value itself is tested before the limit applies, so one sitting exactly kMaxValueDepth
  // levels down is still found, but its elements are not visited. This bounds the recursion.
  if (depth >= kMaxValueDepth) return false;
  if (v.is(Value::Kind::List)) {
    return std::ranges::any_of(v.as_list(), [&](const Value& e) { return contains_kind(e, k, depth + 1); });
  }
  if (v.is(Value::Kind::Map)) {
    return std::ranges::any_of(v.as_map(), [&](const MapEntry& e) { return contains_kind(e.value, k, depth + 1); });
  }
  return false;
}

}  // namespace

bool Value::contains_decimal() const { return contains_kind(*this, Kind::Decimal, 0); }
bool Value::contains_spatial() const { return contains_kind(*this, Kind::Spatial, 0); }

std::optional<double> point_distance(const GeoPoint& a, const GeoPoint& b) {
  auto geographic = [](const GeoPoint& p) { return p.srid == 4326 || p.srid == 4979; };
  const bool ga = geographic(a);
  const bool gb = geographic(b);
  if (ga != gb) return std::nullopt;
  if (ga) {
    // Decoded points may carry fewer coordinates than their SRID asks for.
    if (a.coords.size() < 2 || b.coords.size() < 2) return std::nullopt;
    constexpr double kRadPerDeg = 0.017453292519943295;
    constexpr double kEarthDiameter = 12756274.0;  // twice the WGS-84 equatorial radius, metres
    const double lat_a = a.coords[1] * kRadPerDeg;
    const double lat_b = b.coords[1] * kRadPerDeg;
    const double d_lat = lat_b - lat_a;
    const double d_lon = (b.coords[0] - a.coords[0]) * kRadPerDeg;
    const double s_lat = std::sin(d_lat / 2);
    const double s_lon = std::sin(d_lon / 2);
    // The haversine formula, with longitude in coords[0] and latitude in coords[1]. From (0, 0) to
    // (90, 0), h is sin²(45°) = 0.5, asin(√0.5) is π/4, and the distance comes to about 10,018,754
    // metres.
    const double h = s_lat * s_lat + std::cos(lat_a) * std::cos(lat_b) * s_lon * s_lon;
    // Rounding can push the root slightly above 1 for nearly opposite points, where asin would
    // return NaN.
    double d = kEarthDiameter * std::asin(std::min(1.0, std::sqrt(h)));
    // Height counts only when both points have it, as the second leg of a right triangle with the
    // surface distance.
    if (a.coords.size() >= 3 && b.coords.size() >= 3) {
      const double dh = b.coords[2] - a.coords[2];
      d = std::sqrt(d * d + dh * dh);
    }
    return d;
  }
  // Only the coordinates both points have are compared: (0, 0) and (3, 4, 9) are 5 apart. With
  // none in common the distance is 0.
  const std::size_t k = std::min(a.coords.size(), b.coords.size());
  double sum = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const double d = a.coords[i] - b.coords[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

const char* kind_name(Value::Kind k) {
  // Indexed by the enum's number, so the names must stay in the order of Value::Kind and a new
  // kind needs its name at the same position, here and in value_kind_name.
  static constexpr const char* kNames[] = {
      "Null", "Bool",  "Int",       "Float", "String",        "Bytes",    "List",    "Map",   "Point",
      "Spatial", "DateTime", "Date", "LocalTime", "Time", "LocalDateTime", "Duration", "Decimal", "Table",
  };
  return kNames[static_cast<std::size_t>(k)];
}

const char* value_kind_name(const Value& v) {
  static constexpr const char* kNames[] = {
      "NULL", "BOOLEAN",  "INTEGER", "FLOAT", "STRING",    "BYTES", "LIST",          "MAP",      "POINT",
      "",     "DATETIME", "DATE",    "LOCALTIME", "TIME", "LOCALDATETIME", "DURATION", "DECIMAL", "TABLE",
  };
  // Must come before the table lookup, whose entry for Spatial is only a placeholder: the name
  // depends on the value's domain, not on its kind alone.
  if (v.is(Value::Kind::Spatial)) {
    return v.as_spatial().domain == SpatialDomain::Geography ? "GEOGRAPHY" : "GEOMETRY";
  }
  return kNames[static_cast<std::size_t>(v.kind())];
}

}  // namespace qdb
