// json_parse.h: the endpoint's reader of JSON texts (request bodies and
// `params` texts), with a nesting limit. It gives the values that
// nlohmann::ordered_json::parse gives for the same text (number kinds,
// repeated members replacing the first in place, a leading byte-order mark
// skipped, trailing text refused up to a NUL byte), several times faster, and stays linear in
// the number of members of one object.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "access.h"

namespace qdb::mcp {

// The value of `text`, or nothing when it is not one JSON value or nests
// arrays and objects deeper than `max_depth` (the top value's own brackets
// count 1).
std::optional<Json> parse_json_within(std::string_view text, std::size_t max_depth);

}  // namespace qdb::mcp
