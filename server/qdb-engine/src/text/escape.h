// escape.h: the escaped forms in which texts and bytes are shown to users:
// the double-quoted text of value displays and token printouts, and lower-case
// hexadecimal. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qdb {

// Appends the text in double quotes. A backslash and a double quote get a
// backslash before them; NUL, tab, carriage return and line feed are \0, \t,
// \r and \n; a character of the categories Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs
// (the space excepted), or one with Grapheme_Extend, is \u{hex} in lower
// case without leading zeros; everything else, the single quote included,
// stands as it is. The text must be valid UTF-8.
void append_quoted_text(std::string_view utf8, std::string& out);

// Two lower-case hexadecimal digits per byte, high nibble first.
void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace qdb
