/*
 * Turns decoded values into the one-line texts, edit rows and timeline positions that the result
 * views show. Node and relationship structures are first read into records, and paths and tables
 * go through the helpers of value_json.h; what has no form of its own falls back to its compact
 * JSON text. Captions serve both the summaries and the timeline labels, so a node reads the same
 * in either place. Nothing is shared between calls, and input of an unexpected shape gives an
 * empty optional or a fallback text, not an error.
 */
#include "explore/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "explore/value_json.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

using bolt::BoltStruct;
using bolt::BoltValue;
using Kind = BoltValue::Kind;

const BoltStruct* struct_of(const BoltValue& v) { return v.is(Kind::Struct) ? &v.as_struct() : nullptr; }

// The shortest text that reads back as the same number, without exponent;
// a whole number has no fraction.
std::string shortest_fixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The fixed form can be long: the largest doubles have 309 digits before the point and the
  // smallest over 320 after it, so 400 bytes hold any of them with the sign and the result needs
  // no check.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string compact_json(const BoltValue& v) { return json_compact_text(bolt_value_to_json(v)); }

// A JSON string is returned without its quotes, which also covers bytes; all other values keep
// their compact JSON form.
std::string json_or_text(const BoltValue& v) {
  const Json j = bolt_value_to_json(v);
  return j.is_string() ? j.get<std::string>() : json_compact_text(j);
}

// A field that is missing, not a number or not finite is absent, so callers can test several
// fields at once and then do plain arithmetic. Integers beyond 2^53 lose their lowest digits in
// the double.
std::optional<double> number_field(const BoltStruct& s, std::size_t i) {
  if (i >= s.fields.size()) return std::nullopt;
  const BoltValue& f = s.fields[i];
  if (f.is(Kind::Int)) return static_cast<double>(f.as_int());
  if (f.is(Kind::Float) && std::isfinite(f.as_float())) return f.as_float();
  return std::nullopt;
}

