// Number formatting with grouping and fixed decimals, lenient number
// parsing, and Roman numerals. No locale is used.
#include <charconv>
#include <cmath>
#include <limits>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "text/unicode.h"
#include "value/float_text.h"

namespace qdb::apoc {
namespace {

// Formats numbers by a small pattern, parses them back from loosely written text, and converts
// between integers and Roman numerals. A pattern is first reduced to three facts (grouping, a
// point, a count of decimals), which number_format then applies on separate paths for integers and
// floats. Both parsers strip white space and commas before they read the text, and answer NULL
// when it is no number. The Roman conversions report an error for input they cannot convert.
constexpr std::size_t kMaxFormatDecimals = 65535;

struct NumberPattern {
  bool grouping = false;
  // Kept apart from `decimals` because "0." has a point and no decimals: a float is then written
  // in fixed form with none, while without a point it goes through append_float_text.
  bool point = false;
  std::size_t decimals = 0;
};

// Only the presence of a comma and the part after the first point matter: "#,##0.00" gives
// grouping and 2 decimals. Characters other than `0` and `#` after the point are not counted.
NumberPattern read_pattern(std::string_view p) {
  NumberPattern out;
  out.grouping = p.find(',') != std::string_view::npos;
  const std::size_t dot = p.find('.');
  out.point = dot != std::string_view::npos;
  if (out.point) {
    for (std::size_t i = dot + 1; i < p.size(); ++i) out.decimals += p[i] == '0' || p[i] == '#' ? 1 : 0;
  }
  return out;
}

// Digits with a `,` before every digit followed by a multiple of three.
void append_grouped(std::string_view digits, std::string& out) {
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For "1234567" the commas fall before index 1 (6 digits left) and index 4 (3 left), giving
    // "1,234,567". The test on i keeps "123" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

std::string without_spaces_and_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(s, pos);
    // Commas go wherever they stand, so "1,2 3" becomes "123".
    if (c == ',' || is_white_space(c)) continue;
    out.append(s.substr(at, pos - at));
  }
  return out;
}

int roman_value(char c) {
  switch (c) {
    case 'I': return 1;
    case 'V': return 5;
    case 'X': return 10;
    case 'L': return 50;
    case 'C': return 100;
    case 'D': return 500;
    case 'M': return 1000;
    default: return 0;
  }
}

}  // namespace

Result<Value> number_format(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes at least 1 argument, got 0", name));
  const Value& v = args[0];
  if (v.is_null()) return Value::null();
  NumberPattern pattern;
  if (args.size() > 1 && args[1].is(Value::Kind::String)) pattern = read_pattern(args[1].as_string());
  std::string out;
  if (v.is(Value::Kind::Int)) {
    const std::int64_t i = v.as_int();
    // Negated as unsigned, since the smallest int64 has no positive counterpart: it becomes
    // 9223372036854775808 without signed overflow.
    const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    const std::string digits = std::to_string(magnitude);
    if (i < 0) out += '-';
    if (pattern.grouping) {
      append_grouped(digits, out);
    } else {
      out += digits;
    }
    // An integer has no fraction to round, so zeros are appended: 5 with "0.00" gives "5.00". With
    // "0." no point is written.
    if (pattern.point && pattern.decimals > 0) {
      out += '.';
      out.append(pattern.decimals, '0');
    }
    return Value::string(out);
  }
  if (!v.is(Value::Kind::Float)) {
    return Unexpected(query_error("{}() expects a number, got {}", name, apoc_type_name(v)));
  }
  std::string text;
  if (pattern.point) {
    // Must come before append_fixed_float, which sizes its buffer by the precision and narrows it
    // to int.
    if (pattern.decimals > kMaxFormatDecimals) {
      return Unexpected(query_error("{}(): more than {} decimals are refused", name, kMaxFormatDecimals));
    }
    append_fixed_float(v.as_float(), pattern.decimals, text);
  } else {
    append_float_text(v.as_float(), text);
  }
  std::string_view rest = text;
  // The sign is split off before grouping, which counts characters: "-123" would otherwise become
  // "-,123".
  if (rest.starts_with('-')) {
    out += '-';
    rest.remove_prefix(1);
  }
  const std::size_t dot = rest.find('.');
  // Without a point, `dot` is npos and substr takes all of the text.
  const std::string_view whole = rest.substr(0, dot);
  if (pattern.grouping) {
    append_grouped(whole, out);
  } else {
    out += whole;
  }
  if (dot != std::string_view::npos) out += rest.substr(dot);
  return Value::string(out);
}

Result<Value> number_parse_int(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes at least 1 argument, got 0", name));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  if (const auto i = apoc_signed_digits(without_spaces_and_commas(*text))) return Value::integer(*i);
  return Value::null();
}

Result<Value> number_parse_float(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes at least 1 argument, got 0", name));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  if (const auto f = parse_float_text(without_spaces_and_commas(*text))) return Value::float64(*f);
  return Value::null();
}

Result<Value> number_arabic_to_roman(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const Value& v = args[0];
  std::int64_t n = 0;
  switch (v.kind()) {
    case Value::Kind::Null: return Value::null();
    case Value::Kind::Int:
    case Value::Kind::Float: n = apoc_lenient_int(v); break;
    case Value::Kind::String: {
      const auto i = apoc_signed_digits(trim_white_space(v.as_string()));
      if (!i) return Unexpected(query_error("{}(): not a number", name));
      n = *i;
      break;
    }
    default: return Unexpected(query_error("{}() expects a number, got {}", name, apoc_type_name(v)));
  }
  // Below 1 the loop would write nothing, and from 4000 on it would write four or more M in a row.
  if (n < 1 || n > 3999) return Unexpected(query_error("{}(): {} out of range (1..3999)", name, n));
  // Must stay in descending order, with the subtractive pairs between the single symbols, because
  // the loop takes the largest row that fits. 1994 goes through 1000, 900, 90 and 4 to "MCMXCIV".
  static constexpr std::pair<int, std::string_view> kRows[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"},
  };
  std::string out;
  for (const auto& [value, symbols] : kRows) {
    while (n >= value) {
      out += symbols;
      n -= value;
    }
  }
  return Value::string(out);
}

Result<Value> number_roman_to_arabic(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  const std::string_view t = trim_white_space(*text);
  std::vector<int> values;
  values.reserve(t.size());
  for (std::size_t pos = 0; pos < t.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(t, pos);
    // Characters outside ASCII become 0, which roman_value rejects. A bare cast would cut U+0149
    // down to 0x49, the letter I.
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c < 128 ? c : 0);
    const int value = roman_value(upper);
    if (value == 0) {
      return Unexpected(query_error("{}(): `{}` is not a Roman numeral", name, t.substr(at, pos - at)));
    }
    values.push_back(value);
  }
  std::int64_t total = 0;
  int largest = 0;
  // Read from the right, a numeral smaller than the largest seen so far is subtracted: "XIV" is 5
  // - 1 + 10 = 14. The order is not checked, so "IIX" gives 8, and empty text gives 0.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (*it < largest) {
      total -= *it;
    } else {
      total += *it;
      largest = *it;
    }
  }
  return Value::integer(total);
}

}  // namespace qdb::apoc
