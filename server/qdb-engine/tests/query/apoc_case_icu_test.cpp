// The text case functions against ICU's root (untailored) case mappings and
// character properties. ICU is only a reference here; the engine has its own
// tables, generated from the same Unicode version.
#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "query/apoc/apoc_functions.h"
#include "text/unicode.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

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

std::string apoc(std::string_view name, const std::string& arg) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto r = call_apoc_function(name, lower, {Value::string(arg)});
  EXPECT_TRUE(r) << name << ": " << r.error().text();
  return r ? std::string(r->as_string()) : "";
}

TEST(ApocCaseIcu, WholeTextMappingsAgree) {
  const std::string texts[] = {
      "straße",          "İstanbul",        "ΟΔΟΣ",          "ΟΔΟΣ ΟΔΟΣ.",   "Σ",
      "ΑΣ'Σ",            "ǅemal ǈ ǋ",       "ﬁne ŉ ΐ",        "Ωmega ᾳ ᾼ",   "ǰ ẖ ẗ ẘ ẙ ẚ",
      "ABC abc 123 -_",  "e\u0301 É",       "𐐀𐐨 ⅷ Ⅷ ⓐ Ⓐ",
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(apoc("apoc.text.upperCase", t), icu_upper(t)) << t;
    EXPECT_EQ(apoc("apoc.text.lowerCase", t), icu_lower(t)) << t;
  }
}

// Each character on its own, as capitalize, decapitalize and swapCase map
// them, and the properties those functions and the word splitter test.
TEST(ApocCaseIcu, EveryCharacterAgrees) {
  int differing = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    append_utf8(c, one);
    std::string up;
    append_full_uppercase(c, up);
    std::string low;
    append_full_lowercase(c, low);
    const auto uc = static_cast<UChar32>(c);
    const bool same = up == icu_upper(one) && low == icu_lower(one) &&
                      is_uppercase(c) == static_cast<bool>(u_hasBinaryProperty(uc, UCHAR_UPPERCASE)) &&
                      is_lowercase(c) == static_cast<bool>(u_hasBinaryProperty(uc, UCHAR_LOWERCASE)) &&
                      is_white_space(c) == static_cast<bool>(u_hasBinaryProperty(uc, UCHAR_WHITE_SPACE)) &&
                      is_alphanumeric(c) == (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) ||
                                             u_charType(uc) == U_DECIMAL_DIGIT_NUMBER ||
                                             u_charType(uc) == U_LETTER_NUMBER || u_charType(uc) == U_OTHER_NUMBER);
    if (!same && ++differing <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(differing, 0);
}

TEST(ApocCaseIcu, TitleCaseLettersAreNeitherCase) {
  // U+01C5: ICU maps it both ways but gives it neither case property, so
  // swapCase keeps it while upper and lower case change it.
  EXPECT_FALSE(u_hasBinaryProperty(0x01C5, UCHAR_UPPERCASE));
  EXPECT_FALSE(u_hasBinaryProperty(0x01C5, UCHAR_LOWERCASE));
  EXPECT_EQ(apoc("apoc.text.swapCase", "ǅ"), "ǅ");
  EXPECT_EQ(apoc("apoc.text.upperCase", "ǅ"), icu_upper("ǅ"));
  EXPECT_EQ(apoc("apoc.text.lowerCase", "ǅ"), icu_lower("ǅ"));
  EXPECT_EQ(apoc("apoc.text.capitalize", "ßx"), icu_upper("ß") + "x");
  EXPECT_EQ(apoc("apoc.text.decapitalize", "İX"), icu_lower("İ") + "X");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
