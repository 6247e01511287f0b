// params.h: the parameter literals of a query tab.
//
// A tab's parameters text holds a map of named values in a syntax close to
// JSON but easier to type: keys need no quotes, strings take single or
// double quotes, "//" comments and line breaks are allowed, as in
// ‘{name: 'Ada', limit: 10, tags: ['a', 'b']}’. The reader makes PackStream
// values (Null, Bool, Int, Float, String, List, Map), sent unchanged as the
// parameters of a run. Errors name the line: ‘Parameters, line 3: expected
// , or }.’. Pure functions of their input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bolt/packstream.h"

namespace qdb::app {

using ParamMap = qdb::bolt::BoltValue::Map;

// One value from the start of the text; after it only white space and
// comments may follow ("unexpected text after the value").
std::expected<qdb::bolt::BoltValue, std::string> parse_param_value(std::string_view text);

// The map a parameters text declares, entries in the order of the text (a
// key written twice keeps its last value, at the place of the last). A text
// that is empty or Unicode white space only gives an empty map; a value that
// is not a map gives ‘Parameters are a map: {"name": value, …}’.
std::expected<ParamMap, std::string> parse_params_text(std::string_view text);

}  // namespace qdb::app
