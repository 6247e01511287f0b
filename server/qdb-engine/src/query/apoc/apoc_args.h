// apoc_args.h: the argument rules every apoc.* function shares, so that all of
// them refuse the same input in the same words. `name` is always the function
// name as the query wrote it. Lists and maps are handed out as views into the
// argument, which the calling function owns for the whole call.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// "NULL", "BOOLEAN", "INTEGER", ... "GEOMETRY"/"GEOGRAPHY", "TABLE".
const char* apoc_type_name(const Value& v);

// "{}() takes {} argument(s), got {}".
EngineError apoc_arity_error(std::string_view name, std::size_t expected, std::size_t got);
// "{}(): {}", for a message made inside a function (a regex failure, say).
EngineError apoc_call_error(std::string_view name, std::string_view message);

// The single argument of a one-argument call, whatever its kind.
Result<Value> apoc_exact_arity(std::string_view name, std::vector<Value>& args);

// A String's own text; a Bool, Int, Float or Decimal as its display text.
// NULL is absent (nullopt).
Result<std::optional<std::string>> apoc_string_arg(std::string_view name, const Value& v);
// The elements of a List; NULL is absent.
Result<std::optional<std::span<const Value>>> apoc_list_arg(std::string_view name, const Value& v);
// A Map; NULL is absent (nullptr).
Result<const ValueMap*> apoc_map_arg(std::string_view name, const Value& v);
// An Int, and nothing else (NULL and Floats refused).
Result<std::int64_t> apoc_count_arg(std::string_view name, const Value& v);
// A String to use as a map key (NULL refused).
Result<std::string_view> apoc_map_key(std::string_view name, const Value& v);
// A List of Strings, their texts in list order.
Result<std::vector<std::string_view>> apoc_string_keys_arg(std::string_view name, const Value& v);

// A Float truncated toward zero into 64 bits: NaN is 0, and values beyond
// the range saturate.
std::int64_t apoc_saturating_int(double f);
// An optional sign and decimal digits only, within 64 bits; nothing else
// (no white space, no second sign).
std::optional<std::int64_t> apoc_signed_digits(std::string_view t);

// Any value as an integer, never failing: Bool 0/1, Int itself, Float
// truncated (NaN 0, saturating), a String of optional sign and digits inside
// White_Space, and 0 for everything else or anything beyond 64 bits.
std::int64_t apoc_lenient_int(const Value& v);

// A value's plain text (Value::plain_text_within): a String's own text,
// "null" for NULL, and Strings bare inside lists and maps; refused once it
// outgrows the statement's room for texts.
Result<std::string> apoc_value_text(const Value& v);

}  // namespace qdb
