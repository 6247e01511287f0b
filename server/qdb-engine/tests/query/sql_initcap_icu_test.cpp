// initcap's case mappings against ICU's: each alphanumeric run's first
// character upper-cased and the run's rest lower-cased in context.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

#include "query/sql/sql_function_helpers.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The root locale keeps the mapping independent of the machine's default locale. Full case mapping
// may change the length: U+00DF becomes the two letters SS.
std::string icu_upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string icu_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool icu_alnum(UChar32 c) {
  const auto gc = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER ||
         gc == U_OTHER_NUMBER;
}

// The same rule written over ICU's data.
std::string icu_initcap(const std::string& text) {
  // Indexes into u count UTF-16 units, while the strings going in and out are UTF-8.
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  std::string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // Steps by code point, so a surrogate pair such as U+10428 is never split.
    const int32_t next = u.moveIndex32(i, 1);
    std::string one;
    icu::UnicodeString(c).toUTF8String(one);
    if (!icu_alnum(c)) {
      out += one;
      i = next;
      continue;
    }
    int32_t end = next;
    while (end < u.length() && icu_alnum(u.char32At(end))) end = u.moveIndex32(end, 1);
    std::string run;
    u.tempSubStringBetween(i, end).toUTF8String(run);
    // The whole run is lower-cased, not just its tail, because a final sigma depends on the
    // letters before it. The lower-cased first character is then cut off by its byte length:
    // U+0130 lowers to i plus U+0307, three bytes, and all three must go.
    out += icu_upper(one) + icu_lower(run).substr(icu_lower(one).size());
    i = end;
  }
  return out;
}

TEST(SqlInitcap, AgreesWithIcu) {
  const char* texts[] = {
      "hello wORLD", "\u00dfa stra\u00dfe", "\u0130stanbul \u0130I", "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3",
      "\u03a3", "\u03c3\u03a3\u03a3 x", "\u01c4ebel \u01c6", "2nd 3RD", "\U00010428\U00010400 \U00010400", "",
      "a-b_c.d", "\u1f88\u1f00", "\u0149x \ufb00y",
  };
  for (const char* t : texts) {
    const Value got = text_initcap(std::string(t), Value::null());
    EXPECT_EQ(std::string(got.as_string()), icu_initcap(t)) << t;
  }
}

}  // namespace
}  // namespace qdb
