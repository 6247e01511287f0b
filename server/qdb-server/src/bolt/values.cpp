/*
 * Converts query values to Bolt's PackStream form and back. Outward, the convert template walks a
 * Value and drives a sink: ByteSink appends wire bytes directly, TreeSink builds a BoltValue, so
 * encode_value and value_to_bolt share one set of rules. The bolt5 flag travels down the walk and
 * picks the structure layouts of nodes, relationships and date-times. Inward, convert_in rebuilds
 * a Value from a BoltValue and asks a callback for memory before building strings, bytes, lists
 * and maps. Structures it cannot accept become null instead of failing the whole conversion.
 */
#include "bolt/values.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "spatial/spatial_map.h"
#include "value/value_footprint.h"

namespace qdb::bolt {

namespace {

// ---- Value to wire: one conversion, two sinks ----

// Appends PackStream bytes as the conversion walks the value.
class ByteSink {
 public:
  // Keeps a reference, so the string must outlive the sink; bytes are appended after whatever it
  // already holds.
  explicit ByteSink(std::string& out) : out_(out) {}
  void null() { out_ += '\xC0'; }
  void boolean(bool b) { out_ += b ? '\xC3' : '\xC2'; }
  void integer(std::int64_t i) { encode_int(i, out_); }
  void float64(double f) { encode(BoltValue::float64(f), out_); }
  void string(std::string_view s) { encode_string(s, out_); }
  void bytes(std::span<const std::uint8_t> b) {
    encode_bytes_header(b.size(), out_);
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void list_begin(std::size_t n) { encode_list_header(n, out_); }
  void map_begin(std::size_t n) { encode_map_header(n, out_); }
  void key(std::string_view k) { encode_string(k, out_); }
  void struct_begin(std::uint8_t signature, std::size_t n) { encode_struct_header(signature, n, out_); }
  // Nothing closes a container on the wire: its header carries the count. The number given to a
  // begin call must therefore equal the items that follow, or the bytes after it are read as part
  // of the wrong value.
  void end() {}

 private:
  std::string& out_;
};

// Builds the BoltValue tree: containers wait on a stack until their end.
class TreeSink {
 public:
  void null() { add(BoltValue::null()); }
  void boolean(bool b) { add(BoltValue::boolean(b)); }
  void integer(std::int64_t i) { add(BoltValue::integer(i)); }
  void float64(double f) { add(BoltValue::float64(f)); }
  void string(std::string_view s) { add(BoltValue::string(std::string(s))); }
  void bytes(std::span<const std::uint8_t> b) { add(BoltValue::bytes(BoltValue::Bytes(b.begin(), b.end()))); }
  // The count only reserves space here. Unlike ByteSink, the tree takes its real size from the
  // items added.
  void list_begin(std::size_t n) {
    BoltValue::List items;
    items.reserve(n);
    stack_.push_back({BoltValue::list(std::move(items)), {}});
  }
  void map_begin(std::size_t n) {
    BoltValue::Map entries;
    entries.reserve(n);
    stack_.push_back({BoltValue::map(std::move(entries)), {}});
  }
  // The key waits in the map's own frame until its value is complete, so a nested map with keys of
  // its own cannot overwrite it. A map frame must be on top of the stack.
  void key(std::string_view k) { stack_.back().key.assign(k); }
  void struct_begin(std::uint8_t signature, std::size_t n) {
    BoltValue::List fields;
    fields.reserve(n);
    stack_.push_back({BoltValue::structure(signature, std::move(fields)), {}});
  }
  void end() {
    // The finished container is moved out and its frame popped before add runs, so that add sees
    // the parent on top. For [[1]], the inner end puts [1] into the outer list, and the outer end
    // finds the stack empty and stores the result.
    BoltValue done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
  }
  // Moves the result out, so it is meant for one call after the outermost value has ended; with
  // nothing added it yields null.
  BoltValue take() { return std::move(result_); }

