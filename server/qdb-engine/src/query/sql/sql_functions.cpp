/*
 * Evaluates the SQL scalar functions over argument values that are already computed. A table built
 * on first use maps a lower-case name to a captureless lambda, which hands the name and the
 * arguments to one of the helpers in the unnamed namespace. A typical helper checks the argument
 * count, converts each argument to text, integer or number, returns NULL when a conversion gives
 * an empty optional, and then computes; QDB_TRY passes an error straight up. What outlives a call
 * is the table, shared by the threads, and one compiled regular expression per thread.
 */
#include "query/sql/sql_functions.h"

#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <compare>
#include <unordered_map>

#include "query/sql/sql_convert.h"
#include "query/sql/sql_function_helpers.h"
#include "query/sql/sql_pattern.h"
#include "text/regex/regex.h"
#include "text/unicode.h"
#include "value/value_order.h"
#include "value/value_index.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

using Args = std::vector<Value>;
// 16,777,216 bytes. The tests against it use >, so a result of exactly this size still passes.
constexpr std::size_t kMaxResultBytes = std::size_t{16} * 1024 * 1024;

// The name is passed along so that the error can carry it; an empty hi sets no upper bound.
Result<> arity(std::string_view name, const Args& a, std::size_t lo, std::optional<std::size_t> hi) {
  return sql_check_arity(name, a.size(), lo, hi);
}

// decode_utf8 moves i forward, which is why the loop has no increment of its own. The byte count
// is an upper bound for the number of code points, so out never reallocates: "héllo" reserves 6
// and fills 5.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(decode_utf8(s, i));
  return out;
}

// Turns cps[from, from + count) back into UTF-8. The second loop test clips at the end of cps, so
// a count that reaches too far is harmless, but from + count itself must not wrap.
std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count && i < cps.size(); ++i) append_utf8(cps[i], out);
  return out;
}

// Only NaN turns into NULL; an infinity stays a Float. So power(-8, 0.5), which has no real
// result, is NULL.
Value float_or_null(double y) { return std::isnan(y) ? Value::null() : Value::float64(y); }

// --- Numbers.

Result<Value> fn_log(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, 2));
  // With one argument the base is 10, and the shared frame of the one-argument functions does the
  // count, NULL and NaN handling.
  if (a.size() == 1) return unary_float_function(name, a, [](double x) { return std::log10(x); });
  // The base comes first: log(2, 8) is ln 8 / ln 2 = 3. Both arguments are converted before the
  // NULL test, so a second argument of the wrong type is an error even when the first is NULL.
  // log(1, 1) divides 0 by 0 and ends as NULL.
  const auto b = QDB_TRY(sql_number_arg(name, a[0]));
  const auto x = QDB_TRY(sql_number_arg(name, a[1]));
  if (!b || !x) return Value::null();
  return float_or_null(std::log(*x) / std::log(*b));
}

// The shared frame of power and atan2. f is a plain function pointer, so a lambda given here must
// capture nothing.
Result<Value> fn_binary_float(std::string_view name, const Args& a, double (*f)(double, double)) {
  QDB_TRY(arity(name, a, 2, 2));
  const auto x = QDB_TRY(sql_number_arg(name, a[0]));
  const auto y = QDB_TRY(sql_number_arg(name, a[1]));
  if (!x || !y) return Value::null();
  return float_or_null(f(*x, *y));
}

