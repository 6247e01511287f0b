#include "value/cypher_literal.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "text/escape.h"
#include "value/float_text.h"
#include "value/settings.h"

namespace qdb {

namespace {

constexpr std::string_view kRefused = "Cypher export cannot represent bytes or non-finite numbers";

// A float that the Cypher lexer reads back as a float: positional with at
// least one fraction digit for zero and 1e-4 <= |x| < 1e16, otherwise the
// shortest mantissa and a bare exponent (1e16, 1.5e20, 2.5e-7). Laid out in
// `buf` (40 characters); nullptr when the positional form needs the general
// layout of append_float_text.
char* float_literal_chars(double f, char* buf) {
  const double m = std::fabs(f);
  if (m == 0 || (m >= 1e-4 && m < 1e16)) {
    // Below 2^53 the plain shortest form, when positional, is the text.
    if (!(m < 9007199254740992.0)) return nullptr;
    char* end = std::to_chars(buf, buf + 32, f).ptr;
    // Here a scientific form ends in e+dd or e-dd; a positional one has a
    // point unless the value is whole.
    if (end - buf >= 4 && end[-4] == 'e') return nullptr;
    if (f == std::trunc(f)) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  char* end = std::to_chars(buf, buf + 40, f, std::chars_format::scientific).ptr;
  // [-]d[.ddd]e(+|-)dd[d]: keep the mantissa, drop a '+' and leading zeros
  // of the exponent.
  char* o = end - 4;
  if (*o != 'e') --o;
  const char* digits = ++o;
  if (*digits == '-') {
    *o++ = '-';
    ++digits;
  } else if (*digits == '+') {
    ++digits;
  }
  while (end - digits > 1 && *digits == '0') ++digits;
  while (digits < end) *o++ = *digits++;
  return o;
}

void append_float_literal(double f, std::string& out) {
  char buf[40];
  if (char* end = float_literal_chars(f, buf)) {
    out.append(buf, end);
    return;
  }
  const std::size_t start = out.size();
  append_float_text(f, out);
  if (out.find('.', start) == std::string::npos) out += ".0";
}

void append_string_literal(std::string_view s, std::string& out) {
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '\'';
}

// A call of a constructor on the value's display text, which needs no escape.
void append_call(std::string_view fn, const Value& v, std::string& out) {
  out += fn;
  out += "('";
  v.to_text(out);
  out += "')";
}

bool append_literal(const Value& v, std::string& out) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; return true;
    case K::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case K::Int: v.to_text(out); return true;
    case K::Point:
      // The display text is a call of point(); an infinite coordinate in it
      // would not read back.
      for (double c : v.as_point().coords) {
        if (!std::isfinite(c)) return false;
      }
      v.to_text(out);
      return true;
    case K::Float:
      if (!std::isfinite(v.as_float())) return false;
      append_float_literal(v.as_float(), out);
      return true;
    case K::String: append_string_literal(v.as_string(), out); return true;
    case K::Bytes:
    case K::Table: return false;
    case K::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        if (!append_literal(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const MapEntry& e : v.as_map()) {
        if (!first) out += ',';
        first = false;
        out += cypher_quote_name(e.key);
        out += ':';
        if (!append_literal(e.value, out)) return false;
      }
      out += '}';
      return true;
    }
    case K::Spatial: {
      const SpatialValue& s = v.as_spatial();
      out += "spatial.fromWKBHex('";
      append_hex_lower(s.wkb.bytes(), out);
      out += "', {domain:'";
      out += s.domain == SpatialDomain::Geography ? "geography" : "geometry";
      out += "', srid:";
      out += std::to_string(s.srid);
      out += "})";
      return true;
    }
    case K::DateTime: append_call("datetime", v, out); return true;
    case K::Date: append_call("date", v, out); return true;
    case K::LocalTime: append_call("localtime", v, out); return true;
    case K::Time: append_call("time", v, out); return true;
    case K::LocalDateTime: append_call("localdatetime", v, out); return true;
    case K::Duration: append_call("duration", v, out); return true;
    case K::Decimal: append_call("decimal", v, out); return true;
  }
  return false;
}

}  // namespace

Result<std::string> cypher_literal(const Value& value) {
  // A lone float, the common case of a column default, is built in place.
  if (value.is(Value::Kind::Float) && std::isfinite(value.as_float())) {
    char buf[40];
    if (char* end = float_literal_chars(value.as_float(), buf)) return std::string(buf, end);
  }
  std::string out;
  if (!append_literal(value, out)) return Unexpected(EngineError::query(std::string(kRefused)));
  return out;
}

std::string cypher_quote_name(std::string_view name) { return quote_identifier(name); }

Result<std::string> cypher_quote_labels(std::span<const LabelId> labels, std::span<const std::string> label_names) {
  std::string out;
  for (const LabelId label : labels) {
    if (label.value >= label_names.size()) {
      return Unexpected(EngineError::internal("label id " + std::to_string(label.value) + " has no name"));
    }
    out += ':';
    out += cypher_quote_name(label_names[label.value]);
  }
  return out;
}

}  // namespace qdb
