// The SQL function library over argument values: results, NULLs, errors and
// Unicode, and the LIKE and GLOB matchers on long and pathological inputs.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "query/sql/sql_function_helpers.h"
#include "query/sql/sql_functions.h"
#include "query/sql/sql_pattern.h"
#include "value/cypher_literal.h"
#include "value/decimal/decimal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Calls SQL functions by name with literal arguments and checks the printed results, then tests
// the pattern matchers and text helpers beneath them directly. The one-letter builders make the
// values, and run() turns a value, an infinity or an error into one string that the big table can
// compare. The matchers are checked on long subjects, against fnmatch(3) as an independent judge,
// and for the compiled pattern a thread keeps between calls. In that last test the order of the
// calls is what is being tested, so its lines must not be rearranged.
Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string_view v) { return Value::string(v); }
Value B(bool v) { return Value::boolean(v); }
Value N() { return Value::null(); }
Value L(std::vector<Value> v) { return Value::list(std::move(v)); }
// The text must parse as a decimal, since the result is dereferenced unchecked.
Value D(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }

// Values are compared as Cypher literals, which keep the kinds apart: 3 is an INTEGER, 3.0 a FLOAT
// and '3' a string. No row expects "<unprintable>", so a value without a literal form fails its
// row.
std::string run(std::string_view name, std::vector<Value> args) {
  auto r = call_sql_function(name, args);
  if (!r) return "error: " + r.error().text();
  // Infinity is given its own text before cypher_literal() sees it. A NaN does not take this
  // branch.
  if (r->is(Value::Kind::Float) && std::isinf(r->as_float())) return r->as_float() > 0 ? "inf" : "-inf";
  auto s = cypher_literal(*r);
  return s ? *s : "<unprintable>";
}

// want takes one of three forms: a literal, "error: " with the message, or "<len n>" for a string
// whose size alone is compared.
struct Case {
  std::string_view name;
  std::vector<Value> args;
  std::string_view want;
};