// An Integer brought to a multiple of 10^k (k > 0) in integer arithmetic,
// saturated at the 64-bit bounds.
std::int64_t integer_to_power(std::int64_t x, std::int64_t k, bool round) {
  // 10^38 is the largest power of ten a signed 128-bit integer holds. Past it the result is 0
  // anyway, since no 64-bit value reaches half of such a power.
  if (k > 38) return 0;
  __int128 p = 1;
  for (std::int64_t i = 0; i < k; ++i) p *= 10;
  const __int128 v = x;
  __int128 q = v / p;
  const __int128 r = v % p;
  // Halves go away from zero. The step takes its sign from v and not from q, because q may be 0:
  // for x = -7, k = 1 the quotient is 0 and the remainder -7, so q becomes -1 and the result -10.
  // For x = -25 it goes from -2 to -3, giving -30.
  if (round && (r < 0 ? -r : r) * 2 >= p) q += v < 0 ? -1 : 1;
  const __int128 out = q * p;
  // Rounding up can leave the 64-bit range: 9223372036854775807 to the nearest ten is
  // 9223372036854775810, which becomes INT64_MAX.
  if (out > INT64_MAX) return INT64_MAX;
  if (out < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(out);
}

// Serves round and trunc, and picks the arithmetic by the kind of the first argument. An Int stays
// an Int and never passes through a double, which could not hold every 64-bit value. A missing
// digit count means 0; a NULL one makes the result NULL.
Result<Value> fn_round(std::string_view name, const Args& a, bool round) {
  QDB_TRY(arity(name, a, 1, 2));
  std::int64_t d = 0;
  if (a.size() == 2) {
    const auto given = QDB_TRY(sql_int_arg(name, a[1]));
    if (!given) return Value::null();
    d = *given;
  }
  const Value& x = a[0];
  if (x.is_null()) return Value::null();
  if (x.is(Value::Kind::Int)) {
    // An integer has no decimals to drop, so only a negative digit count changes it: round(1250,
    // -2) is 1300.
    if (d >= 0) return x;
    // Negating INT64_MIN would overflow. INT64_MAX stands in for it with the same outcome, as both
    // are far past the 38 digits where the result is 0.
    return Value::integer(integer_to_power(x.as_int(), d == INT64_MIN ? INT64_MAX : -d, round));
  }
  // Only rounding stays in decimal arithmetic; trunc of a Decimal goes on to the float path and
  // gives a Float.
  if (round && x.is(Value::Kind::Decimal)) {
    auto r = DecimalVal::round(x.as_decimal(), d, RoundingMode::HalfUp);
    if (!r) return Unexpected(sql_decimal_function_error(name, r.error()));
    return Value::decimal(*r);
  }
  const auto f = QDB_TRY(sql_number_arg(name, x));
  if (!f) return Value::null();
  // The clamp keeps the scale finite and above zero, so neither the product nor the division below
  // meets a scale of 0 or infinity.
  const double scale = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(d, -300, 300)));
  const double y = *f * scale;
  // Beyond the float range the digits asked for are not there to drop.
  if (!std::isfinite(y)) return float_or_null(*f);
  // For 3.14159 and d = 2 the scale is 100, y is 314.159, and 314 / 100 gives 3.14. std::round
  // takes halves away from zero, so -2.5 becomes -3 where trunc gives -2.
  return float_or_null((round ? std::round(y) : std::trunc(y)) / scale);
}

// --- Text.

Result<Value> fn_concat(std::string_view name, const Args& a) {
  std::string out;
  // There is no count check here: without arguments the loop does not run and the result is an
  // empty text.
  for (const Value& v : a) {
    const auto t = QDB_TRY(sql_text_arg(name, v));
    // NULL adds nothing, so concat('a', NULL, 'b') is 'ab', whereas the || operator in fn_cat
    // gives NULL.
    if (t) out += *t;
    if (out.size() > kMaxResultBytes) return Unexpected(sql_function_error(name, "the result would be larger than 16 MiB"));
  }
  return Value::string(out);
}

// A NULL separator makes the whole result NULL, while a NULL value is skipped together with its
// separator: concat_ws('-', 'a', NULL, 'b') is 'a-b'.
Result<Value> fn_concat_ws(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, std::nullopt));
  const auto sep = QDB_TRY(sql_text_arg(name, a[0]));
  if (!sep) return Value::null();
  std::string out;
  // A flag rather than a test for an empty out: an empty first value still counts as a value, so
  // concat_ws(',', '', 'b') is ',b'.
  bool first = true;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const auto t = QDB_TRY(sql_text_arg(name, a[i]));
    if (!t) continue;
    if (!first) out += *sep;
    out += *t;
    first = false;
    if (out.size() > kMaxResultBytes) return Unexpected(sql_function_error(name, "the result would be larger than 16 MiB"));
  }
  return Value::string(out);
}

// The || operator: one NULL side makes the result NULL. The fixed name makes errors show the
// operator and not the table's name for it.
Result<Value> fn_cat(const Args& a) {
  QDB_TRY(arity("||", a, 2, 2));
  const auto l = QDB_TRY(sql_text_arg("||", a[0]));
  const auto r = QDB_TRY(sql_text_arg("||", a[1]));
  if (!l || !r) return Value::null();
  return Value::string(*l + *r);
}

// bytes is set for octet_length. A Bytes value counts its bytes under both names; a List counts
// its elements only under length.
Result<Value> fn_length(std::string_view name, const Args& a, bool bytes) {
  QDB_TRY(arity(name, a, 1, 1));
  if (a[0].is(Value::Kind::Bytes)) return Value::integer(static_cast<std::int64_t>(a[0].as_bytes().size()));
  if (!bytes && a[0].is(Value::Kind::List)) return Value::integer(static_cast<std::int64_t>(a[0].as_list().size()));
  // A text is measured where it is, without the copy its conversion makes.
  if (a[0].is(Value::Kind::String)) {
    // 'é' has length 1 and octet_length 2.
    const std::string_view t = a[0].as_string();
    return Value::integer(static_cast<std::int64_t>(bytes ? t.size() : utf8_length(t)));
  }
  const auto t = QDB_TRY(sql_text_arg(name, a[0]));
  return bytes ? text_byte_length(t, Value::null()) : text_char_length(t, Value::null());
}

