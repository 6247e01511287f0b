// The endpoint's JSON reader against nlohmann::ordered_json::parse: the same
// value, number kinds included, or a refusal from both, over a table of edge
// cases and seeded random texts with and without damage.
#include "json_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_seed.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

// Equal values of equal kinds: nlohmann's == takes 1 and 1u, 0.0 and -0.0 as equal.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Json keeps its members in insertion order, so walking both objects in step also checks the
      // order of the names. The sizes were compared first, which is why testing for the end of one
      // side is enough.
      auto i = a.items().begin();
      auto j = b.items().begin();
      for (; i != a.items().end(); ++i, ++j) {
        if (i.key() != j.key() || !same(i.value(), j.value())) return false;
      }
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same(a[k], b[k])) return false;
      }
      return true;
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // 0.0 == -0.0 is true, so the sign bit is needed to tell a lost minus sign.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

// The reference parse runs without exceptions and returns a discarded value for bad text. The
// limit of 1000 is far deeper than the texts given to this helper, so nesting never decides the
// outcome here.
void expect_as_nlohmann(const std::string& text) {
  const Json theirs = Json::parse(text, nullptr, false);
  const std::optional<Json> ours = parse_json_within(text, 1000);
  if (theirs.is_discarded()) {
    EXPECT_FALSE(ours.has_value()) << "accepted: " << ::testing::PrintToString(text) << " as " << ours->dump();
  } else {
    // ASSERT leaves the function on failure, which keeps the next line from reading an empty
    // optional.
    ASSERT_TRUE(ours.has_value()) << "refused: " << ::testing::PrintToString(text);
    EXPECT_TRUE(same(*ours, theirs)) << ::testing::PrintToString(text) << " gave " << ours->dump() << ", not "
                                     << theirs.dump();
  }
}

TEST(JsonParse, EdgeCasesReadAsNlohmannReadsThem) {
  // No results are listed, because the reference reader decides them. The numbers straddle the
  // ends of the signed and unsigned 64-bit ranges and of double: 3e-324 rounds up to the smallest
  // subnormal, about 4.9e-324, while 2e-324 is less than half of it and rounds to zero.
  const char* const cases[] = {
      "", " ", "{}", "[]", "null", "true", "false", " 7 ", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "{} x", "{}}", "[1,]",
      "{\"a\":1,}", "{'a':1}", "[01]", "01", "-", "-0", "-0.0", "0.0", "1.", ".5", "1e", "1e+", "1E5", "1e-5",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "1e308", "1.8e308", "-1e400", "1e-400", "-1e-400",
      "4.9e-324", "3e-324", "2e-324", "0.000000000000000000000000000001e-300", "123456789012345678901234567890",
      "1e999999999999999999999", "1e-999999999999999999999", "NaN", "Infinity", "[1 2]",
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})", R"("\u0000")", R"("\ud83d\ude00")", R"("\ud83d")",
      R"("\ude00")", R"("\u00e9\n\t\"\\\/\b\f\r")", R"("\x")", "\"\x01\"", "\"a\nb\"", "\"\xC3\xA9\"", "\"\xC3\"",
      "\"\xE2\x82\xAC\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"",
      "\"\xFF\"", "[\"a\"]\r\n\t ", "[[[]]]", R"({"":""})", "tru", "nul", "[true,false,null]",
  };
  for (const char* c : cases) expect_as_nlohmann(c);
  // The lengths are given because a plain C string would end at the zero byte and the reader would
  // never see it.
  expect_as_nlohmann(std::string("{}\0", 3));
  expect_as_nlohmann(std::string("[1]\0 ", 5));
  expect_as_nlohmann(std::string("\"a\0b\"", 5));
}

// Random values written with random spacing, number spellings, escapes and
// raw bytes; each text is also read with one byte dropped, changed or added.
struct TextMaker {
  // The generator is the only state, and each pick advances it. Adding or reordering picks
  // therefore changes the texts that a given seed produces.
  std::mt19937_64 rng;

