// sql_function_helpers.h: the pieces the SQL function table hands particular
// functions to: the frame of one-argument float functions, text measures,
// the value set behind setop, the integer argument reader and the error
// texts "{name}(): {message}". Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/error.h"
#include "value/decimal/decimal.h"
#include "value/value.h"

namespace qdb {

// "{name}(): {message}" as a query error.
EngineError sql_function_error(std::string_view name, std::string_view message);
EngineError sql_function_error_text(std::string_view name, std::string message);
EngineError sql_decimal_function_error(std::string_view name, DecimalError e);
EngineError sql_not_a_character_error(std::string_view name, std::int64_t value);

// None for NULL; an Int itself; a finite integral Float, saturated at the
// 64-bit bounds; a Decimal truncated toward zero, none when that does not
// fit; else "{name}(): expects an integer, not a {type}".
Result<std::optional<std::int64_t>> sql_int_arg(std::string_view name, const Value& v);

// Exactly one number argument; NULL gives NULL, a NaN result NULL, else the
// Float f(x).
Result<Value> unary_float_function(std::string_view name, std::span<const Value> args, double (*f)(double));

// Code points and bytes of a text, as Int; `absent` when there is no text.
Value text_char_length(const std::optional<std::string>& text, Value absent);
Value text_byte_length(const std::optional<std::string>& text, Value absent);
// The first letter or digit of each alphanumeric run upper-cased, the rest
// lower-cased (full mappings); other characters copied, each ending a run.
Value text_initcap(const std::optional<std::string>& text, Value absent);
// The byte position of the first occurrence of needle in haystack.
std::optional<std::size_t> text_find(std::string_view haystack, std::string_view needle);
// The 1-based character position of a byte position; 0 for none.
Value char_position(std::optional<std::size_t> byte_pos, std::string_view haystack);
std::optional<char32_t> text_first_code_point(std::string_view text);

using ValueSet = std::unordered_set<Value, ValueHash, ValueEq>;
ValueSet list_value_set(std::span<const Value> elements);

}  // namespace qdb