 private:
  struct Frame {
    BoltValue value;
    std::string key;
  };
  // Delivers a completed value to the innermost open container, or makes it the result when none
  // is open.
  void add(BoltValue v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    auto& top = stack_.back();
    switch (top.value.kind()) {
      case BoltValue::Kind::List:
        top.value.as_list().push_back(std::move(v));
        break;
      case BoltValue::Kind::Map:
        top.value.as_map().push_back({std::move(top.key), std::move(v)});
        break;
      // Frames are pushed only for lists, maps and structures, so what remains here is a
      // structure.
      default:
        top.value.as_struct().fields.push_back(std::move(v));
    }
  }
  std::vector<Frame> stack_;
  BoltValue result_;
};

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed: the maximum plus 3600 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Declared ahead because properties, element and plain_map call it while it calls element and
// plain_map.
template <class Sink>
void convert(const Value& v, bool bolt5, Sink& out);

// The decimal text of the numeric id, 7 becoming "7"; the Bolt 5 layouts carry it after the
// numeric fields and properties.
template <class Sink>
void element_id(std::int64_t id, Sink& out) {
  out.string(fmt::format("{}", id));
}

template <class Sink>
void properties(const ValueMap& m, bool bolt5, Sink& out) {
  // The header needs the count before the first entry, so the map is walked twice. Both walks use
  // the same test: {_id, _labels, name} announces 1 entry and writes only name.
  std::size_t n = 0;
  for (const auto& e : m) n += is_property_key(e.key) ? 1 : 0;
  out.map_begin(n);
  for (const auto& e : m) {
    if (!is_property_key(e.key)) continue;
    out.key(e.key);
    convert(e.value, bolt5, out);
  }
  out.end();
}

// Node and relationship forms of element maps; false for a plain map.
template <class Sink>
bool element(const ValueMap& m, bool bolt5, Sink& out) {
  // Detection finishes before anything reaches the sink, which could not take it back; on false,
  // the caller can still write the map from the start.
  const Value* id = m.find("_id");
  if (id == nullptr || !id->is(Value::Kind::Int)) return false;
  // Labels are tested first, so a map with an Int _id and a List _labels is a node even if it also
  // has _start, _end and _type.
  if (const Value* labels = m.find("_labels"); labels != nullptr && labels->is(Value::Kind::List)) {
    out.struct_begin(kNode, bolt5 ? 4 : 3);
    out.integer(id->as_int());
    convert(*labels, false, out);
    properties(m, bolt5, out);
    if (bolt5) element_id(id->as_int(), out);
    out.end();
    return true;
  }
  const Value* start = m.find("_start");
  const Value* end = m.find("_end");
  const Value* type = m.find("_type");
  if (start == nullptr || !start->is(Value::Kind::Int) || end == nullptr || !end->is(Value::Kind::Int) ||
      type == nullptr || !type->is(Value::Kind::String)) {
    return false;
  }
  out.struct_begin(kRelationship, bolt5 ? 8 : 5);
  out.integer(id->as_int());
  out.integer(start->as_int());
  out.integer(end->as_int());
  out.string(type->as_string());
  properties(m, bolt5, out);
  if (bolt5) {
    element_id(id->as_int(), out);
    element_id(start->as_int(), out);
    element_id(end->as_int(), out);
  }
  out.end();
  return true;
}

template <class Sink>
void plain_map(const ValueMap& m, bool bolt5, Sink& out) {
  // Keeps all keys, including the reserved ones that properties leaves out: a map that fails the
  // element test loses nothing.
  out.map_begin(m.size());
  for (const auto& e : m) {
    out.key(e.key);
    convert(e.value, bolt5, out);
  }
  out.end();
}

template <class Sink>
void convert(const Value& v, bool bolt5, Sink& out) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null:
      out.null();
      return;
    case K::Bool:
      out.boolean(v.as_bool());
      return;
    case K::Int:
      out.integer(v.as_int());
      return;
    case K::Float:
      out.float64(v.as_float());
      return;
    case K::String:
      out.string(v.as_string());
      return;
    case K::Bytes:
      out.bytes(v.as_bytes());
      return;
    case K::List: {
      const auto items = v.as_list();
      out.list_begin(items.size());
      for (const auto& item : items) convert(item, bolt5, out);
      out.end();
      return;
    }
    case K::Map:
      if (!element(v.as_map(), bolt5, out)) plain_map(v.as_map(), bolt5, out);
      return;
    case K::Point: {
      const auto& p = v.as_point();
      // Three or more coordinates give the 3D structure, and those past the third are not sent.
      // With fewer than two, the missing ones go out as NaN, so the field count still matches the
      // header.
      const bool three = p.coords.size() >= 3;
      const std::size_t dims = three ? 3 : 2;
      out.struct_begin(three ? kPoint3D : kPoint2D, dims + 1);
      out.integer(p.srid);
      for (std::size_t i = 0; i < dims; ++i) {
        out.float64(i < p.coords.size() ? p.coords[i] : std::numeric_limits<double>::quiet_NaN());
      }
      out.end();
      return;
    }
    case K::Spatial:
      // Goes straight to plain_map, so the outer map is not tested for being a node or
      // relationship; values nested in it still pass through convert.
      plain_map(spatial_value_map(v.as_spatial()).as_map(), bolt5, out);
      return;
    case K::DateTime: {
      const auto& d = v.as_datetime();
      // Bolt 5 carries the instant; the older structures the local clock.
      const std::int64_t seconds = bolt5 ? d.epoch_seconds : saturating_add(d.epoch_seconds, d.offset_seconds);
      // With a zone, its name replaces the offset as third field, and the reading side works the
      // offset out again. At epoch second 0 and offset 3600, Bolt 5 sends 0 and the older
      // structure 3600.
      if (d.zone) {
        out.struct_begin(bolt5 ? kDateTimeZoneId : kLegacyDateTimeZoneId, 3);
        out.integer(seconds);
        out.integer(d.nanos);
        out.string(d.zone->name());
      } else {
        out.struct_begin(bolt5 ? kDateTime : kLegacyDateTime, 3);
        out.integer(seconds);
        out.integer(d.nanos);
        out.integer(d.offset_seconds);
      }
      out.end();
      return;
    }
    case K::Date:
      out.struct_begin(kDate, 1);
      out.integer(v.as_date().days);
      out.end();
      return;
    case K::LocalTime:
      out.struct_begin(kLocalTime, 1);
      out.integer(v.as_local_time().nanos_of_day);
      out.end();
      return;
    case K::Time:
      out.struct_begin(kTime, 2);
      out.integer(v.as_time().nanos_of_day);
      out.integer(v.as_time().offset_seconds);
      out.end();
      return;
    case K::LocalDateTime:
      out.struct_begin(kLocalDateTime, 2);
      out.integer(v.as_local_datetime().epoch_seconds);
      out.integer(v.as_local_datetime().nanos);
      out.end();
      return;
    case K::Duration: {
      const auto& d = v.as_duration();
      out.struct_begin(kDuration, 4);
      out.integer(d.months);
      out.integer(d.days);
      out.integer(d.seconds);
      out.integer(d.nanos);
      out.end();
      return;
    }
    case K::Decimal:
      // Sent as plain text, so it comes back through bolt_to_value as a String, not a Decimal.
      out.string(v.as_decimal().to_text());
      return;
    case K::Table:
      plain_map(table_value_as_map(v.as_table()).as_map(), bolt5, out);
      return;
  }
  // Follows a kind that no case handled. Writing one value even then keeps the count of an
  // enclosing container right.
  out.null();
}

// ---- Wire to value ----

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
// 64,800 seconds, accepted in both directions with the ends included; zoned_datetime also uses it
// as the margin for its overflow test.
constexpr std::int64_t kMaxOffsetSeconds = 18 * 3600;

// A temporal field: an Int, or 0 for anything else.
std::int64_t int_field(const BoltValue::List& f, std::size_t i) {
  // No bounds check: callers test the field count first.
  return f[i].is(BoltValue::Kind::Int) ? f[i].as_int() : 0;
}

// Callers check this before narrowing to 32 bits, where an unchecked value would be cut to a
// different number.
bool valid_nanos(std::int64_t n) { return n >= 0 && n < kNanosPerSecond; }
bool valid_offset(std::int64_t o) { return o >= -kMaxOffsetSeconds && o <= kMaxOffsetSeconds; }
bool valid_time_of_day(std::int64_t n) { return n >= 0 && n < kNanosPerDay; }

// The dimension each known coordinate system fixes.
std::size_t srid_dimensions(std::int64_t srid) {
  switch (srid) {
    case 4326:
    case 7203:
      return 2;
    case 4979:
    case 9157:
      return 3;
    default:
      // Equals neither 2 nor 3, so point_from turns an unknown coordinate system into null.
      return 0;
  }
}

Value point_from(const BoltStruct& s, std::size_t dims) {
  const auto& f = s.fields;
  // Unlike the temporal structures, which ignore surplus fields, a point needs its exact count:
  // the srid plus one field per dimension.
  if (f.size() != dims + 1 || !f[0].is(BoltValue::Kind::Int)) return Value::null();
  if (srid_dimensions(f[0].as_int()) != dims) return Value::null();
  GeoPoint p;
  // The cast loses nothing, since only the four known srids get this far.
  p.srid = static_cast<std::int32_t>(f[0].as_int());
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (f[i].is(BoltValue::Kind::Float)) {
      p.coords.push_back(f[i].as_float());
    } else if (f[i].is(BoltValue::Kind::Int)) {
      p.coords.push_back(static_cast<double>(f[i].as_int()));
    } else {
      // A coordinate that is not a number becomes NaN and keeps its place, so the later ones do
      // not shift.
      p.coords.push_back(std::numeric_limits<double>::quiet_NaN());
    }
  }
  return Value::point(std::move(p));
}