// Works out a window [begin, begin + length) in code points and then clips it to the string.
// substr('hello', 2, 3) gives begin 1, length 3 and 'ell'; substr('hello', -3, 2) gives begin 2
// and 'll'.
Result<Value> fn_substr(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 2, 3));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  const auto start = QDB_TRY(sql_int_arg(name, a[1]));
  std::optional<std::int64_t> len_arg;
  if (a.size() == 3) {
    len_arg = QDB_TRY(sql_int_arg(name, a[2]));
    // Tested here because an empty len_arg further down means that no length was given, which is
    // another case than a length of NULL.
    if (!len_arg) return Value::null();
  }
  if (!s || !start) return Value::null();
  const std::vector<char32_t> cps = code_points(*s);
  // In 128 bits: 64-bit extremes overflow the sums below.
  const __int128 n = static_cast<__int128>(cps.size());
  // Without a length the rest of the string is taken, however far before
  // its first character the start lies: nothing shortens an unbounded length.
  const bool bounded = len_arg.has_value();
  __int128 length = bounded ? static_cast<__int128>(*len_arg) : n;
  __int128 begin = 0;
  if (*start > 0) {
    begin = static_cast<__int128>(*start) - 1;
  } else if (*start == 0) {
    // Position 0 lies one before the first character and uses up one of the length:
    // substr('hello', 0, 3) keeps a length of 2 and gives 'he'.
    if (bounded && length > 0) length -= 1;
  } else {
    begin = n + *start;
    if (begin < 0) {
      // The part of the window before the first character is taken off the length: substr('hello',
      // -7, 4) starts at -2, so 2 of the 4 remain and the result is 'he'.
      if (bounded && length > 0) length = std::max<__int128>(length + begin, 0);
      begin = 0;
    }
  }
  // A negative length takes the characters before the start. For substr('hello', 4, -2), begin is
  // 3; the window becomes begin 1, length 2, which is 'el'. The new length is bounded by begin, so
  // the window cannot reach past the front.
  if (length < 0) {
    const __int128 nb = std::max<__int128>(begin + length, 0);
    length = std::min<__int128>(-length, begin);
    begin = nb;
  }
  if (begin >= n || length <= 0) return Value::string("");
  const __int128 end = std::min<__int128>(begin + length, n);
  return Value::string(encode(cps, static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The haystack comes first, the needle second. The search runs on bytes and char_position converts
// the hit: in 'héllo' the first 'l' is at byte 3 and the result is 3, the third character. No hit
// gives 0.
Result<Value> fn_instr(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 2, 2));
  if (a[0].is(Value::Kind::String) && a[1].is(Value::Kind::String)) {
    const std::string_view hay = a[0].as_string();
    return char_position(text_find(hay, a[1].as_string()), hay);
  }
  const auto hay = QDB_TRY(sql_text_arg(name, a[0]));
  const auto needle = QDB_TRY(sql_text_arg(name, a[1]));
  if (!hay || !needle) return Value::null();
  return char_position(text_find(*hay, *needle), *hay);
}

// Comparing bytes is enough, as equal UTF-8 texts have equal bytes. An empty prefix gives true.
Result<Value> fn_starts_with(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 2, 2));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  const auto p = QDB_TRY(sql_text_arg(name, a[1]));
  if (!s || !p) return Value::null();
  return Value::boolean(s->starts_with(*p));
}

// The second argument is a set of characters, not a string to cut off: trim('xyabyx', 'xy') is
// 'ab'. Without it only the space is dropped, so tabs and line breaks stay.
Result<Value> fn_trim(std::string_view name, const Args& a, bool left, bool right) {
  QDB_TRY(arity(name, a, 1, 2));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  std::optional<std::string> set = std::string(" ");
  if (a.size() == 2) set = QDB_TRY(sql_text_arg(name, a[1]));
  if (!s || !set) return Value::null();
  const std::vector<char32_t> cps = code_points(*s);
  const std::vector<char32_t> drop = code_points(*set);
  const auto in_set = [&](char32_t c) { return std::find(drop.begin(), drop.end(), c) != drop.end(); };
  // What stays is the half-open range [b, e). The right-hand loop stops at b, so a text made up
  // wholly of set characters ends with b == e and gives an empty text.
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (left && b < e && in_set(cps[b])) ++b;
  while (right && e > b && in_set(cps[e - 1])) --e;
  return Value::string(encode(cps, b, e - b));
}

