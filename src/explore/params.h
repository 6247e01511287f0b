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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

// The JSON form of a parameter value: as a returned value's (non-finite
// floats as null).
nlohmann::ordered_json param_value_to_json(const qdb::bolt::BoltValue& v);

// The empty text for no entries, else the map's pretty JSON form; reading
// it back gives the same map (NaN and infinities become null).
std::string write_params_text(const ParamMap& map);

// The `:param` commands a tab's text may hold, one a line.
struct ParamCommand {
  struct Set {
    std::string name;
    qdb::bolt::BoltValue value;
  };
  struct ReplaceAll {
    ParamMap map;
  };
  struct Clear {};
  struct Show {};
  std::variant<Set, ReplaceAll, Clear, Show> command;
};

// The lines of a text, trimmed, without empty and "//" lines.
std::vector<std::string_view> command_lines(std::string_view text);

// ":param name => value" (or "name: value"), ":params {map}", ":params
// clear", ":params".
std::expected<ParamCommand, std::string> params_command(std::string_view line);

// Nothing when the text is not made only of command lines (it then runs as a
// query, whole); else its commands, or the error of its first bad line.
std::optional<std::expected<std::vector<ParamCommand>, std::string>> parse_param_script(std::string_view text);

// The parameters text after the commands, rewritten whole; nothing changes
// when the text does not read.
std::expected<std::string, std::string> apply_param_commands(std::string_view params_text,
                                                             const std::vector<ParamCommand>& commands);

// The parameters the query uses and the map does not set, each once, in
// the order of first use; "$name" in strings, comments and SQL blocks does
// not count.
std::vector<std::string> query_parameter_names(std::string_view query, const ParamMap& map);

}  // namespace qdb::app
