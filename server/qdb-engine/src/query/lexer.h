// lexer.h: the Cypher lexer. One statement text in, its tokens out, always
// ending in Eof. `SQL { ... }` blocks and `USING (...)` / `CHECK (...)` groups
// are cut out whole for the SQL language to read. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "query/token.h"
#include "util/error.h"

namespace qdb {

// The tokens of the text, or the first lexical fault as a Parse error. Each
// token carries the byte offset where it starts.
Result<std::vector<Token>> lex_cypher(std::string_view text);
// The same; on failure error_offset is where the faulty token starts.
Result<std::vector<Token>> lex_cypher(std::string_view text, std::size_t& error_offset);

}  // namespace qdb