// Brings a text to exactly n characters. A longer text loses its end under both names, so
// lpad('hello', 3) is 'hel'.
Result<Value> fn_pad(std::string_view name, const Args& a, bool left) {
  QDB_TRY(arity(name, a, 2, 3));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  const auto n = QDB_TRY(sql_int_arg(name, a[1]));
  std::optional<std::string> fill = std::string(" ");
  if (a.size() == 3) fill = QDB_TRY(sql_text_arg(name, a[2]));
  if (!s || !n || !fill) return Value::null();
  const std::vector<char32_t> cps = code_points(*s);
  // A negative target counts as 0 and gives an empty text.
  const std::uint64_t t = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  const std::vector<char32_t> f = code_points(*fill);
  // An empty fill cannot lengthen anything, so the text comes back as it is or cut. The test also
  // keeps f.size() from being 0 in the division below.
  if (cps.size() >= t || f.empty()) return Value::string(encode(cps, 0, static_cast<std::size_t>(std::min<std::uint64_t>(cps.size(), t))));
  // The pad's size in bytes, known before anything is allocated.
  const std::uint64_t pad_chars = t - cps.size();
  // For lpad('7', 6, 'ab') five characters are missing: two whole fills and a rest of one, which
  // gives 'ababa7'. The fill starts from its first character on either side.
  const std::uint64_t cycles = pad_chars / f.size();
  const std::size_t rest = static_cast<std::size_t>(pad_chars % f.size());
  const std::string rest_text = encode(f, 0, rest);
  std::uint64_t bytes = 0;
  // The builtins return true when the 64-bit result wraps, so a huge target cannot come out as a
  // small size and slip under the limit. This must stay ahead of the reserve.
  if (__builtin_mul_overflow(cycles, static_cast<std::uint64_t>(fill->size()), &bytes) ||
      __builtin_add_overflow(bytes, rest_text.size() + s->size(), &bytes) || bytes > kMaxResultBytes) {
    return Unexpected(sql_function_error(name, "the result would be larger than 16 MiB"));
  }
  std::string pad;
  pad.reserve(static_cast<std::size_t>(bytes));
  for (std::uint64_t i = 0; i < cycles; ++i) pad += *fill;
  pad += rest_text;
  return Value::string(left ? pad + *s : *s + pad);
}

Result<Value> fn_repeat(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 2, 2));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  const auto n = QDB_TRY(sql_int_arg(name, a[1]));
  if (!s || !n) return Value::null();
  if (*n < 1) return Value::string("");
  std::uint64_t bytes = 0;
  // As in fn_pad, the size is computed with an overflow test before memory is reserved: ten
  // million copies of 'ab' would be 20,000,000 bytes and are refused here.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(s->size()), static_cast<std::uint64_t>(*n), &bytes) ||
      bytes > kMaxResultBytes) {
    return Unexpected(sql_function_error(name, "the result would be larger than 16 MiB"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes));
  for (std::int64_t i = 0; i < *n; ++i) out += *s;
  return Value::string(out);
}

// Fields count from 1, and negative numbers count from the end: for 'a,b,c' field 2 is 'b' and
// field -1 is 'c'. A field outside the range is an empty text, not NULL.
Result<Value> fn_split_part(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 3, 3));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  const auto delim = QDB_TRY(sql_text_arg(name, a[1]));
  const auto n = QDB_TRY(sql_int_arg(name, a[2]));
  if (!s || !delim || !n) return Value::null();
  if (*n == 0) return Unexpected(sql_function_error(name, "the field number must not be zero"));
  std::vector<std::string_view> parts;
  // The parts are views into s, so s has to stay alive and unchanged until the result is built.
  const std::string_view text(*s);
  if (delim->empty()) {
    // With an empty delimiter the whole text is the one field. The loop below could not handle it:
    // an empty text is found at every position, and from would never advance.
    parts.push_back(text);
  } else {
    std::size_t from = 0;
    for (;;) {
      const std::size_t p = text.find(*delim, from);
      if (p == std::string_view::npos) break;
      parts.push_back(text.substr(from, p - from));
      from = p + delim->size();
    }
    // The piece after the last delimiter, which may be empty: 'a,b,' has the three fields 'a', 'b'
    // and ''. So parts holds at least one field.
    parts.push_back(text.substr(from));
  }
  const auto count = static_cast<std::int64_t>(parts.size());
  // With three fields, n = -1 gives index 2, while n = -4 gives -1 and falls out of range. The sum
  // cannot overflow, as count is positive and n negative.
  const std::int64_t idx = *n > 0 ? *n - 1 : count + *n;
  if (idx < 0 || idx >= count) return Value::string("");
  return Value::string(parts[static_cast<std::size_t>(idx)]);
}

