// cypher_words.h: the reserved words of the Cypher lexer. The lexer turns
// them into keyword tokens; a name spelled like one, in any letter case, is
// written in backticks to be read back as an identifier. Pure; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qdb {

inline constexpr std::array<std::string_view, 14> kCypherKeywords = {
    "MATCH", "CREATE", "RETURN", "WHERE", "SET", "DELETE", "DETACH",
    "AS",    "AND",    "OR",     "NOT",   "TRUE", "FALSE", "NULL",
};

// The word's place in kCypherKeywords, its ASCII letters in any case.
std::optional<std::size_t> cypher_keyword_index(std::string_view word);

}  // namespace qdb
