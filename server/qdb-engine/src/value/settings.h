// settings.h: the text of size and duration settings (64MiB, 30s, 7d) and
// the writing of names so that the Cypher lexer reads them back as one
// identifier. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace qdb {

// A duration setting: always a whole number of milliseconds, never zero.
struct DurationSetting {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999999999

  bool operator==(const DurationSetting&) const = default;
};

// Digits and an optional unit, letters in any case, white space around and
// between: b, kb, mb, gb, tb (powers of 1000), kib, mib, gib, tib (powers of
// 1024). None for anything else, for zero, and for sizes beyond 64 bits.
// Callers that allow "off" or 0 test for those before.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// Digits and an optional unit: s (the default), ms, m, h, d. None for
// anything else, for zero, and where the milliseconds overflow 64 bits.
std::optional<DurationSetting> parse_duration_setting(std::string_view text);

// The name bare when it is an ASCII identifier ([A-Za-z_][A-Za-z0-9_]*) and
// no keyword (text/cypher_words.h); otherwise in backticks, every backtick inside doubled.
std::string quote_identifier_if_needed(std::string_view name);
// Always in backticks, each backtick inside doubled.
std::string quote_identifier(std::string_view name);

}  // namespace qdb