Result<Value> fn_char(std::string_view name, const Args& a) {
  std::string out;
  for (const Value& v : a) {
    const auto c = QDB_TRY(sql_int_arg(name, v));
    // NULL arguments are left out, so char(72, NULL, 105) is 'Hi'; without arguments the result is
    // an empty text.
    if (!c) continue;
    // Rejects what is not a Unicode scalar value: numbers outside 0 to 0x10FFFF and the surrogates
    // 0xD800 to 0xDFFF, which UTF-8 does not encode.
    if (*c < 0 || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) {
      return Unexpected(sql_not_a_character_error(name, *c));
    }
    append_utf8(static_cast<char32_t>(*c), out);
  }
  return Value::string(out);
}

Result<Value> fn_unicode(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, 1));
  const auto s = QDB_TRY(sql_text_arg(name, a[0]));
  if (!s) return Value::null();
  // Only the first character counts: unicode('AB') is 65. When there is no first code point the
  // result is NULL.
  const auto c = text_first_code_point(*s);
  if (!c) return Value::null();
  return Value::integer(static_cast<std::int64_t>(*c));
}

// A Bytes value is shown byte for byte; everything else goes through its text form and shows its
// UTF-8 bytes, so hex('é') is 'C3A9'.
Result<Value> fn_hex(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, 1));
  std::string bytes;
  if (a[0].is(Value::Kind::Bytes)) {
    const auto b = a[0].as_bytes();
    bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    const auto s = QDB_TRY(sql_text_arg(name, a[0]));
    if (!s) return Value::null();
    bytes = *s;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // char may be signed; without the cast a byte above 127 would turn into a negative index into
    // kDigits.
    const auto u = static_cast<unsigned char>(ch);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return Value::string(out);
}

Result<Value> fn_initcap(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, 1));
  return text_initcap(QDB_TRY(sql_text_arg(name, a[0])), Value::null());
}

// NULL is answered with the text 'null', so this function does not return NULL itself.
Result<Value> fn_typeof(std::string_view name, const Args& a) {
  QDB_TRY(arity(name, a, 1, 1));
  switch (a[0].kind()) {
    case Value::Kind::Null: return Value::string("null");
    case Value::Kind::Int: return Value::string("integer");
    case Value::Kind::Float: return Value::string("real");
    case Value::Kind::String: return Value::string("text");
    case Value::Kind::Bytes: return Value::string("blob");
    default: {
      // The remaining kinds use the engine's own type name with its ASCII letters lowered.
      std::string lower(sql_type_name(a[0]));
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return Value::string(lower);
    }
  }
}

// --- Comparison.

Result<Value> fn_extreme(std::string_view name, const Args& a, bool greatest) {
  QDB_TRY(arity(name, a, 1, std::nullopt));
  // best points into the arguments, so values are compared in place and only the winner is copied
  // on return. It stays null when every argument is NULL.
  const Value* best = nullptr;
  for (const Value& v : a) {
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const auto c = sort_cmp_values(v, *best);
    // A strict comparison, so the first of several equal values is kept.
    if (greatest ? c > 0 : c < 0) best = &v;
  }
  return best == nullptr ? Value::null() : *best;
}

// SQL's min and max of other than one argument: NULL when any is NULL.
Result<Value> fn_min_max_of(const Args& a, bool max) {
  // The scan has to come first because fn_extreme skips NULLs: maxof(1, NULL) is NULL, while
  // greatest(1, NULL) is 1.
  for (const Value& v : a) {
    if (v.is_null()) return Value::null();
  }
  return fn_extreme(max ? "greatest" : "least", a, max);
}

// Answers with a boolean even for NULLs: one NULL against a value is distinct, two NULLs are not.
// Everything else is distinct when the sort order tells the values apart.
Result<Value> fn_distinct(const Args& a) {
  QDB_TRY(arity("distinct", a, 2, 2));
  if (a[0].is_null() || a[1].is_null()) return Value::boolean(a[0].is_null() != a[1].is_null());
  return Value::boolean(sort_cmp_values(a[0], a[1]) != 0);
}

// --- Patterns.

// Both texts as views, without copies, when they are strings already: the
// pattern functions run once per row.
bool both_strings(const Args& a) { return a[0].is(Value::Kind::String) && a[1].is(Value::Kind::String); }