// Substring positions are characters counted from 1, and with a length the places before the
// string use it up: substr('abc', -5, 3) starts two places early, so one character, 'a', is left.
// A negative length takes the characters before the start, so substr('abcdef', 4, -2) gives 'bc'.
// NULL rules differ by function: greatest() skips a NULL, maxof() returns it; concat() drops it,
// cat() returns it.
TEST(SqlFunctions, ResultsNullsAndErrors) {
  // Halves round away from zero: 2.5 gives 3.0, -2.5 gives -3.0, and 5 rounded to tens gives 10.
  // An integer whose rounded value would not fit stays as it is: 9223372036854775807 to tens would
  // be 9223372036854775810. Error texts can carry another name than the one called, as maxof
  // reports greatest() and cat reports ||().
  const std::vector<Case> cases = {
      {"log", {I(8)}, "0.9030899869919435"},
      {"log", {I(2), I(8)}, "3.0"},
      {"log", {I(0)}, "-inf"},
      {"sqrt", {I(-1)}, "null"},
      {"acos", {I(2)}, "null"},
      {"cos", {N()}, "null"},
      {"cos", {S("x")}, "error: cos(): expects a number, not a STRING"},
      {"cos", {}, "error: cos(): takes 1 argument(s), got 0"},
      {"cot", {I(0)}, "inf"},
      {"pi", {I(1)}, "error: pi(): takes 0 argument(s), got 1"},
      {"round", {F(2.5)}, "3.0"},
      {"round", {F(-2.5)}, "-3.0"},
      {"round", {D("2.345"), I(2)}, "decimal('2.35')"},
      {"trunc", {D("2.345"), I(2)}, "2.34"},
      {"round", {I(5), I(-1)}, "10"},
      {"round", {I(1234), I(-2)}, "1200"},
      {"round", {I(7)}, "7"},
      {"round", {I(7), F(1.0)}, "7"},
      {"round", {I(7), F(1.5)}, "error: round(): expects an integer, not a FLOAT"},
      {"round", {F(1e10), I(300)}, "10000000000.0"},
      {"round", {I(9223372036854775807), I(-1)}, "9223372036854775807"},
      {"round", {I(-9223372036854775807 - 1), I(-19)}, "-9223372036854775808"},
      {"trunc", {F(-2.7)}, "-2.0"},
      {"round", {N(), I(1)}, "null"},
      {"round", {F(1.5), N()}, "null"},
      {"length", {S("h\u00e9llo")}, "5"},
      {"octet_length", {S("h\u00e9llo")}, "6"},
      {"length", {S("\U0001F600x")}, "2"},
      {"length", {L({I(1), I(2)})}, "2"},
      {"length", {N()}, "null"},
      {"length", {B(true)}, "4"},
      {"substr", {S("abcdef"), I(2), I(3)}, "'bcd'"},
      {"substr", {S("abcdef"), I(-2)}, "'ef'"},
      {"substr", {S("abcdef"), I(0), I(2)}, "'a'"},
      {"substr", {S("abcdef"), I(4), I(-2)}, "'bc'"},
      {"substr", {S("abc"), I(0)}, "'abc'"},
      {"substr", {S("abc"), I(5)}, "''"},
      {"substr", {S("abc"), I(-5), I(3)}, "'a'"},
      // Without a length nothing is cut, however far before the string it starts.
      {"substr", {S("Ab"), I(-5)}, "'Ab'"},
      {"substr", {S("abc"), I(-4)}, "'abc'"},
      {"substr", {S("abc"), I(-9223372036854775807 - 1)}, "'abc'"},
      {"substr", {S("abc"), I(-9223372036854775807 - 1), I(-9223372036854775807 - 1)}, "''"},
      {"substr", {S("abc"), I(2), I(9223372036854775807)}, "'bc'"},
      {"substr", {S("\U0001F600ab"), I(2)}, "'ab'"},
      {"substr", {S("abc"), N()}, "null"},
      {"instr", {S("abc"), S("")}, "1"},
      {"instr", {S("abc"), S("z")}, "0"},
      {"instr", {S("\u00e9\u00e9x"), S("x")}, "3"},
      {"lpad", {S("abc"), I(5), S("xy")}, "'xyabc'"},
      {"rpad", {S("abc"), I(6), S("xy")}, "'abcxyx'"},
      {"lpad", {S("abcdef"), I(3)}, "'abc'"},
      {"lpad", {S("abc"), I(5), S("")}, "'abc'"},
      {"lpad", {S("x"), F(9e18)}, "error: lpad(): the result would be larger than 16 MiB"},
      {"rpad", {S("x"), I(9223372036854775807), S("\u00e9")}, "error: rpad(): the result would be larger than 16 MiB"},
      {"trim", {S("  a  ")}, "'a'"},
      {"trim", {S("\ta\t")}, "'\\ta\\t'"},
      {"trim", {S("xxaxx"), S("x")}, "'a'"},
      {"ltrim", {S("xxaxx"), S("x")}, "'axx'"},
      {"rtrim", {S("\u00e9a\u00e9"), S("\u00e9")}, "'\u00e9a'"},
      {"split_part", {S("a,b,c"), S(","), I(-1)}, "'c'"},
      {"split_part", {S("a,b,c"), S(","), I(4)}, "''"},
      {"split_part", {S("a,b,c"), S(""), I(1)}, "'a,b,c'"},
      {"split_part", {S("a,b,c"), S(","), I(0)}, "error: split_part(): the field number must not be zero"},
      {"char", {I(72), N(), I(105)}, "'Hi'"},
      {"char", {I(55296)}, "error: char(): 55296 is not a character"},
      {"char", {}, "''"},
      {"unicode", {S("")}, "null"},
      {"unicode", {S("\U0001F600")}, "128512"},
      {"hex", {S("")}, "''"},
      {"hex", {I(255)}, "'323535'"},
      {"greatest", {I(1), F(2.5), N()}, "2.5"},
      {"greatest", {N(), N()}, "null"},
      {"least", {I(3), I(1), I(2)}, "1"},
      {"maxof", {I(1), N()}, "null"},
      {"maxof", {}, "error: greatest(): takes at least 1 argument(s), got 0"},
      {"repeat", {S("ab"), I(3)}, "'ababab'"},
      {"repeat", {S("ab"), I(0)}, "''"},
      {"repeat", {S("a"), I(16777216)}, "<len 16777216>"},
      {"repeat", {S("a"), I(16777217)}, "error: repeat(): the result would be larger than 16 MiB"},
      {"repeat", {S("ab"), I(9223372036854775807)}, "error: repeat(): the result would be larger than 16 MiB"},
      {"concat", {}, "''"},
      {"concat", {N()}, "''"},
      {"concat", {S("a"), I(1), F(1.5), B(true)}, "'a11.5true'"},
      {"concat", {L({})}, "error: concat(): expects a string, not a LIST"},
      {"concat_ws", {S(","), S("a"), N(), S("b")}, "'a,b'"},
      {"concat_ws", {N(), S("a")}, "null"},
      {"cat", {S("a"), N()}, "null"},
      {"cat", {S("a"), L({})}, "error: ||(): expects a string, not a LIST"},
      {"typeof", {F(1.5)}, "'real'"},
      {"typeof", {B(true)}, "'boolean'"},
      {"typeof", {N()}, "'null'"},
      {"initcap", {S("hello wORLD 2nd")}, "'Hello World 2nd'"},
      {"initcap", {S("\u00e9t\u00c9 \u03c3\u03a3")}, "'\u00c9t\u00e9 \u03a3\u03c2'"},
      {"initcap", {N()}, "null"},
      {"starts_with", {S("abc"), S("ab")}, "true"},
      {"distinct", {L({I(1)}), L({I(2)})}, "true"},
      {"distinct", {N(), N()}, "false"},
      {"distinct", {I(1), N()}, "true"},
      {"distinct", {I(1), F(1.0)}, "false"},
      {"like", {S("ABC"), S("a%"), N(), B(false)}, "false"},
      {"like", {S("ABC"), S("a%"), N(), B(true)}, "true"},
      {"like", {S("\u00c4BC"), S("\u00e4%"), N(), B(true)}, "true"},
      {"like", {S("a%b"), S("a!%b"), S("!"), B(false)}, "true"},
      {"like", {S("axb"), S("a!%b"), S("!"), B(false)}, "false"},
      {"like", {S("a!"), S("a!"), S("!"), B(false)}, "true"},
      {"like", {S("abc"), S(""), N(), B(false)}, "false"},
      {"like", {S(""), S("%"), N(), B(false)}, "true"},
      {"like", {S(""), S("_"), N(), B(false)}, "false"},
      {"like", {S("\U0001F600"), S("_"), N(), B(false)}, "true"},
      {"like", {S("mississippi"), S("%iss%ppi"), N(), B(false)}, "true"},
      {"like", {N(), S("a"), N(), B(false)}, "null"},
      {"like", {S("a"), N(), N(), B(false)}, "null"},
      {"like", {S("a"), S("a"), S("ab"), B(false)}, "error: LIKE(): ESCAPE takes a single character"},
      {"glob", {S("abc"), S("a*")}, "true"},
      {"glob", {S("ABC"), S("a*")}, "false"},
      {"glob", {S("a"), S("a**")}, "true"},
      {"glob", {S(""), S("*")}, "true"},
      {"glob", {S(""), S("?")}, "false"},
      {"glob", {S("]"), S("[]]")}, "true"},
      {"glob", {S("b"), S("[^a]")}, "true"},
      {"glob", {S("a"), S("[^a]")}, "false"},
      {"glob", {S("a-"), S("a[a-]")}, "true"},
      {"glob", {S("m"), S("[a-z]")}, "true"},
      {"glob", {S("["), S("[")}, "true"},
      {"glob", {S("x[y"), S("x[y")}, "true"},
      {"glob", {S("abxcd"), S("ab*c?")}, "true"},
      {"regexp", {S("abc"), S("b")}, "true"},
      {"regexp", {S("abc"), S("^b")}, "false"},
      {"regexp", {S("abc"), N()}, "null"},
      {"join", {L({S("a"), N(), I(1)}), S(", ")}, "'a, 1'"},
      {"join", {L({}), S(",")}, "null"},
      {"join", {N(), S(",")}, "null"},
      {"variance", {L({I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)}), B(false), B(false)}, "4.0"},
      {"variance", {L({I(1)}), B(true), B(true)}, "null"},
      {"variance", {L({I(1)}), B(false), B(true)}, "0.0"},
      {"variance", {L({}), B(false), B(false)}, "null"},
      {"scalar", {L({})}, "null"},
      {"scalar", {L({I(4)})}, "4"},
      {"scalar", {L({I(4), I(5)})},
       "error: Quarvel.ClientError.Statement.SqlTooManyRows: a subquery used as a value returned more than one row"},
      {"setop", {L({I(1), I(1), I(2)}), L({I(3)}), B(false)}, "[1,2]"},
      {"setop", {L({I(1), I(1), I(2)}), L({I(2), I(1)}), B(true)}, "[1,2]"},
      {"setop", {L({I(1), F(1.0)}), L({F(1.0)}), B(true)}, "[1.0]"},
      {"setop", {I(1), L({}), B(true)}, "[]"},
      {"nosuch", {}, "error: unknown SQL function nosuch()"},
  };
  for (const Case& c : cases) {
    std::string got = run(c.name, c.args);
    // The 16 MiB result sits exactly on the limit, so it must succeed, while one byte more is an
    // error row. The function is called again here because run() returns only the literal, not the
    // value whose size is needed.
    if (c.want.starts_with("<len ")) {
      std::vector<Value> args = c.args;
      auto r = call_sql_function(c.name, args);
      // Must stop the test on an error, because the next line reads the value out of the result.
      ASSERT_TRUE(r.has_value()) << c.name;
      got = "<len " + std::to_string(r->as_string().size()) + ">";
    }
    // The message names just the function; rows that share a name are told apart by the two
    // compared texts.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SqlFunctions, IntegerArguments) {
  // A finite float beyond the 64-bit range is clamped to the nearest limit, but infinity is
  // refused as not an integer.
  EXPECT_EQ(*sql_int_arg("f", F(1e300)), std::optional<std::int64_t>(INT64_MAX));
  EXPECT_EQ(*sql_int_arg("f", F(-1e300)), std::optional<std::int64_t>(INT64_MIN));
  EXPECT_EQ(sql_int_arg("f", F(1.0 / 0.0)).error().text(), "f(): expects an integer, not a FLOAT");
  EXPECT_EQ(*sql_int_arg("f", D("-7.9")), std::optional<std::int64_t>(-7));
  // An oversized decimal is neither clamped nor an error: the call succeeds and holds an empty
  // optional, unlike the float cases above.
  EXPECT_EQ(*sql_int_arg("f", D("99999999999999999999999")), std::optional<std::int64_t>());
  EXPECT_EQ(sql_int_arg("COS", S("1")).error().text(), "COS(): expects an integer, not a STRING");
}

