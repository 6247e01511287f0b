/*
 * Checks property rows typed as text and builds a property map from them, or returns the first
 * problem as a sentence. parse_edit_rows drives the work: it trims the key and text, picks a
 * reader by the row's kind and adds the value in row order. The readers know nothing of rows; they
 * signal failure by an empty optional or a message, and parse_edit_rows puts the key in front.
 * JSON text passes a depth check before parsing and is then converted recursively. The same
 * trimming serves the splitting of label lists.
 */
#include "explore/value_entry.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace qdb::app {
namespace {

using bolt::BoltValue;

// The code points trim_white strips. The zero-width space U+200B is not among them, so it stays in
// the text.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; a stray byte is its own.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The top bits of the lead byte give the length, and each continuation byte adds six bits: E2 80
  // 83 has length 3 and gives 2 << 12 | 0 << 6 | 3 = 0x2003, an em space. `i` must lie inside `s`.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below from
  // reading past the end.
  if (i + n > s.size()) return {b, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Reads the whole text as a signed 64-bit decimal number or gives nothing: "+7" gives 7, while
// empty text, "12x" and 9223372036854775808 fail.
std::optional<std::int64_t> read_integer(std::string_view t) {
  // from_chars takes a "-" but no "+"; after a "+" a digit must follow.
  const bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || (plus && t.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops without an error at the first character it cannot use, so the end pointer has
  // to be checked too.
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The number, "enter a number" or "enter a finite number".
std::variant<double, const char*> read_float(std::string_view t) {
  const bool plus = t.starts_with('+');
  if (plus) t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || (plus && t.front() == '-')) return "enter a number";
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Out of range passes this test because from_chars still moves ptr past the number, which shows
  // whether anything trails it.
  if (r.ptr != t.data() + t.size() || (r.ec != std::errc{} && r.ec != std::errc::result_out_of_range)) {
    return "enter a number";
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value; only overflow is refused.
    const std::string copy(t);
    // from_chars leaves `v` unchanged when out of range, and strtod needs a terminated string,
    // hence the copy. 1e400 becomes infinity and is refused below; 1e-400 becomes 0.
    v = std::strtod(copy.c_str(), nullptr);
  }
  // from_chars also accepts "inf" and "nan"; they end here.
  if (!std::isfinite(v)) return "enter a finite number";
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> read_hex(std::string_view t) {
  if (t.starts_with("0x")) t.remove_prefix(2);
  // The even length is what lets the loop read t[i + 1]. Empty text, or a bare "0x", gives zero
  // bytes.
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = t[i] == '+' ? 0 : hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Deeper than the limit, counted over brackets outside strings: checked
// before parsing, so a pasted run of "[" costs one pass and no more.
bool nests_too_deep(std::string_view t) {
  // Only the depth is judged, not whether brackets pair up; that is left to the parser. With a
  // limit of 60, the 61st open level returns true.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : t) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_ENTRY_JSON_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::variant<BoltValue, std::string> read_json(std::string_view t) {
  if (nests_too_deep(t)) return fmt::format("not valid JSON (nesting deeper than {} levels)", MAX_ENTRY_JSON_DEPTH);
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(t);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    // nlohmann prefixes its own exception id; the rest names line and column.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fmt::format("not valid JSON ({})", what);
  }
  // A lone string, number, boolean or null is valid JSON but is refused, since the editor has
  // separate kinds for those.
  if (!j.is_array() && !j.is_object()) return std::string("enter a JSON list or map");
  return json_to_bolt_value(j);
}

}  // namespace

std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    const auto [c, n] = decode_at(s, 0);
    if (!is_white(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    const auto [c, n] = decode_at(s, i);
    // The code point must end exactly where the text ends; otherwise the tail is a broken sequence
    // and is left alone.
    if (i + n != s.size() || !is_white(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Recurses once per nesting level; for typed text read_json has already bounded that depth.
BoltValue json_to_bolt_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: return BoltValue::null();
    case T::boolean: return BoltValue::boolean(j.get<bool>());
    case T::number_integer: return BoltValue::integer(j.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // The parser stores numbers without a minus sign as unsigned, so ordinary integers come this
      // way. From 2^63 up they no longer fit the signed type and become a double.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return BoltValue::integer(static_cast<std::int64_t>(u));
      return BoltValue::float64(static_cast<double>(u));
    }
    case T::number_float: return BoltValue::float64(j.get<double>());
    case T::string: return BoltValue::string(j.get<std::string>());
    case T::array: {
      BoltValue::List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(json_to_bolt_value(e));
      return BoltValue::list(std::move(out));
    }
    case T::object: {
      BoltValue::Map out;
      for (const auto& [k, v] : j.items()) out.emplace_back(k, json_to_bolt_value(v));
      return BoltValue::map(std::move(out));
    }
    default: return BoltValue::null();
  }
}

std::variant<BoltValue::Map, std::string> parse_edit_rows(const std::vector<EditRow>& rows) {
  BoltValue::Map out;
  std::size_t number = 0;
  for (const EditRow& row : rows) {
    // Counted before blank rows are skipped, so the number in the message matches the row's place
    // in the list.
    ++number;
    const std::string_view key = trim_white(row.key);
    const std::string_view text = trim_white(row.text);
    if (key.empty()) {
      if (!text.empty()) return fmt::format("Row {} needs a key.", number);
      continue;
    }
    // `out` holds the rows accepted so far. Keys are compared after trimming, so "a" and " a "
    // clash.
    for (const auto& [k, v] : out) {
      if (k == key) return fmt::format("The key {} appears twice.", key);
    }
    const auto fail = [&](std::string_view why) { return fmt::format("{}: {}", key, why); };
    BoltValue value;
    switch (row.kind) {
      // Strings take the untrimmed text, because white space at the ends may belong to the value;
      // the other typed kinds read the trimmed `text`.
      case ValueKind::String: value = BoltValue::string(row.text); break;
      case ValueKind::Integer: {
        const auto v = read_integer(text);
        if (!v) return fail("enter a whole number between \u22122\u2076\u00b3 and 2\u2076\u00b3\u22121");
        value = BoltValue::integer(*v);
        break;
      }
      case ValueKind::Float: {
        const auto v = read_float(text);
        if (const auto* why = std::get_if<const char*>(&v)) return fail(*why);
        value = BoltValue::float64(std::get<double>(v));
        break;
      }
      case ValueKind::Boolean: {
        std::string lower(text);
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "true" && lower != "false") return fail("enter true or false");
        value = BoltValue::boolean(lower == "true");
        break;
      }
      case ValueKind::Json: {
        auto v = read_json(text);
        if (auto* why = std::get_if<std::string>(&v)) return fail(*why);
        value = std::move(std::get<BoltValue>(v));
        break;
      }
      case ValueKind::Bytes: {
        auto v = read_hex(text);
        if (!v) return fail("enter hex pairs, like 00ff10");
        value = BoltValue::bytes(std::move(*v));
        break;
      }
      // Moves on before the key is added, so the property is absent from the result.
      case ValueKind::Null: continue;
      case ValueKind::Keep:
        if (!row.stored_value) return fail("cannot be edited here");
        value = *row.stored_value;
        break;
    }
    out.emplace_back(std::string(key), std::move(value));
  }
  // Checked on the finished list, so blank and null rows do not count towards the limit.
  if (out.size() > MAX_ELEMENT_PROPERTIES) {
    return fmt::format("An element can have at most {} properties.", MAX_ELEMENT_PROPERTIES);
  }
  return out;
}

std::vector<std::string> split_label_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Running one step past the last character lets the end of the text close the final piece.
  // "Person, :Admin" splits into "Person", " " and "Admin", and the blank one is dropped.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ':') {
      const std::string_view piece = trim_white(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace qdb::app
