// unicode.h: UTF-8 decoding and the Unicode character classes the engine
// tests (white space for trimming, and more as the text code needs them).
// Pure functions over constant tables; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qdb {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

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
