// procedure_args.h: the argument checks the procedure families share.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// "expected {}..={} arguments, got {}" unless min <= count <= max.
Result<> check_arity(std::size_t count, std::size_t min, std::size_t max);

// The elements of a List; "expected a list" for any other kind, Null included.
Result<std::span<const Value>> expect_list_arg(const Value& v);

// The configuration map (the last argument of most procedures); Null too is
// refused: "expected a configuration/property map".
Result<const ValueMap*> expect_map_arg(const Value& v);
// "expected a string".
Result<std::string_view> expect_string_arg(const Value& v);
// An Int as a float, a Float unchanged: "expected a number", and "expected a
// finite number" for infinities and NaN.
Result<double> expect_finite_number(const Value& v);

// Configuration readers. `config` may be null (the map was omitted): every
// key is then absent. A key holding Null is present and of the wrong kind.
//
// An Int, or a whole finite Float in [-2^63, 2^63): "expected an integer".
Result<std::int64_t> config_integer(const ValueMap* config, std::string_view key, std::int64_t fallback);
// "expected a string".
Result<std::string> config_string(const ValueMap* config, std::string_view key, std::string_view fallback);
// "{key} must be boolean".
Result<bool> config_bool_option(const ValueMap* config, std::string_view key, bool fallback);
// As expect_finite_number.
Result<double> config_number_option(const ValueMap* config, std::string_view key, double fallback);
// "unsupported configuration option `{}`" naming the smallest key (byte
// order) that is not allowed; keys match exactly.
Result<> reject_unknown_options(const ValueMap* config, std::span<const std::string_view> allowed);

// The typed readers of the built-in procedures. `proc` is the procedure's
// name as written; a missing argument fails like one of the wrong kind, and
// null is refused by every reader. Messages name the position from 1.
//
// Position 3, an INTEGER or FLOAT: "{}: argument 3 must be a number".
Result<double> third_number_argument(std::span<const Value> args, std::string_view proc);
// Index i, an INTEGER: "{}: argument {i+1} must be an integer".
Result<std::int64_t> integer_argument(std::span<const Value> args, std::string_view proc, std::size_t index);
// Position 1, a STRING: "{}: argument 1 must be a string".
Result<std::string> first_string_argument(std::span<const Value> args, std::string_view proc);
// Position 3, a LIST of INTEGER or FLOAT (empty allowed): "{}: argument 3
// must be a list of numbers".
Result<std::vector<double>> third_number_list_argument(std::span<const Value> args, std::string_view proc);
// Position 2, a POINT: "{}: argument 2 must be a point".
Result<GeoPoint> second_point_argument(std::span<const Value> args, std::string_view proc);

}  // namespace qdb