// A date-time in a zone named on the wire. Seconds are the instant (Bolt 5)
// or the zone's local clock (the older structure).
Value zoned_datetime(std::int64_t seconds, std::int64_t nanos, const BoltValue& zone_field, bool local) {
  if (!zone_field.is(BoltValue::Kind::String) || !valid_nanos(nanos)) return Value::null();
  const auto zone = TzId::from_name(zone_field.as_string());
  const auto n = static_cast<std::uint32_t>(nanos);
  // When the name gives no zone, the seconds are kept as they came, with offset 0 and no zone.
  if (!zone) return Value::datetime(DateTimeVal{seconds, n, 0, std::nullopt});
  if (local) {
    // Refuse readings whose resolution could leave the 64-bit range rather
    // than let the zone table clamp them to another instant.
    std::int64_t probe;
    // Both directions are tried because a zone's offset can have either sign; only the overflow
    // flags matter, and probe is never read.
    if (__builtin_add_overflow(seconds, kMaxOffsetSeconds, &probe) ||
        __builtin_sub_overflow(seconds, kMaxOffsetSeconds, &probe)) {
      return Value::null();
    }
    // The zone supplies both the instant and the offset in force at that local reading.
    const auto r = zone->resolve_local(seconds);
    return Value::datetime(DateTimeVal{r.instant, n, r.offset, zone});
  }
  const auto d = DateTimeVal::from_instant_in_zone(seconds, n, *zone);
  return d ? Value::datetime(*d) : Value::null();
}