// Two lower-case digits per byte, high half first, without the "0x" of the JSON form: the bytes 10
// and 255 give "0aff".
std::string hex(const BoltValue::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::string> property_text(const BoltValue::Map& properties, std::string_view name) {
  for (const auto& e : properties) {
    if (e.key != name) continue;
    const BoltValue& v = e.value;
    if (v.is(Kind::Int)) return std::to_string(v.as_int());
    if (v.is(Kind::Float)) return shortest_fixed(v.as_float());
    if (v.is(Kind::String) && !v.as_string().empty()) return v.as_string();
    // The first entry of that name decides, even when it is unusable: an empty "name" followed by
    // a filled "name" gives nothing.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string caption_property(const GraphNode& node, std::optional<std::string_view> chosen) {
  std::optional<std::string> text;
  // A chosen property that is missing or has no usable text leaves `text` unset, so the search
  // goes on with the usual names.
  if (chosen) text = property_text(node.properties, *chosen);
  static constexpr std::string_view kNames[] = {"name", "title", "label", "caption", "displayName",
                                                "email", "slug", "key", "id"};
  for (std::size_t i = 0; !text && i < std::size(kNames); ++i) text = property_text(node.properties, kNames[i]);
  // The last resort among the properties accepts strings only; a number under an unlisted name
  // says too little to be a caption.
  for (std::size_t i = 0; !text && i < node.properties.size(); ++i) {
    const BoltValue& v = node.properties[i].value;
    if (v.is(Kind::String) && !v.as_string().empty()) text = v.as_string();
  }
  if (!text) text = fmt::format("#{}", node.id);
  // Text that is not valid UTF-8 is returned uncut, because the cut below has to step over whole
  // characters.
  if (!utf8_valid(*text) || utf8_length(*text) <= 22) return *text;
  std::size_t at = 0;
  // `at` is a byte offset that moves on by one character per call, so the cut never splits a
  // sequence. With 23 two-byte letters it ends at 42, and the result is 21 letters and the
  // ellipsis.
  for (int i = 0; i < 21; ++i) (void)decode_utf8(*text, at);
  return text->substr(0, at) + "\u2026";
}

ValueSummary summarize_value(const BoltValue& v) {
  if (v.is_null()) return {ValueSummary::Null{}};
  if (v.is(Kind::String)) return {ValueSummary::Text{v.as_string()}};
  if (const BoltStruct* s = struct_of(v)) {
    if (s->signature == kNodeSignature) {
      // A node without an integer id has no record to caption; it shows as
      // its JSON text, like any other structure.
      if (auto n = graph_node_from_value(v)) {
        return {ValueSummary::Node{n->labels.empty() ? "" : n->labels.front(), caption_property(*n, std::nullopt)}};
      }
    } else if (s->signature == kPathSignature) {
      // The hops are the relationships that could be bound to their nodes, so a pair skipped by
      // path_parts is not counted.
      return {ValueSummary::Path{path_parts(v).second.size()}};
    } else if (s->signature == kRelationshipSignature) {
      // A relationship whose first three fields are not integers has no record; it stays a
      // Relationship with an empty type and reads "[:]".
      auto r = graph_relationship_from_value(v);
      return {ValueSummary::Relationship{r ? r->type : ""}};
    }
  }
  // Tables are maps, so they must be caught before the JSON fallback, which would write out their
  // whole content.
  if (auto t = table_summary(v)) return {ValueSummary::Text{*t}};
  return {ValueSummary::Text{json_or_text(v)}};
}

std::string value_summary(const ValueSummary& s) {
  // std::visit needs an overload for each alternative, so a new form in ValueSummary does not
  // compile until it has its text here.
  struct V {
    std::string operator()(const ValueSummary::Null&) const { return "null"; }
    std::string operator()(const ValueSummary::Text& t) const { return t.text; }
    std::string operator()(const ValueSummary::Node& n) const {
      return n.label.empty() ? n.caption : fmt::format(":{} {}", n.label, n.caption);
    }
    std::string operator()(const ValueSummary::Relationship& r) const { return fmt::format("[:{}]", r.type); }
    std::string operator()(const ValueSummary::Path& p) const { return fmt::format("path ({} hops)", p.hops); }
  };
  return std::visit(V{}, s.form);
}

std::string_view edit_kind_label(EditKind kind) {
  switch (kind) {
    case EditKind::String: return "String";
    case EditKind::Integer: return "Integer";
    case EditKind::Float: return "Float";
    case EditKind::Boolean: return "Boolean";
    case EditKind::Json: return "List/map (JSON)";
    case EditKind::Bytes: return "Bytes (hex)";
    case EditKind::Null: return "Null (remove)";
    case EditKind::Keep: return "";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a missing kind.
  return "";
}

std::vector<PropertyEditRow> property_edit_rows(const BoltValue::Map& properties) {
  std::vector<PropertyEditRow> rows;
  rows.reserve(properties.size());
  for (const auto& [key, v] : properties) {
    // Each row starts as an empty String row; the String case therefore sets only the text, and
    // the Null case only the kind.
    PropertyEditRow row{key, {}, EditKind::String, std::nullopt};
    switch (v.kind()) {
      case Kind::Bool: row.text = v.as_bool() ? "true" : "false", row.kind = EditKind::Boolean; break;
      case Kind::Int: row.text = std::to_string(v.as_int()), row.kind = EditKind::Integer; break;
      // A whole float loses its fraction in the text (2.0 shows as "2"), so the row's kind is what
      // tells it from an integer.
      case Kind::Float: row.text = shortest_fixed(v.as_float()), row.kind = EditKind::Float; break;
      case Kind::String: row.text = v.as_string(); break;
      case Kind::Null: row.kind = EditKind::Null; break;
      case Kind::Bytes: row.text = hex(v.as_bytes()), row.kind = EditKind::Bytes; break;
      case Kind::List:
      case Kind::Map:
        if (auto t = table_summary(v)) {
          // The summary cannot be turned back into the table, so the row carries the value itself.
          row.text = *t, row.kind = EditKind::Keep, row.stored_value = v;
        } else {
          row.text = compact_json(v), row.kind = EditKind::Json;
        }
        break;
      case Kind::Struct: row.text = compact_json(v), row.kind = EditKind::Keep, row.stored_value = v; break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<TimePoint> value_as_time_point(const BoltValue& v) {
  // Plain numbers have no clock, so both positions are the number itself.
  if (v.is(Kind::Int)) return TimePoint{static_cast<double>(v.as_int()), static_cast<double>(v.as_int()), TimeKind::Number};
  if (v.is(Kind::Float)) {
    if (!std::isfinite(v.as_float())) return std::nullopt;
    return TimePoint{v.as_float(), v.as_float(), TimeKind::Number};
  }
  const BoltStruct* s = struct_of(v);
  if (!s) return std::nullopt;
  auto f = [&](std::size_t i) { return number_field(*s, i); };
  switch (s->signature) {
    case 'D':
      // The field counts days: day 1 lies at 86,400,000 ms on both clocks.
      if (auto d = f(0)) return TimePoint{*d * 86'400'000.0, *d * 86'400'000.0, TimeKind::Date};
      break;
    case 'F':
      if (auto sec = f(0), ns = f(1), o = f(2); sec && ns && o) {
        // Here the seconds are on the wall clock, and the offset is taken off to get the instant.
        // Seconds 7200 with offset 3600 give the instant 3,600,000 ms and the wall time 7,200,000
        // ms.
        return TimePoint{(*sec - *o) * 1000 + *ns / 1e6, *sec * 1000 + *ns / 1e6, TimeKind::DateTime};
      }
      break;
    case 'I':
      if (auto sec = f(0), ns = f(1), o = f(2); sec && ns && o) {
        // The reverse of 'F': the seconds are already UTC and the offset is added for the wall
        // clock. Seconds 3600 with offset 3600 give the same two positions as the example above.
        return TimePoint{*sec * 1000 + *ns / 1e6, (*sec + *o) * 1000 + *ns / 1e6, TimeKind::DateTime};
      }
      break;
    case 'f':
    case 'i':
      if (auto sec = f(0), ns = f(1); sec && ns) {
        // Only the seconds and nanoseconds are read, so both positions are equal.
        return TimePoint{*sec * 1000 + *ns / 1e6, *sec * 1000 + *ns / 1e6, TimeKind::DateTime};
      }
      break;
    case 'd':
      if (auto sec = f(0), ns = f(1); sec && ns) {
        return TimePoint{*sec * 1000 + *ns / 1e6, *sec * 1000 + *ns / 1e6, TimeKind::LocalDateTime};
      }
      break;
    case 'T':
      // The first field is nanoseconds of the local day, the offset is in seconds. An instant just
      // after midnight can be negative: 0 with offset 3600 gives -3,600,000 ms.
      if (auto n = f(0), o = f(1); n && o) return TimePoint{*n / 1e6 - *o * 1000, *n / 1e6, TimeKind::Time};
      break;
    case 't':
      if (auto n = f(0)) return TimePoint{*n / 1e6, *n / 1e6, TimeKind::LocalTime};
      break;
    default: break;
  }
  return std::nullopt;
}

// Follows the rules of number_field: an index past the end, another kind or a float that is not
// finite gives nothing.
std::optional<double> list_number_at(const BoltValue::List& list, std::size_t index) {
  if (index >= list.size()) return std::nullopt;
  const BoltValue& v = list[index];
  if (v.is(Kind::Int)) return static_cast<double>(v.as_int());
  if (v.is(Kind::Float) && std::isfinite(v.as_float())) return v.as_float();
  return std::nullopt;
}

std::string number_text(double x) {
  if (!std::isfinite(x)) x = 0;
  const double a = std::fabs(x);
  // Zero is kept out of the scientific branch, which it would otherwise enter as smaller than a
  // thousandth.
  if (a >= 1e6 || (x != 0 && a < 1e-3)) {
    std::string t = fmt::format("{:.3e}", x);
    // "1.235e+06" becomes "1.235e6", "4.000e-04" becomes "4.000e-4".
    const std::size_t e = t.find('e');
    std::string exp = t.substr(e + 1);
    // The sign is noted and removed first, since the leading zeros to strip stand behind it.
    const bool negative = exp[0] == '-';
    if (exp[0] == '+' || exp[0] == '-') exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return t.substr(0, e + 1) + (negative ? "-" : "") + exp;
  }
  // The branch was chosen before rounding, so 999999.9996 is still written in plain form, as
  // "1000000".
  const double r = std::round(x * 1000) / 1000;
  // Going through an integer drops the fraction and also the sign of a negative zero: -0.0 gives
  // "0".
  if (r == std::trunc(r)) {
    if (r >= 9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (r <= -9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(r));
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, r);
  return std::string(buf, res.ptr);
}

std::string schedule_cell_text(const BoltValue& v) {
  switch (v.kind()) {
    // A null leaves the label empty, where a summary would say "null".
    case Kind::Null: return {};
    case Kind::String: return v.as_string();
    case Kind::Int: return number_text(static_cast<double>(v.as_int()));
    case Kind::Float: return number_text(v.as_float());
    default: break;
  }
  if (const BoltStruct* s = struct_of(v); s && s->signature == kNodeSignature) {
    auto n = graph_node_from_value(v);
    return n ? caption_property(*n, std::nullopt) : std::string();
  }
  // Tables come here too and are written as full JSON, not as their summary.
  return compact_json(v);
}

}  // namespace qdb::app
