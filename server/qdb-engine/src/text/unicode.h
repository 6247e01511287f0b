// unicode.h: UTF-8 decoding and the Unicode character properties the engine
// tests (general categories, Grapheme_Extend, White_Space, Alphabetic,
// Uppercase, Lowercase, Cased, Case_Ignorable), the single-character case
// mappings and the full lowercase mapping of text. The properties
// come from tables generated from one Unicode version (unicode_data.cpp).
// Pure functions over constant tables; thread-safe, never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

// The Unicode General_Category values, in the order of the Unicode standard's
// own listing; Cn also stands for code points not assigned yet.
enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};

// The Unicode version the property tables were generated from, as "15.0.0".
std::string_view unicode_version();

// The category of any value; above U+10FFFF it is Cn.
GeneralCategory general_category(char32_t c);
// The two-letter short name: "Lu", "Cn"...
std::string_view general_category_name(GeneralCategory gc);

// The Grapheme_Extend property: combining marks and the like that extend the
// character before them.
bool is_grapheme_extend(char32_t c);

// The Alphabetic, Uppercase and Lowercase properties (derived core properties).
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// The single-character lowercase and uppercase mappings. A character with no
// mapping, or whose full mapping has more than one character (U+0130 to
// lowercase, U+1F80 to uppercase), maps to itself.
char32_t simple_lowercase(char32_t c);
char32_t simple_uppercase(char32_t c);

// The Cased and Case_Ignorable properties, which the Final_Sigma condition reads.
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

// Alphabetic, or a number (General_Category Nd, Nl or No): the characters of
// a full-text token.
bool is_alphanumeric(char32_t c);

// Appends the full lowercase mapping of one character, without context: one
// character may become several (U+0130 becomes i and a combining dot), and a
// capital sigma becomes the ordinary small sigma.
void append_full_lowercase(char32_t c, std::string& out);

// Appends the full uppercase mapping of one character: ß becomes SS.
void append_full_uppercase(char32_t c, std::string& out);

// Appends the full uppercase form of valid UTF-8 text, character by
// character (uppercasing has no unconditional context rule).
void append_uppercase_text(std::string_view text, std::string& out);

// Appends the full lowercase form of valid UTF-8 text: each character's full
// mapping, except that a capital sigma meeting the Final_Sigma condition
// within the text (a cased character before it, skipping case-ignorable ones,
// and none after it) becomes the final small sigma.
void append_lowercase_text(std::string_view text, std::string& out);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Whether the n bytes at p are all ASCII, so valid UTF-8: inline, for the
// short texts (names, keys, fields) where a call would cost more than the test.
inline bool all_ascii(const std::uint8_t* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}

// Decodes the character at pos of valid UTF-8 and advances pos past it.
char32_t decode_utf8(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(char32_t c, std::string& out);

// Number of characters (scalar values) of valid UTF-8.
std::size_t utf8_length(std::string_view s);

// The White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

}  // namespace qdb