// Takes the text, the pattern, the escape or NULL, and the fold flag, which counts only when it is
// the boolean true. Conversion errors name LIKE, the operator, in place of the table's name.
Result<Value> fn_like(const Args& a) {
  QDB_TRY(arity("like", a, 4, 4));
  const bool fold = a[3].is(Value::Kind::Bool) && a[3].as_bool();
  if (both_strings(a) && a[2].is_null()) return Value::boolean(sql_like_match(a[0].as_string(), a[1].as_string(), std::nullopt, fold));
  const auto s = QDB_TRY(sql_text_arg("LIKE", a[0]));
  const auto p = QDB_TRY(sql_text_arg("LIKE", a[1]));
  const auto e = QDB_TRY(sql_text_arg("LIKE", a[2]));
  std::optional<char32_t> escape;
  if (e) {
    // Tested ahead of the NULL check, so an escape of more or less than one character is an error
    // even when the text or the pattern is NULL.
    if (utf8_length(*e) != 1) return Unexpected(sql_function_error("LIKE", "ESCAPE takes a single character"));
    escape = text_first_code_point(*e);
  }
  if (!s || !p) return Value::null();
  return Value::boolean(sql_like_match(*s, *p, escape, fold));
}

Result<Value> fn_glob(const Args& a) {
  QDB_TRY(arity("glob", a, 2, 2));
  if (both_strings(a)) return Value::boolean(sql_glob(a[0].as_string(), a[1].as_string()));
  const auto s = QDB_TRY(sql_text_arg("GLOB", a[0]));
  const auto p = QDB_TRY(sql_text_arg("GLOB", a[1]));
  if (!s || !p) return Value::null();
  return Value::boolean(sql_glob(*s, *p));
}

// The compiled pattern, kept for the thread beside the text it came from:
// REGEXP runs once per row, nearly always with one pattern, which then
// costs a comparison instead of a cache lookup and two reference counts.
Result<const Regex*> sql_regex(std::string_view pattern) {
  struct Last {
    std::string pattern;
    SharedRegex regex;
  };
  // constinit requires the slot to be initialised at compile time, so no initialiser has to run
  // when a thread reaches this line. Each thread has its own slot, which is why no lock is taken.
  constinit thread_local ThreadOwned<Last> kept;
  Last& k = *kept;
  std::string& last_pattern = k.pattern;
  SharedRegex& last = k.regex;
  // The test of last matters at the start: last_pattern is then empty and would match an empty
  // pattern although nothing has been compiled yet.
  if (last && last_pattern == pattern) return last.get();
  auto re = Regex::compile(pattern);
  if (!re) return Unexpected(sql_function_error_text("REGEXP", re.error().text()));
  // The slot changes only after a successful compile, so a bad pattern leaves the earlier pair
  // intact. The pointer returned belongs to the slot and is good until this thread asks for a
  // different pattern; callers use it at once and do not store it.
  last = std::move(*re);
  last_pattern.assign(pattern);
  return last.get();
}

// The text comes first and the pattern second. When either is NULL the result is NULL before
// anything is compiled, so a bad pattern beside a NULL text raises no error.
Result<Value> fn_regexp(const Args& a) {
  QDB_TRY(arity("regexp", a, 2, 2));
  if (both_strings(a)) {
    const Regex* re = QDB_TRY(sql_regex(a[1].as_string()));
    return Value::boolean(re->is_match(a[0].as_string()));
  }
  const auto s = QDB_TRY(sql_text_arg("REGEXP", a[0]));
  const auto p = QDB_TRY(sql_text_arg("REGEXP", a[1]));
  if (!s || !p) return Value::null();
  const Regex* re = QDB_TRY(sql_regex(*p));
  return Value::boolean(re->is_match(*s));
}

// --- Compiler internals.

Result<Value> fn_join(const Args& a) {
  QDB_TRY(arity("join", a, 2, 2));
  // A list without elements gives NULL, whereas a list whose elements all lack a text gives an
  // empty text.
  if (!a[0].is(Value::Kind::List) || a[0].as_list().empty()) return Value::null();
  const auto sep = QDB_TRY(sql_text_arg("join", a[1]));
  if (!sep) return Value::null();
  std::string out;
  bool first = true;
  for (const Value& v : a[0].as_list()) {
    const auto t = sql_value_text(v);
    if (!t) continue;
    if (!first) out += *sep;
    out += *t;
    first = false;
    // The message names string_agg, not join, the name this function has in the table.
    if (out.size() > kMaxResultBytes) return Unexpected(sql_function_error("string_agg", "the result would be larger than 16 MiB"));
  }
  return Value::string(out);
}

