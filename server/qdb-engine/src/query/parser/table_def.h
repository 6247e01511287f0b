// table_def.h: the body of a table type or an inline table definition:
// columns with their types and options, the primary key, index declarations
// and CHECK constraints (whose SQL text the lexer cut out). Routines read at
// the cursor and give their value or the first Parse error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// After the opening parenthesis, through the closing one.
Result<TableDef> parse_table_type_body(TokenCursor& c);

struct ParsedColumn {
  ColumnDef def;
  bool primary_key = false;
  bool unique = false;
  std::vector<CheckDecl> checks;  // unnamed
};
Result<ParsedColumn> parse_column_def(TokenCursor& c);
// [GLOBAL] [UNIQUE] [INDEX] [name] (columns).
Result<IndexDecl> parse_table_index_decl(TokenCursor& c);

// A type name of one or more words and its whole-number arguments; the
// column's name is for messages.
struct ColumnTypeWords {
  std::vector<std::string> words;
  std::vector<std::uint32_t> args;
};
Result<ColumnTypeWords> parse_column_type_words(TokenCursor& c, std::string_view column);

// ( name, ... ), names by parse_name; at least one.
Result<std::vector<std::string>> parse_name_list(TokenCursor& c);

}  // namespace qdb
