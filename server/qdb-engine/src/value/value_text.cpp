// The text form of values and their developer rendering.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "value/wkt.h"
#include "text/escape.h"
#include "value/float_text.h"
#include "value/value.h"

namespace qdb {

namespace {

// The longest std::int64_t, -9223372036854775808, takes 20 characters, so to_chars always fits in
// the 24 bytes and its error code needs no look.
void append_int(std::int64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_uint(std::uint64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Digits are taken lowest first into buf and copied out in reverse: for -120 the buffer holds 0,
// 2, 1 and out gets "-120".
void append_int128(__int128 v, std::string& out) {
  // Magnitude as unsigned, so the most negative value does not overflow.
  unsigned __int128 m = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  // The largest magnitude, 2^127, has 39 digits, so 48 bytes are enough.
  char buf[48];
  int n = 0;
  // The body runs at least once, so zero prints as "0" and not as nothing.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (v < 0) out += '-';
  while (n > 0) out += buf[--n];
}

bool geographic(std::int32_t srid) { return srid == 4326 || srid == 4979; }

// Each ordinate ends with ", " because the crs entry follows in any case: two coordinates under
// SRID 7203 are labelled x and y and the text closes with "crs: 'cartesian'})". An SRID that
// geographic() does not list, an unknown one included, gets the Cartesian axis names.
void append_point_text(const GeoPoint& p, std::string& out) {
  static constexpr const char* kGeoNames[] = {"longitude", "latitude", "height"};
  static constexpr const char* kCartesianNames[] = {"x", "y", "z"};
  const auto* names = geographic(p.srid) ? kGeoNames : kCartesianNames;
  out += "point({";
  for (std::size_t i = 0; i < p.coords.size(); ++i) {
    // There are three axis names, so the index is tested before the lookup and any further
    // ordinate is labelled "?".
    out += i < 3 ? names[i] : "?";
    out += ": ";
    append_float_text(p.coords[i], out);
    out += ", ";
  }
  out += "crs: '";
  out += crs_name(p.srid);
  out += "'})";
}

const char* domain_name(SpatialDomain d) { return d == SpatialDomain::Geography ? "geography" : "geometry"; }

}  // namespace

const char* crs_name(std::int32_t srid) {
  switch (srid) {
    case 4326: return "wgs-84";
    case 4979: return "wgs-84-3d";
    case 7203: return "cartesian";
    case 9157: return "cartesian-3d";
    default: return "unknown";
  }
}

std::string Value::to_text() const {
  std::string out;
  to_text(out);
  return out;
}

// Appends to out and keeps what it already holds, which lets callers build a longer text around a
// value.
void Value::to_text(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += u_.b ? "true" : "false"; return;
    case Kind::Int: append_int(u_.i, out); return;
    case Kind::Float: append_float_text(u_.f, out); return;
    case Kind::String: append_quoted_text(as_string(), out); return;
    case Kind::Bytes:
      out += "0x";
      append_hex_lower(as_bytes(), out);
      return;
    // Containers go to append_within, which walks them itself and calls back here only for kinds
    // that hold no list or map; that split is what ends the recursion. With a cap of SIZE_MAX the
    // size tests cannot fail, so the result is dropped.
    case Kind::List:
    case Kind::Map: (void)to_text_within(out, SIZE_MAX); return;
    case Kind::Point: append_point_text(*u_.point, out); return;
    // The SRID comes from the value itself and the shape text from decoding its WKB, as in
    // "geometry(SRID=0;GEOMETRYCOLLECTION EMPTY)".
    case Kind::Spatial: {
      const SpatialValue& s = as_spatial();
      out += domain_name(s.domain);
      out += "(SRID=";
      append_int(s.srid, out);
      out += ';';
      out += spatial_value_text(s);
      out += ')';
      return;
    }
    case Kind::DateTime: u_.datetime->to_text(out); return;
    // Date and LocalTime keep their count in the same integer member as Int, so it is read without
    // building the typed value.
    case Kind::Date: append_date_text(u_.i, out); return;
    case Kind::LocalTime: append_local_time_text(u_.i, out); return;
    case Kind::Time: as_time().to_text(out); return;
    case Kind::LocalDateTime: as_local_datetime().to_text(out); return;
    case Kind::Duration: u_.duration->to_text(out); return;
    case Kind::Decimal: as_decimal().to_text(out); return;
    case Kind::Table: out += as_table().to_text(); return;
  }
}

namespace {

// The text form (quoted) or the plain text (bare) of a String, within cap.
bool append_within(const Value& v, std::string& out, std::size_t cap, bool quote) {
  // Bytes still free under cap, which covers all of out, including text from before the call. The
  // min keeps the unsigned subtraction from wrapping once out is past cap: with cap 10 and 12
  // bytes written it gives 0.
  const auto room = [&] { return cap - std::min(cap, out.size()); };
  switch (v.kind()) {
    case Value::Kind::String:
      // A string longer than the room is refused before it is copied. Quotes and escapes may still
      // push the text over, which the test after the append catches.
      if (v.as_string().size() > room()) return false;
      if (quote) {
        append_quoted_text(v.as_string(), out);
      } else {
        out += v.as_string();
      }
      return out.size() <= cap;
    case Value::Kind::Bytes:
      // Hex takes two characters a byte; halving the room avoids doubling the size. The "0x" is
      // left to the final test: with cap 10 and an empty out, 5 bytes pass here but come to 12
      // characters and fail there.
      if (v.as_bytes().size() > room() / 2) return false;
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        // Separators and brackets are added unchecked, since the element's own test or the closing
        // one counts them. The walk stops at the first element that passes cap, leaving the
        // partial text in out.
        if (!first) out += ", ";
        first = false;
        if (!append_within(e, out, cap, quote)) return false;
      }
      out += ']';
      return out.size() <= cap;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const MapEntry& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        if (e.key.size() > room()) return false;
        out += e.key;  // keys stand bare: the form is for reading, not parsing
        out += ": ";
        if (!append_within(e.value, out, cap, quote)) return false;
      }
      out += '}';
      return out.size() <= cap;
    }
    default: break;
  }
  // The other kinds are rendered whole and measured afterwards, so on false out can exceed cap by
  // most of one such value.
  v.to_text(out);
  return out.size() <= cap;
}

}  // namespace

