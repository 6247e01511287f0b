// sql_pattern.h: the LIKE, ILIKE and GLOB matchers of SQL, over code points.
// Each takes the pieces between stars at their leftmost places, so a match
// costs at most the product of the two lengths and no stack. Pure
// functions; thread-safe (each thread keeps its last compiled pattern).
#pragma once

#include <optional>
#include <string_view>

namespace qdb {

// LIKE: % any run, _ any one character, the escape character makes the next
// one literal (itself literal when last). fold: ILIKE, both sides lower-cased
// one code point to one.
bool sql_like_match(std::string_view subject, std::string_view pattern, std::optional<char32_t> escape, bool fold);

// GLOB: * any run, ? any one character, [...] and [^...] one character of a
// class (ranges a-b; a leading ] is a member); an unclosed [ is literal.
bool sql_glob(std::string_view subject, std::string_view pattern);

}  // namespace qdb
