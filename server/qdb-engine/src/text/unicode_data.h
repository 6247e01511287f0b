// unicode_data.h: the raw Unicode property tables of unicode_data.cpp, which
// tools/gen_unicode.py writes from the Unicode Character Database. Only
// unicode.cpp and the Unicode-aware text code read these directly; everyone
// else asks the lookups of unicode.h. Constant data, no initialisation order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qdb::unicode_data {

// An inclusive run of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// One single-character case mapping.
struct CaseMapping {
  char32_t from;
  char32_t to;
};

// A mapping to up to three characters; unused places hold 0.
struct FullCaseMapping {
  char32_t from;
  char32_t to[3];
};

// The Unicode version every table was generated from, as "15.0.0".
extern const std::string_view kVersion;

// Enumerated properties: one word per run of equal values, the run's first
// code point shifted left by 5 with the value in the low 5 bits, ascending;
// the first run starts at U+0000, so every code point falls in one run.
extern const std::span<const std::uint32_t> general_category_runs;

// Binary properties: sorted, disjoint ranges of the code points that have it.
extern const std::span<const CodeRange> grapheme_extend_ranges;
extern const std::span<const CodeRange> white_space_ranges;
extern const std::span<const CodeRange> alphabetic_ranges;
extern const std::span<const CodeRange> uppercase_ranges;
extern const std::span<const CodeRange> lowercase_ranges;
extern const std::span<const CodeRange> cased_ranges;
extern const std::span<const CodeRange> case_ignorable_ranges;
// Alphabetic, or a General_Category of Nd, Nl or No.
extern const std::span<const CodeRange> alphanumeric_ranges;

// Case mappings: (from, to) ascending by from, only characters that change.
// A character whose full mapping has more than one character is absent, so it
// maps to itself.
extern const std::span<const CaseMapping> lowercase_mapping;
extern const std::span<const CaseMapping> uppercase_mapping;

// The full (unconditional) lowercase mapping of the characters where it is
// not lowercase_mapping's answer, ascending by from.
extern const std::span<const FullCaseMapping> special_lowercase;
// The same for the full (unconditional) uppercase mapping: ß becomes SS.
extern const std::span<const FullCaseMapping> special_uppercase;

}  // namespace qdb::unicode_data
