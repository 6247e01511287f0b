// value_entry.h: the property rows a user types in the property editor
// turned into the property list a save sends, or into the one message that
// says what to mend; and the split of a typed label list. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bolt/packstream.h"
#include "explore/value_text.h"

namespace qdb::app {

using ValueKind = EditKind;
using EditRow = PropertyEditRow;

inline constexpr std::size_t MAX_ELEMENT_PROPERTIES = 256;
// Typed JSON nests at most this deep: the values travel in PackStream,
// which the server reads to a smaller depth than the JSON reader allows.
inline constexpr std::size_t MAX_ENTRY_JSON_DEPTH = 60;

// The property list, or the first problem as a sentence.
std::variant<bolt::BoltValue::Map, std::string> parse_edit_rows(const std::vector<EditRow>& rows);
// Objects keep their written order.
bolt::BoltValue json_to_bolt_value(const nlohmann::ordered_json& value);
// The labels of a comma- or colon-separated list, trimmed, empties dropped.
std::vector<std::string> split_label_list(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

}  // namespace qdb::app
