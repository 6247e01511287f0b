// sql_rename.h: renaming a table column inside the stored SQL texts that
// name it (CHECK and DEFAULT expressions). Pure; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qdb {

// The text with every reference to the column old_name replaced by new_name
// as quote_sql_identifier writes it; comments, strings, spacing and every
// other token are copied unchanged. A word or quoted name is a reference
// when it stands where a column can and the compiler's name rule (exact
// match first, then ASCII case-folded) resolves it, among `columns` (the
// table's column names, old_name among them), to old_name. Words in syntax
// positions (function names, EXTRACT fields, typed literals, CAST type
// words, TRIM sides, CURRENT_DATE and its kin, aliases, parameter keys)
// stay. The result must parse to the old tree with only those column names
// changed; otherwise the rename fails and the caller stores nothing.
Result<std::string> rename_sql_column(std::string_view text, std::string_view old_name, std::string_view new_name,
                                      std::span<const std::string> columns);

// The name rule of column references: the first candidate equal byte for
// byte, else the first equal under ASCII case folding; npos when none.
std::size_t match_sql_name(std::span<const std::string> candidates, std::string_view name);

}  // namespace qdb