Value struct_to_value(const BoltStruct& s) {
  const auto& f = s.fields;
  switch (s.signature) {
    case kPoint2D:
      return point_from(s, 2);
    case kPoint3D:
      return point_from(s, 3);
    case kDate:
      if (f.empty()) return Value::null();
      // A field that is not an Int counts as 0 here, so such a date becomes day 0, not null.
      return Value::date(DateVal{int_field(f, 0)});
    case kLocalTime: {
      if (f.empty()) return Value::null();
      const auto n = int_field(f, 0);
      return valid_time_of_day(n) ? Value::local_time(LocalTimeVal{n}) : Value::null();
    }
    case kTime: {
      if (f.size() < 2) return Value::null();
      const auto n = int_field(f, 0);
      const auto o = int_field(f, 1);
      if (!valid_time_of_day(n) || !valid_offset(o)) return Value::null();
      return Value::time(TimeVal{n, static_cast<std::int32_t>(o)});
    }
    case kLocalDateTime: {
      if (f.size() < 2) return Value::null();
      const auto n = int_field(f, 1);
      if (!valid_nanos(n)) return Value::null();
      return Value::local_datetime(LocalDateTimeVal{int_field(f, 0), static_cast<std::uint32_t>(n)});
    }
    case kDuration: {
      if (f.size() < 4) return Value::null();
      const auto n = int_field(f, 3);
      // Negative nanoseconds are allowed, unlike in the clock types, but their size must stay
      // below one second, which also fits the 32-bit cast.
      if (n <= -kNanosPerSecond || n >= kNanosPerSecond) return Value::null();
      return Value::duration(DurationVal{int_field(f, 0), int_field(f, 1), int_field(f, 2), static_cast<std::int32_t>(n)});
    }
    case kLegacyDateTime:
    case kDateTime: {
      if (f.size() < 3) return Value::null();
      const auto n = int_field(f, 1);
      const auto o = int_field(f, 2);
      if (!valid_nanos(n) || !valid_offset(o)) return Value::null();
      std::int64_t utc = int_field(f, 0);
      // Only the older structure holds local time, so only there is the offset taken off: 3600
      // with offset 3600 is instant 0. A difference outside 64 bits gives null.
      if (s.signature == kLegacyDateTime && __builtin_sub_overflow(utc, o, &utc)) return Value::null();
      return Value::datetime(DateTimeVal{utc, static_cast<std::uint32_t>(n), static_cast<std::int32_t>(o), std::nullopt});
    }
    case kLegacyDateTimeZoneId:
    case kDateTimeZoneId:
      if (f.size() < 3) return Value::null();
      return zoned_datetime(int_field(f, 0), int_field(f, 1), f[2], s.signature == kLegacyDateTimeZoneId);
    default:
      return Value::null();
  }
}

}  // namespace