  // The bounds are inclusive, hence n - 1. n must be at least 1, since 0 would wrap to the largest
  // size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  std::string space() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return spaces[pick(7)];
  }
  std::string number() {
    static const char* const fixed[] = {"0", "-0", "1", "-1", "0.5", "-0.0", "1e2", "1E-2", "2.5e+3", "1e400",
                                        "1e-400", "18446744073709551616", "-9223372036854775809", "4.9e-324"};
    if (pick(3) == 0) return fixed[pick(std::size(fixed))];
    std::string out = pick(2) ? "-" : "";
    // The random shift of 0 to 63 bits spreads the magnitudes: a shift of 63 leaves 0 or 1, and no
    // shift leaves up to 20 digits, which can pass the signed range.
    out += std::to_string(rng() >> pick(64));
    if (pick(3) == 0) out += "." + std::to_string(pick(100000));
    // Exponents reach 399 in either direction, past what a double can hold, so both overflow and
    // underflow come up.
    if (pick(4) == 0) out += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "") + std::to_string(pick(400));
    return out;
  }
  // Some pieces are malformed on purpose: a lone surrogate escape, an encoded surrogate, an
  // overlong zero and a stray 0xFF. An undamaged text may therefore be refused too, and both
  // readers must agree on that.
  std::string string() {
    static const char* const pieces[] = {"a", "Z", " ", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u0000",
                                         "\\ud83d\\ude00", "\\ud800", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                         "\xED\xA0\x80", "\xC0\x80", "\xFF", "\x7F"};
    std::string out = "\"";
    for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out + "\"";
  }
  std::string value(int depth) {
    // Past depth 4 only the first four cases, all scalars, can be chosen. Arrays and objects thus
    // nest at most five deep and the recursion ends.
    switch (depth > 4 ? pick(4) : pick(6)) {
      case 0: return number();
      case 1: return string();
      case 2: {
        static const char* const words[] = {"true", "false", "null"};
        return words[pick(3)];
      }
      case 3: return number();
      case 4: {
        std::string out = "[" + space();
        for (std::size_t n = pick(5), i = 0; i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        static const char* const names[] = {"\"a\"", "\"b\"", "\"\"", "\"\\u0061\"", "\"\xC3\xA9\""};
        std::string out = "{" + space();
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          out += (i ? "," : "") + space() + names[pick(std::size(names))] + space() + ":" + space() + value(depth + 1);
        }
        return out + "}";
      }
    }
  }
  std::string damaged(std::string text) {
    static const char bytes[] = {',', ':', '[', ']', '{', '}', '"', '\\', '0', 'e', '-', ' ', '\0', '\x80'};
    // The position may be one past the end. Dropping or changing a byte then does nothing, while
    // adding one appends it. The result can still be valid JSON, so the caller assumes nothing
    // about it.
    const std::size_t at = pick(text.size() + 1);
    switch (pick(3)) {
      case 0:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 1:
        if (at < text.size()) text[at] = bytes[pick(std::size(bytes))];
        break;
      default: text.insert(at, 1, bytes[pick(std::size(bytes))]);
    }
    return text;
  }
};

TEST(JsonParse, RandomTextsReadAsNlohmannReadsThem) {
  const std::uint64_t seed = qdb::testing::test_seed();
  // Puts the seed into each failure message, so that a failing run can be repeated.
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  TextMaker make{std::mt19937_64(seed)};
  // Stops at the first text that fails, since later ones would only bury it in output.
  for (int i = 0; i < 20000 && !HasFailure(); ++i) {
    const std::string text = make.space() + make.value(0) + make.space();
    expect_as_nlohmann(text);
    expect_as_nlohmann(make.damaged(text));
  }
}

TEST(JsonParse, NestingPastTheLimitIsRefused) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_within(nested(128), 128).has_value());
  EXPECT_FALSE(parse_json_within(nested(129), 128).has_value());
  // The object counts as a level as well: 1 + 128 = 129, one over the limit.
  EXPECT_FALSE(parse_json_within("{\"a\":" + nested(128) + "}", 128).has_value());
  // Far deeper than any stack could recurse: refused at the limit, not read.
  EXPECT_FALSE(parse_json_within(std::string(1 << 20, '['), 128).has_value());
  // A finite number with an exponent above 308 takes the slower reader, which
  // keeps the same limit.
  EXPECT_EQ(parse_json_within("[0e400, [[1]]]", 3), Json::parse("[0.0, [[1]]]"));
  // The text is three levels deep, so it passes with a limit of 3 above and fails with 2.
  EXPECT_FALSE(parse_json_within("[0e400, [[1]]]", 2).has_value());
  EXPECT_FALSE(parse_json_within("[0e400," + std::string(1 << 20, '['), 128).has_value());
}

// Many distinct names, then repeats of early and late ones: the repeats keep
// the first place and take the last value, and the object reads in linear time.
TEST(JsonParse, RepeatedNamesOfALargeObjectReplaceInPlace) {
  std::string text = "{";
  constexpr int kMembers = 100000;
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma after its last member, so these repeats complete the text. Their
  // values are strings, which cannot be mistaken for the numbers they replace.
  text += R"("k3":"again","k99999":"late"})";
  const std::optional<Json> v = parse_json_within(text, 128);
  ASSERT_TRUE(v.has_value());
  // The two repeats must not add members: the size stays 100000, not 100002.
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kMembers));
  auto it = v->items().begin();
  // Three steps from k0 lead to k3, so finding it there shows that the repeat did not move to the
  // end.
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(it.value(), "again");
  EXPECT_EQ((*v)["k99999"], "late");
  // A neighbour that was not repeated keeps its number.
  EXPECT_EQ((*v)["k4"], 4);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