// variance(values, sample, root) over the collected values, with Welford's
// update: one pass, and no cancellation when the mean is large.
Result<Value> fn_variance(const Args& a) {
  QDB_TRY(arity("variance", a, 3, 3));
  if (!a[0].is(Value::Kind::List)) return Value::null();
  // sample divides by n - 1 instead of n, and root gives the standard deviation. Only the boolean
  // true switches them on.
  const bool sample = a[1].is(Value::Kind::Bool) && a[1].as_bool();
  const bool root = a[2].is(Value::Kind::Bool) && a[2].as_bool();
  double mean = 0;
  double m2 = 0;
  std::uint64_t n = 0;
  for (const Value& v : a[0].as_list()) {
    const auto x = QDB_TRY(sql_number_arg("variance", v));
    if (!x) continue;
    ++n;
    // The mean has to change between the two factors: delta uses the old mean, the second factor
    // the new one. For 2, 4, 6 the mean goes 2, 3, 4 and m2 goes 0, 2, 8, so the sample variance
    // is 8 / 2 = 4.
    const double delta = *x - mean;
    mean += delta / static_cast<double>(n);
    m2 += delta * (*x - mean);
  }
  // n counts the values that are not NULL. A single value has a population variance of 0 but no
  // sample variance, as that would divide by 0.
  if (n == 0 || (sample && n < 2)) return Value::null();
  double var = m2 / static_cast<double>(sample ? n - 1 : n);
  // Written as a negated test so that NaN, for which var > 0 is false, also becomes 0.0 and never
  // reaches the square root.
  if (!(var > 0)) var = 0.0;
  return Value::float64(root ? std::sqrt(var) : var);
}

// Reduces the row list of a subquery to one value: no row gives NULL, one row gives that row, more
// are an error. A value that is not a list passes through unchanged.
Result<Value> fn_scalar(const Args& a) {
  if (a.empty()) return Value::null();
  if (!a[0].is(Value::Kind::List)) return a[0];
  const auto& rows = a[0].as_list();
  if (rows.empty()) return Value::null();
  if (rows.size() > 1) {
    return Unexpected(EngineError::query(
        "Quarvel.ClientError.Statement.SqlTooManyRows: a subquery used as a value returned more than one row"));
  }
  return rows[0];
}

// INTERSECT when the third argument is true, EXCEPT otherwise, both without duplicates. With left
// [1, 2, 2, 3] and right [2], keep gives [2] and its absence gives [1, 3]. The output follows the
// order of first appearance on the left.
Result<Value> fn_setop(const Args& a) {
  QDB_TRY(arity("setop", a, 3, 3));
  if (!a[0].is(Value::Kind::List) || !a[1].is(Value::Kind::List)) return Value::list({});
  const bool keep = a[2].is(Value::Kind::Bool) && a[2].as_bool();
  const std::span<const Value> left = a[0].as_list();
  ValueIndex right(a[1].as_list().size());
  for (const Value& v : a[1].as_list()) right.add(v);
  ValueIndex seen(left.size());
  std::vector<Value> out;
  for (const Value& v : left) {
    // Hashed once per value and used for both indexes.
    const std::uint64_t h = ValueIndex::hash_of(v);
    if (right.contains(v, h) != keep) continue;
    // seen drops repeats within the left side: add reports in second whether the value was new.
    if (seen.add(v, h).second) out.push_back(v);
  }
  return Value::list(std::move(out));
}

}  // namespace

// Returns a view into name, so the caller must keep the name alive. The escape \x01 ends before
// the s, which is no hex digit, so the prefix is five bytes and "\x01sql.round" gives "round".
std::optional<std::string_view> hidden_sql_suffix(std::string_view name) {
  constexpr std::string_view kPrefix = "\x01sql.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  return name.substr(kPrefix.size());
}