// The keys that mark an element. Counting and writing in properties both rely on this test.
bool is_property_key(std::string_view key) {
  return key != "_id" && key != "_labels" && key != "_start" && key != "_end" && key != "_type";
}

BoltValue element_id_text(const Value& id) {
  // Other kinds give null. The text for an Int is the same as the one element_id writes, so the
  // two can be compared.
  if (!id.is(Value::Kind::Int)) return BoltValue::null();
  return BoltValue::string(fmt::format("{}", id.as_int()));
}

BoltValue element_properties(const ValueMap& element, bool bolt5) {
  TreeSink sink;
  // Writes one complete map, which leaves the sink's stack empty and the result ready to take.
  properties(element, bolt5, sink);
  return sink.take();
}

BoltValue value_to_bolt(const Value& value, bool bolt5) {
  TreeSink sink;
  convert(value, bolt5, sink);
  return sink.take();
}

// Appends to out without building a BoltValue for the whole value first.
void encode_value(const Value& value, bool bolt5, std::string& out) {
  ByteSink sink(out);
  convert(value, bolt5, sink);
}

namespace {

// The conversion, with `take` asked for each payload's blocks before the
// payload is built; none once it refuses.
template <class Take>
std::optional<Value> convert_in(const BoltValue& v, Take& take) {
  using K = BoltValue::Kind;
  switch (v.kind()) {
    case K::Null:
      return Value::null();
    case K::Bool:
      return Value::boolean(v.as_bool());
    case K::Int:
      return Value::integer(v.as_int());
    case K::Float:
      return Value::float64(v.as_float());
    case K::String:
      if (!take(text_payload_bytes(v.as_string().size()))) return std::nullopt;
      return Value::string(v.as_string());
    case K::Bytes:
      if (!take(text_payload_bytes(v.as_bytes().size()))) return std::nullopt;
      return Value::bytes(std::span<const std::uint8_t>(v.as_bytes()));
    case K::List: {
      // Pays for the list's own block only; each item asks for its payload in its own call. The
      // outer block is thus granted before any item is converted.
      if (!take(list_payload_bytes(v.as_list().size()))) return std::nullopt;
      std::vector<Value> items;
      items.reserve(v.as_list().size());
      for (const auto& item : v.as_list()) {
        auto converted = convert_in(item, take);
        // A refusal passes up through all levels and the items built so far are dropped, so no
        // partial value is returned.
        if (!converted) return std::nullopt;
        items.push_back(std::move(*converted));
      }
      return Value::list(std::move(items));
    }
    case K::Map: {
      // The keys are copied into the new map, so their heap blocks are added to the same request
      // as the entry array, ahead of the values.
      std::uint64_t keys = 0;
      for (const auto& e : v.as_map()) keys += string_heap_bytes(e.key.size());
      if (!take(map_payload_bytes(v.as_map().size()) + keys)) return std::nullopt;
      std::vector<MapEntry> entries;
      entries.reserve(v.as_map().size());
      for (const auto& e : v.as_map()) {
        auto converted = convert_in(e.value, take);
        if (!converted) return std::nullopt;
        entries.push_back({e.key, std::move(*converted)});
      }
      return Value::map(ValueMap(std::move(entries)));
    }
    case K::Struct: {
      // A few fixed-size fields: charged once built.
      Value s = struct_to_value(v.as_struct());
      // A malformed structure has already become null by now and is measured as that null.
      if (!take(value_footprint(s))) return std::nullopt;
      return s;
    }
  }
  return Value::null();
}

}  // namespace

Value bolt_to_value(const BoltValue& v) {
  // Never refuses, so convert_in always returns a value and the dereference below has one to read.
  auto take = [](std::uint64_t) { return true; };
  return *convert_in(v, take);
}

std::optional<Value> bolt_to_value(const BoltValue& v, ByteCharge& charge) {
  // Amounts granted before a refusal are not given back here; they stay with the caller's charge.
  auto take = [&charge](std::uint64_t n) { return charge.add(n); };
  return convert_in(v, take);
}

Value table_value_as_map(const TableVal& table) {
  ValueMap m;
  m.set("$qdbType", Value::string("table"));
  // Only the OfType form has a name to report, so the map has three entries for it and two
  // otherwise.
  if (const auto* typed = std::get_if<TableVal::OfType>(&table.form)) m.set("type", Value::string(typed->name));
  m.set("version", Value::integer(1));
  return Value::map(std::move(m));
}

}  // namespace qdb::bolt