// Patterns whose naive matchers take exponential time or deep recursion;
// a blow-up shows as the test's timeout.
TEST(SqlPatterns, PathologicalPatternsOnLongSubjects) {
  // The subject holds no 'b', so a pattern ending in one can be refused only once no placement of
  // its earlier pieces can help.
  const std::string run_of_a(100000, 'a');
  std::string glob_pattern;
  std::string like_pattern;
  // Each pattern ends up with 30 wildcards, each followed by an 'a', and so needs at least 30
  // letters in order.
  for (int i = 0; i < 30; ++i) {
    glob_pattern += "*a";
    like_pattern += "%a";
  }
  EXPECT_FALSE(sql_glob(run_of_a, glob_pattern + "*b"));
  EXPECT_TRUE(sql_glob(run_of_a, glob_pattern + "*"));
  EXPECT_FALSE(sql_like_match(run_of_a, like_pattern + "%b", std::nullopt, false));
  // The added 'b' lets the same pattern succeed, this time with case ignored.
  EXPECT_TRUE(sql_like_match(run_of_a + "b", like_pattern + "%b", std::nullopt, true));
  // The range [x-x] holds one character, and ? takes the y, so the star has to cover all 100000
  // letters before the match at the end.
  EXPECT_TRUE(sql_glob(run_of_a + "xyz", "*[x-x]?z"));
}

