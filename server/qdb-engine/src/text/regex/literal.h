// literal.h: finding a literal byte string fast, for patterns that are one or
// begin with one. memchr looks for the needle's rarest byte (by the byte
// frequencies of ordinary text) and a candidate is then compared whole; when
// the rare byte turns out common in this text, memmem takes over.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qdb {

// A rough rank of how often the byte turns up in ordinary text; lower is rarer.
std::uint8_t byte_frequency(unsigned char b);

// The index in needle of the byte to look for (the first of the rarest).
std::size_t rarest_byte(std::string_view needle);

// The first position at or after from where needle occurs, or SIZE_MAX.
// rare is rarest_byte(needle).
std::size_t find_literal(std::string_view hay, std::size_t from, std::string_view needle, std::size_t rare);

}  // namespace qdb
