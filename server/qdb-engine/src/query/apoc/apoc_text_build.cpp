// Texts built from parts: padding, repeating, joining and %-templates.
// Widths and counts are in characters. A result is held whole in memory, so
// one above kMaxBuiltText is refused before anything is allocated.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "text/unicode.h"
#include "value/float_text.h"

namespace qdb::apoc {
namespace {

// Builds texts by padding, repeating, joining and filling %-templates, each with a guard on the
// size of the result. Padding and repeating work out the exact byte size first and reserve it
// once. Templates are measured while they grow, since the length of a parameter's text is not
// known beforehand. Joining uses the room given by query_text_room instead of the fixed limit, and
// polls the query control on long lists. append_fixed_float is also used by number formatting, and
// relies on its callers to bound the precision.
constexpr std::uint64_t kMaxBuiltText = 16u << 20;
constexpr std::uint64_t kMaxPrecision = 65535;

EngineError too_long(std::string_view name) {
  return query_error("{}(): the result would be longer than 16 MiB", name);
}

// The byte length of the first `chars` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  // Stops at the end of the text when it has fewer characters. Two characters of "éab" take 3
  // bytes.
  for (std::size_t i = 0; i < chars && pos < s.size(); ++i) decode_utf8(s, pos);
  return pos;
}

Result<Value> pad(std::string_view name, std::vector<Value>& args, bool left) {
  if (args.size() != 2 && args.size() != 3) {
    return Unexpected(query_error("{}() takes 2 or 3 arguments, got {}", name, args.size()));
  }
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  const std::int64_t width = QDB_TRY(apoc_count_arg(name, args[1]));
  std::string fill = " ";
  if (args.size() == 3) {
    // A NULL fill leaves the single space in place.
    if (auto given = QDB_TRY(apoc_string_arg(name, args[2]))) fill = std::move(*given);
  }
  const std::size_t n = utf8_length(*text);
  // The sign is tested before the cast, which would turn a negative width into a huge one. An
  // empty fill must leave here too, or the division by fill_chars below would be by zero.
  if (width <= 0 || static_cast<std::uint64_t>(width) <= n || fill.empty()) return Value::string(*text);
  const std::uint64_t k = static_cast<std::uint64_t>(width) - n;
  const std::size_t fill_chars = utf8_length(fill);
  // Padding "abc" to 8 with "xy" needs k = 5 characters: 2 whole fills and 1 character more, so
  // the left form is "xyxyxabc" and the right form "abcxyxyx".
  const std::uint64_t whole = k / fill_chars;
  const std::size_t rest_bytes = prefix_bytes(fill, k % fill_chars);
  std::uint64_t size = 0;
  // Each step is checked for overflow, because a wrapped size could look small enough to pass the
  // limit.
  if (__builtin_mul_overflow(whole, fill.size(), &size) || __builtin_add_overflow(size, rest_bytes, &size) ||
      __builtin_add_overflow(size, text->size(), &size) || size > kMaxBuiltText) {
    return Unexpected(too_long(name));
  }
  std::string out;
  out.reserve(size);
  if (!left) out += *text;
  for (std::uint64_t i = 0; i < whole; ++i) out += fill;
  out.append(fill, 0, rest_bytes);
  if (left) out += *text;
  return Value::string(out);
}

// The digits after the first '.' of a specification; 6 when there are none
// or they do not fit in 64 bits.
std::uint64_t precision_of(std::string_view spec) {
  const std::size_t dot = spec.find('.');
  if (dot == std::string_view::npos) return 6;
  std::size_t end = dot + 1;
  while (end < spec.size() && spec[end] >= '0' && spec[end] <= '9') ++end;
  std::uint64_t p = 0;
  const auto [ptr, ec] = std::from_chars(spec.data() + dot + 1, spec.data() + end, p);
  // "08.3" gives 3, the digits before the point being ignored; "8." gives 6.
  if (end == dot + 1 || ec != std::errc()) return 6;
  return p;
}

double format_float_param(const Value& v) {
  if (v.is(Value::Kind::Float)) return v.as_float();
  if (v.is(Value::Kind::Int)) return static_cast<double>(v.as_int());
  // Text that is not a number counts as 0.0, as do NULL and booleans.
  if (v.is(Value::Kind::String)) return parse_float_text(v.as_string()).value_or(0.0);
  return 0.0;
}


void append_hex(std::uint64_t u, bool upper, std::string& out) {
  // 16 hex digits hold any 64-bit value. A negative integer arrives cast to unsigned, so -1 prints
  // as sixteen f.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
  for (char* p = buf; p < r.ptr; ++p) out += upper && *p >= 'a' ? static_cast<char>(*p - 32) : *p;
}

}  // namespace

void append_fixed_float(double f, std::uint64_t precision, std::string& out) {
  // NaN and the infinities are spelled out here, so their text does not depend on std::to_chars.
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // 310 integer digits at most, a sign and a point.
  const std::size_t at = out.size();
  // Digits are written straight behind the text already in `out`; the second resize cuts off the
  // unused tail.
  out.resize(at + 320 + precision);
  const auto r = std::to_chars(out.data() + at, out.data() + out.size(), f, std::chars_format::fixed,
                               static_cast<int>(precision));
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
}

