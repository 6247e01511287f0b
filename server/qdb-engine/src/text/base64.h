// base64.h: the standard Base64 text of bytes (RFC 4648 alphabet, `+` and
// `/`, padded with `=`), and a lenient reader of it. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qdb {

// Appends exactly 4 * ceil(n / 3) characters.
void base64_encode(std::span<const std::uint8_t> bytes, std::string& out);

// Appends the bytes of the text. Tab, line feed, carriage return and space
// are skipped wherever they stand; the first `=` ends the input, whatever
// follows; bits left over at the end are dropped, so neither the padding nor
// the number of symbols is checked. Any other byte outside the alphabet
// fails (false, with `out` as it was).
bool base64_decode(std::string_view text, std::string& out);

}  // namespace qdb