bool Value::to_text_within(std::string& out, std::size_t cap) const { return append_within(*this, out, cap, true); }

// Strings stand bare at any depth, also inside lists and maps; in all else the output matches
// to_text_within.
bool Value::plain_text_within(std::string& out, std::size_t cap) const {
  return append_within(*this, out, cap, false);
}

// ---- developer rendering: Rust-like, every record with its field names

namespace {

void append_debug(const Value& v, std::string& out);

// Tells the forms apart by which alternative the variant holds; whatever is neither Stored nor
// OfType is written as a definition.
void append_table_debug(const TableVal& t, std::string& out) {
  if (const auto* s = std::get_if<TableVal::Stored>(&t.form)) {
    out += "Stored { id: ";
    append_uint(s->id, out);
    out += ", schema: ";
    append_uint(s->schema, out);
    out += " }";
  } else if (const auto* o = std::get_if<TableVal::OfType>(&t.form)) {
    out += "OfType(";
    append_quoted_text(o->name, out);
    out += ')';
  } else {
    // The definition text names every part of the schema already.
    out += "Define(";
    append_quoted_text(t.to_text(), out);
    out += ')';
  }
}

// Writes the kind's name and then its payload in parentheses, with no size cap at any depth. Null
// is the name alone.
void append_debug(const Value& v, std::string& out) {
  using K = Value::Kind;
  out += kind_name(v.kind());
  if (v.is_null()) return;
  out += '(';
  switch (v.kind()) {
    // Null has already returned above; the case stays so that the switch names each kind without a
    // default, which lets a compiler warn when a new kind is added.
    case K::Null: break;
    case K::Bool: out += v.as_bool() ? "true" : "false"; break;
    case K::Int: append_int(v.as_int(), out); break;
    case K::Float: append_float_debug_text(v.as_float(), out); break;
    case K::String: append_quoted_text(v.as_string(), out); break;
    case K::Bytes:
      out += "0x";
      append_hex_lower(v.as_bytes(), out);
      break;
    case K::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(e, out);
      }
      out += ']';
      break;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const MapEntry& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted here, unlike in the text form, so a key that contains ": " or ", " can
        // still be told from the punctuation around it.
        append_quoted_text(e.key, out);
        out += ": ";
        append_debug(e.value, out);
      }
      out += '}';
      break;
    }
    case K::Point: {
      const GeoPoint& p = v.as_point();
      out += "GeoPoint { srid: ";
      append_int(p.srid, out);
      out += ", coords: [";
      for (std::size_t i = 0; i < p.coords.size(); ++i) {
        if (i != 0) out += ", ";
        append_float_debug_text(p.coords[i], out);
      }
      out += "] }";
      break;
    }
    case K::Spatial: {
      const SpatialValue& s = v.as_spatial();
      out += "SpatialValue { domain: ";
      out += s.domain == SpatialDomain::Geography ? "Geography" : "Geometry";
      out += ", srid: ";
      append_int(s.srid, out);
      out += ", dimensions: ";
      append_uint(s.dimensions, out);
      out += ", wkb: 0x";
      // The stored bytes are shown undecoded, so a value whose WKB does not parse is still visible
      // as it is, where the text form falls back to an empty collection.
      append_hex_lower(s.wkb.bytes(), out);
      out += " }";
      break;
    }
    case K::DateTime: {
      const DateTimeVal& d = v.as_datetime();
      out += "DateTimeVal { epoch_seconds: ";
      append_int(d.epoch_seconds, out);
      out += ", nanos: ";
      append_uint(d.nanos, out);
      out += ", offset_seconds: ";
      append_int(d.offset_seconds, out);
      out += ", zone: ";
      if (d.zone) {
        out += "Some(TzId(";
        // The zone appears as its numeric index, not its name.
        append_uint(d.zone->index(), out);
        out += "))";
      } else {
        out += "None";
      }
      out += " }";
      break;
    }
    case K::Date:
      out += "DateVal { days: ";
      append_int(v.as_date().days, out);
      out += " }";
      break;
    case K::LocalTime:
      out += "LocalTimeVal { nanos_of_day: ";
      append_int(v.as_local_time().nanos_of_day, out);
      out += " }";
      break;
    case K::Time:
      out += "TimeVal { nanos_of_day: ";
      append_int(v.as_time().nanos_of_day, out);
      out += ", offset_seconds: ";
      append_int(v.as_time().offset_seconds, out);
      out += " }";
      break;
    case K::LocalDateTime:
      out += "LocalDateTimeVal { epoch_seconds: ";
      append_int(v.as_local_datetime().epoch_seconds, out);
      out += ", nanos: ";
      append_uint(v.as_local_datetime().nanos, out);
      out += " }";
      break;
    case K::Duration: {
      const DurationVal& d = v.as_duration();
      out += "DurationVal { months: ";
      append_int(d.months, out);
      out += ", days: ";
      append_int(d.days, out);
      out += ", seconds: ";
      append_int(d.seconds, out);
      out += ", nanos: ";
      append_int(d.nanos, out);
      out += " }";
      break;
    }
    // Coefficient and scale are printed as held: 1.00 kept as coef 100 and scale 2 shows both
    // numbers, though it compares equal to 1. The coefficient is 128 bits wide and needs
    // append_int128.
    case K::Decimal:
      out += "DecimalVal { coef: ";
      append_int128(v.as_decimal().coef, out);
      out += ", scale: ";
      append_uint(v.as_decimal().scale, out);
      out += " }";
      break;
    case K::Table: append_table_debug(v.as_table(), out); break;
  }
  out += ')';
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  append_debug(*this, out);
  return out;
}

}  // namespace qdb
