// sql_functions.h: the SQL function library: every hidden call the SQL
// compiler emits (U+0001 "sql." and a name) but the table reads, evaluated
// over argument values. Pure functions; thread-safe. Errors are query errors
// "{name}(): {message}".
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The name without its prefix, lower case. A name the library does not know
// fails with "unknown SQL function {}()".
Result<Value> call_sql_function(std::string_view name, std::vector<Value>& args);

// A function of the library, called with its name as call_sql_function calls it.
using SqlFunction = Result<Value> (*)(std::string_view name, std::vector<Value>& args);
// The function of that name, or null when the library has none.
SqlFunction find_sql_function(std::string_view name);

// Whether a call's name is a hidden SQL name (U+0001 "sql." ...); the part
// after the prefix, or none.
std::optional<std::string_view> hidden_sql_suffix(std::string_view name);

}  // namespace qdb
