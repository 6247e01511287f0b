// sql_convert.h: the value conversions of SQL that run while a statement
// executes: CAST, the SQL type names and texts of values, the argument
// checks of the SQL scalar functions, and the column shape of a value read
// as a FROM source. Pure functions over their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "query/parser/ast.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

class TableStore;

// The column shape of a FROM source value, as the compiled plan records it.
using SourceShape = SqlPlanShape;

// The status text that begins every CAST failure.
inline constexpr std::string_view kSqlCastFailedCode = "Quarvel.ClientError.Statement.SqlCastFailed";

// The hidden cast call: the value, the type's words joined by blanks, then
// the type's numbers. Query errors: the type parser's, "cast(): missing
// type", and "{code}: cannot cast {type} {value} to {target}".
Result<Value> sql_cast(std::span<const Value> args);

// NULL, BOOLEAN, INTEGER, ... GEOMETRY or GEOGRAPHY ..., TABLE.
std::string_view sql_type_name(const Value& v);

// The SQL text of a value: true/false, digits, the plain shortest float
// text, a string itself, a decimal's text, else its plain text (Strings bare
// inside lists and maps too). None for NULL.
std::optional<std::string> sql_value_text(const Value& v);

// "{name}(): takes {n | at least n | n to m} argument(s), got {given}"
// unless min <= given <= max (max none: unbounded).
Result<> sql_check_arity(std::string_view name, std::size_t given, std::size_t min, std::optional<std::size_t> max);
// None for NULL; a float for an Int, Float or Decimal; else "{name}():
// expects a number, not a {type}".
Result<std::optional<double>> sql_number_arg(std::string_view name, const Value& v);
// None for NULL; the string, or the SQL text of a Bool, Int, Float or
// Decimal; else "{name}(): expects a string, not a {type}".
Result<std::optional<std::string>> sql_text_arg(std::string_view name, const Value& v);

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// The columns of a value read as a FROM source: Unknown for NULL or an
// empty list, Keys of the first map of a list, Table for a table value
// (through the table store, which may be null when no stored table can be
// named). Query errors for anything else.
Result<SourceShape> sql_rows_source(const Value& v, const TableStore* tables);

}  // namespace qdb