// The static table is initialised once, even when several threads arrive together, and is only
// read afterwards. Its keys are views of string literals and so stay valid for the whole run.
// Names are matched exactly, so the caller has to bring them in lower case.
SqlFunction find_sql_function(std::string_view name) {
  using Fn = SqlFunction;
// expr is pasted into a lambda whose parameter is called x, so an entry has to be written in terms
// of x. The outer lambda captures nothing and therefore converts to the SqlFunction pointer.
#define QDB_UNARY(fname, expr) \
  {fname, [](std::string_view n, Args& a) { return unary_float_function(n, a, [](double x) -> double { return expr; }); }}
  // A hidden function runs once per row: callers that run one over many
  // rows look it up once.
  static const std::unordered_map<std::string_view, Fn> kTable = {
      QDB_UNARY("exp", std::exp(x)),
      QDB_UNARY("ln", std::log(x)),
      QDB_UNARY("log10", std::log10(x)),
      QDB_UNARY("log2", std::log2(x)),
      QDB_UNARY("sqrt", std::sqrt(x)),
      QDB_UNARY("cbrt", std::cbrt(x)),
      QDB_UNARY("sin", std::sin(x)),
      QDB_UNARY("cos", std::cos(x)),
      QDB_UNARY("tan", std::tan(x)),
      QDB_UNARY("asin", std::asin(x)),
      QDB_UNARY("acos", std::acos(x)),
      QDB_UNARY("atan", std::atan(x)),
      QDB_UNARY("cot", 1.0 / std::tan(x)),
      QDB_UNARY("degrees", x * 57.29577951308232),
      QDB_UNARY("radians", x * 0.017453292519943295),
      {"pi",
       [](std::string_view n, Args& a) -> Result<Value> {
         QDB_TRY(arity(n, a, 0, 0));
         return Value::float64(3.141592653589793);
       }},
      {"log", [](std::string_view n, Args& a) { return fn_log(n, a); }},
      {"power",
       [](std::string_view n, Args& a) {
         return fn_binary_float(n, a, [](double x, double y) { return std::pow(x, y); });
       }},
      {"atan2",
       [](std::string_view n, Args& a) {
         return fn_binary_float(n, a, [](double x, double y) { return std::atan2(x, y); });
       }},
      {"round", [](std::string_view n, Args& a) { return fn_round(n, a, true); }},
      {"trunc", [](std::string_view n, Args& a) { return fn_round(n, a, false); }},
      {"concat", [](std::string_view n, Args& a) { return fn_concat(n, a); }},
      {"concat_ws", [](std::string_view n, Args& a) { return fn_concat_ws(n, a); }},
      {"cat", [](std::string_view, Args& a) { return fn_cat(a); }},
      {"length", [](std::string_view n, Args& a) { return fn_length(n, a, false); }},
      {"octet_length", [](std::string_view n, Args& a) { return fn_length(n, a, true); }},
      {"substr", [](std::string_view n, Args& a) { return fn_substr(n, a); }},
      {"instr", [](std::string_view n, Args& a) { return fn_instr(n, a); }},
      {"starts_with", [](std::string_view n, Args& a) { return fn_starts_with(n, a); }},
      {"trim", [](std::string_view n, Args& a) { return fn_trim(n, a, true, true); }},
      {"ltrim", [](std::string_view n, Args& a) { return fn_trim(n, a, true, false); }},
      {"rtrim", [](std::string_view n, Args& a) { return fn_trim(n, a, false, true); }},
      {"lpad", [](std::string_view n, Args& a) { return fn_pad(n, a, true); }},
      {"rpad", [](std::string_view n, Args& a) { return fn_pad(n, a, false); }},
      {"repeat", [](std::string_view n, Args& a) { return fn_repeat(n, a); }},
      {"split_part", [](std::string_view n, Args& a) { return fn_split_part(n, a); }},
      {"char", [](std::string_view n, Args& a) { return fn_char(n, a); }},
      {"unicode", [](std::string_view n, Args& a) { return fn_unicode(n, a); }},
      {"hex", [](std::string_view n, Args& a) { return fn_hex(n, a); }},
      {"initcap", [](std::string_view n, Args& a) { return fn_initcap(n, a); }},
      {"typeof", [](std::string_view n, Args& a) { return fn_typeof(n, a); }},
      {"greatest", [](std::string_view n, Args& a) { return fn_extreme(n, a, true); }},
      {"least", [](std::string_view n, Args& a) { return fn_extreme(n, a, false); }},
      {"maxof", [](std::string_view, Args& a) { return fn_min_max_of(a, true); }},
      {"minof", [](std::string_view, Args& a) { return fn_min_max_of(a, false); }},
      {"distinct", [](std::string_view, Args& a) { return fn_distinct(a); }},
      {"like", [](std::string_view, Args& a) { return fn_like(a); }},
      {"glob", [](std::string_view, Args& a) { return fn_glob(a); }},
      {"regexp", [](std::string_view, Args& a) { return fn_regexp(a); }},
      {"join", [](std::string_view, Args& a) { return fn_join(a); }},
      {"variance", [](std::string_view, Args& a) { return fn_variance(a); }},
      {"scalar", [](std::string_view, Args& a) { return fn_scalar(a); }},
      {"setop", [](std::string_view, Args& a) { return fn_setop(a); }},
      {"cast", [](std::string_view, Args& a) { return sql_cast(a); }},
  };
#undef QDB_UNARY
  const auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second;
}

// The name goes to the function as well, because the helpers put it into their error messages. A
// caller with many rows can keep the pointer from find_sql_function and save the lookup here.
Result<Value> call_sql_function(std::string_view name, std::vector<Value>& args) {
  const SqlFunction f = find_sql_function(name);
  if (f == nullptr) return Unexpected(EngineError::query(fmt::format("unknown SQL function {}()", name)));
  return f(name, args);
}

}  // namespace qdb