// Random short patterns and subjects against fnmatch(3): the pieces taken
// at their leftmost places must find every match the backtracking one
// does. Each case runs on ASCII, upper-cased under ILIKE, and again with 'b'
// as the two-byte U+00E9, which takes the decoded path; all must agree.
TEST(SqlPatterns, AgreeWithFnmatchOnRandomCases) {
  // The fixed start value makes every run draw the same cases. It must not be zero, because the
  // shifts and XORs below would then yield zero forever.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  // Returns a number from 0 to n - 1 and advances the shared state, so n must not be zero. Adding,
  // removing or moving a draw changes all the cases after it.
  const auto next = [&x](std::uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  // Pattern and subject must both go through this, or a 'b' in one would no longer equal its
  // counterpart in the other. "ab" grows from two bytes to three but stays two characters.
  const auto wide = [](std::string s) {
    std::string out;
    for (char c : s) out += c == 'b' ? std::string("\u00e9") : std::string(1, c);
    return out;
  };
  for (int k = 0; k < 20000; ++k) {
    std::string glob;
    std::string like;
    // The count is drawn once, in the initializer, and gives 0 to 6 pieces, so the empty pattern
    // is covered too.
    for (std::uint64_t n = next(7); n > 0; --n) {
      // The index runs from 0 to 4 and reaches just a, b, *, ? and [. The bracket stands for the
      // whole class [a], so no unclosed class is generated.
      const char c = "ab*?[a]"[next(5)];
      glob += c == '[' ? std::string("[a]") : std::string(1, c);
      // Built in step with glob so that both mean the same: the pieces *, [a], ? give "*[a]?" and
      // "%a_". LIKE has no classes here, so [a] becomes its one member.
      like += c == '*' ? '%' : c == '?' ? '_' : c == '[' ? 'a' : c;
    }
    std::string subject;
    for (std::uint64_t n = next(9); n > 0; --n) subject += "ab"[next(2)];
    // fnmatch() returns 0 for a match.
    const bool want_glob = fnmatch(glob.c_str(), subject.c_str(), FNM_NOESCAPE) == 0;
    // fnmatch() does not know LIKE's wildcards, so they are turned back into its own: "%a_"
    // becomes "*a?".
    std::string like_as_glob = like;
    for (char& c : like_as_glob) c = c == '%' ? '*' : c == '_' ? '?' : c;
    const bool want_like = fnmatch(like_as_glob.c_str(), subject.c_str(), FNM_NOESCAPE) == 0;
    ASSERT_EQ(sql_glob(subject, glob), want_glob) << subject << " GLOB " << glob;
    // The expected answer stays that of the narrow text, which holds only if ? takes a whole
    // character: it must match the two-byte letter just as it matched 'b'.
    ASSERT_EQ(sql_glob(wide(subject), wide(glob)), want_glob) << subject << " GLOB " << glob;
    ASSERT_EQ(sql_like_match(subject, like, std::nullopt, false), want_like) << subject << " LIKE " << like;
    ASSERT_EQ(sql_like_match(wide(subject), wide(like), std::nullopt, true), want_like) << subject << " ILIKE " << like;
    std::string upper = subject;
    // Subtracting 32 turns ASCII a and b into A and B; it works because the subject contains
    // nothing else.
    for (char& c : upper) c = static_cast<char>(c - 32);
    ASSERT_EQ(sql_like_match(upper, like, std::nullopt, true), want_like) << upper << " ILIKE " << like;
  }
}

// The thread keeps its last compiled pattern: the same text under another
// mode (ILIKE, an escape, GLOB) must be compiled afresh.
TEST(SqlPatterns, TheSamePatternTextUnderAnotherModeIsRecompiled) {
  // The third call repeats the first after the case-ignoring one has come between, so a stale
  // pattern would show in either direction.
  EXPECT_FALSE(sql_like_match("ABC", "abc", std::nullopt, false));
  EXPECT_TRUE(sql_like_match("ABC", "abc", std::nullopt, true));
  EXPECT_FALSE(sql_like_match("ABC", "abc", std::nullopt, false));
  // Without an escape "a!%" asks for a text starting with "a!"; with '!' as the escape it is the
  // literal text "a%". Each subject therefore flips its answer between the two modes.
  EXPECT_FALSE(sql_like_match("a%", "a!%", std::nullopt, false));
  EXPECT_TRUE(sql_like_match("a%", "a!%", U'!', false));
  EXPECT_TRUE(sql_like_match("a!x", "a!%", std::nullopt, false));
  EXPECT_FALSE(sql_like_match("a!x", "a!%", U'!', false));
  // The star is an ordinary character to LIKE and a wildcard to GLOB, so "abc" matches "a*" just
  // under GLOB.
  EXPECT_TRUE(sql_like_match("a*", "a*", std::nullopt, false));
  EXPECT_TRUE(sql_glob("a%", "a*"));
  EXPECT_TRUE(sql_glob("abc", "a*"));
  EXPECT_FALSE(sql_like_match("abc", "a*", std::nullopt, false));
}

TEST(SqlFunctionHelpers, TextMeasuresAndSets) {
  EXPECT_EQ(text_char_length(std::nullopt, N()).kind(), Value::Kind::Null);
  EXPECT_EQ(text_byte_length(std::string("\U0001F600"), N()).as_int(), 4);
  // The 'b' sits at byte offset 4 but is the second character, and the position reported is 2. A
  // text that is not found gives 0, which no real position uses.
  EXPECT_EQ(char_position(text_find("\U0001F600b", "b"), "\U0001F600b").as_int(), 2);
  EXPECT_EQ(char_position(text_find("abc", "z"), "abc").as_int(), 0);
  EXPECT_EQ(*text_first_code_point("\u00e9"), U'\u00e9');
  // Members are distinct by kind as well as value: the repeated integer 1 is dropped, while 1.0
  // and the string 1 stay, leaving three.
  const std::vector<Value> elems = {I(1), F(1.0), I(1), S("1")};
  EXPECT_EQ(list_value_set(elems).size(), 3u);
  std::vector<Value> one = {S("x")};
  // The callback returns its input unchanged, since the string argument is refused with an error
  // that carries the name exactly as passed.
  EXPECT_EQ(unary_float_function("COS", one, [](double x) { return x; }).error().text(),
            "COS(): expects a number, not a STRING");
}

}  // namespace
}  // namespace qdb