Result<Value> text_lpad(std::string_view name, std::vector<Value>& args) { return pad(name, args, true); }
Result<Value> text_rpad(std::string_view name, std::vector<Value>& args) { return pad(name, args, false); }

Result<Value> text_repeat(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  const std::int64_t count = QDB_TRY(apoc_count_arg(name, args[1]));
  // Also keeps a negative count from the unsigned cast below.
  if (count <= 0) return Value::string("");
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(count), text->size(), &size) || size > kMaxBuiltText) {
    return Unexpected(too_long(name));
  }
  std::string out;
  out.reserve(size);
  for (std::int64_t i = 0; i < count; ++i) out += *text;
  return Value::string(out);
}

Result<Value> text_join(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  // Read before the list, so a bad delimiter is reported first. A NULL delimiter joins with
  // nothing between the elements.
  const auto delimiter = QDB_TRY(apoc_string_arg(name, args[1]));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  // Elements that share one long text are each written out: the joined
  // text is held to the statement's budget as it grows.
  const std::size_t room = query_text_room();
  std::string out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // A join of millions of elements takes tens of milliseconds.
    if (i % 4096 == 4095) QDB_TRY(poll_query_control());
    if (i > 0 && delimiter) out += *delimiter;
    const Value& e = (*list)[i];
    // The min keeps the unsigned subtraction from wrapping when a delimiter has already taken
    // `out` past `room`. A string that does not fit falls through to the error branch below.
    if (e.is(Value::Kind::String) && e.as_string().size() <= room - std::min(room, out.size())) {
      out += e.as_string();
    } else if (e.is_null()) {
      out += "null";
    } else if (e.is(Value::Kind::String) || !e.plain_text_within(out, room)) {
      return Unexpected(query_text_room_error());
    }
    // Catches the delimiter and "null", which are appended without a check of their own.
    if (out.size() > room) return Unexpected(query_text_room_error());
  }
  return Value::string(out);
}

Result<Value> text_format(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(query_error("{}() takes 2 or 3 arguments, got {}", name, args.size()));
  const auto tmpl = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!tmpl) return Value::null();
  std::span<const Value> params;
  if (args[1].is(Value::Kind::List)) {
    params = args[1].as_list();
  } else if (!args[1].is_null()) {
    return Unexpected(query_error("{}() params must be a list, got {}", name, apoc_type_name(args[1])));
  }
  static constexpr std::string_view kSpecChars = "-+ 0#,.0123456789";
  const std::string_view t = *tmpl;
  // Stands in for each parameter the list is too short to supply.
  const Value null_param;
  std::string out;
  std::size_t p = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    // Tested before each step, so one step may overshoot the limit; the check after the loop
    // covers the last one.
    if (out.size() > kMaxBuiltText) return Unexpected(too_long(name));
    const char ch = t[i++];
    if (ch != '%') {
      out += ch;
      continue;
    }
    const std::size_t spec_at = i;
    while (i < t.size() && kSpecChars.find(t[i]) != std::string_view::npos) ++i;
    const std::string_view spec = t.substr(spec_at, i - spec_at);
    // A template that ends inside a specification keeps it as written: "50%" stays "50%".
    if (i == t.size()) {
      out += '%';
      out += spec;
      break;
    }
    const char c = t[i++];
    // `%n` and `%%` are handled before `p` advances, so they use up no parameter.
    if (c == 'n') {
      out += '\n';
      continue;
    }
    if (c == '%') {
      out += '%';
      continue;
    }
    const Value& param = p < params.size() ? params[p] : null_param;
    // An unknown conversion uses up a parameter as well: "%q %s" with [1, 2] gives "%q 2".
    ++p;
    switch (c) {
      case 's': out += QDB_TRY(apoc_value_text(param)); break;
      case 'd': out += std::to_string(apoc_lenient_int(param)); break;
      case 'x':
      case 'X': append_hex(static_cast<std::uint64_t>(apoc_lenient_int(param)), c == 'X', out); break;
      case 'f': {
        // The specification matters only here and when it is copied back; "%5s" gives the same
        // text as "%s".
        const std::uint64_t precision = precision_of(spec);
        if (precision > kMaxPrecision) {
          return Unexpected(query_error("{}(): a %f precision above {} is refused", name, kMaxPrecision));
        }
        append_fixed_float(format_float_param(param), precision, out);
        break;
      }
      // Only the boolean true prints "true"; the string "true" prints "false".
      case 'b': out += param.is(Value::Kind::Bool) && param.as_bool() ? "true" : "false"; break;
      default:
        out += '%';
        out += spec;
        out += c;
        break;
    }
  }
  if (out.size() > kMaxBuiltText) return Unexpected(too_long(name));
  return Value::string(out);
}

}  // namespace qdb::apoc
