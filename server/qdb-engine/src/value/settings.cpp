/*
 * Turns the text of size and duration settings into numbers, and writes names for Cypher text.
 * Both setting readers run the same two steps: split_number cuts the text into a count and a
 * lower-case unit, then scaled looks the unit up in that reader's table and multiplies. An empty
 * optional from either step ends the read. The quoting functions leave a name bare only if it
 * passes the character and keyword tests.
 */
#include "value/settings.h"

#include <array>
#include <utility>

#include "text/cypher_words.h"
#include "text/unicode.h"

namespace qdb {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct NumberAndUnit {
  std::uint64_t number;
  std::string unit;  // lower case, trimmed
};

// The shared first steps of both readers: trim, a run of digits that fits in
// 64 bits, and the trimmed, lower-cased rest.
std::optional<NumberAndUnit> split_number(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < t.size() && is_digit(t[i])) {
    // Checked on each digit, so 18446744073709551616, one past the largest 64-bit value, is
    // refused at its last digit instead of wrapping to 0.
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(t[i] - '0'), &n)) {
      return std::nullopt;
    }
    ++i;
  }
  if (i == 0) return std::nullopt;
  // The rest is not judged here: 1.5s gives 1 and .5s, which scaled then refuses because no table
  // holds that unit.
  NumberAndUnit r{n, std::string(trim_white_space(t.substr(i)))};
  for (char& c : r.unit) c = ascii_lower(c);
  return r;
}

struct Unit {
  std::string_view name;
  std::uint64_t multiplier;
};

constexpr Unit kSizeUnits[] = {
    {"", 1},
    {"b", 1},
    {"kb", 1'000},
    {"mb", 1'000'000},
    {"gb", 1'000'000'000},
    {"tb", 1'000'000'000'000},
    {"kib", std::uint64_t{1} << 10},
    {"mib", std::uint64_t{1} << 20},
    {"gib", std::uint64_t{1} << 30},
    {"tib", std::uint64_t{1} << 40},
};

constexpr Unit kDurationUnits[] = {  // to milliseconds
    {"", 1000}, {"s", 1000}, {"ms", 1}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000},
};

template <std::size_t N>
std::optional<std::uint64_t> scaled(const NumberAndUnit& nu, const Unit (&units)[N]) {
  for (const Unit& u : units) {
    if (u.name != nu.unit) continue;
    std::uint64_t product;
    // Every multiplier is at least 1, so a zero product means a zero count.
    if (__builtin_mul_overflow(nu.number, u.multiplier, &product) || product == 0) return std::nullopt;
    return product;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  const auto nu = split_number(text);
  if (!nu) return std::nullopt;
  return scaled(*nu, kSizeUnits);
}

std::optional<DurationSetting> parse_duration_setting(std::string_view text) {
  const auto nu = split_number(text);
  if (!nu) return std::nullopt;
  const auto ms = scaled(*nu, kDurationUnits);
  if (!ms) return std::nullopt;
  // 1500 ms becomes 1 second and 500 * 1'000'000 = 500000000 nanos; the remainder is at most 999,
  // so the product fits 32 bits.
  return DurationSetting{*ms / 1000, static_cast<std::uint32_t>(*ms % 1000) * 1'000'000};
}

std::string quote_identifier_if_needed(std::string_view name) {
  // The empty test comes first because name[0] needs a character; an empty name ends up as two
  // backticks.
  bool bare = !name.empty() && (is_ascii_letter(name[0]) || name[0] == '_');
  for (std::size_t i = 1; bare && i < name.size(); ++i) {
    bare = is_ascii_letter(name[i]) || is_digit(name[i]) || name[i] == '_';
  }
  if (bare && !cypher_keyword_index(name)) return std::string(name);
  return quote_identifier(name);
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

}  // namespace qdb
