// property_values.h: the check a Cypher write makes of each property value
// before it reaches the database.
//
// Execution carries a node or relationship as its element map (element_map.h)
// and a path as a list of them. Stored, such a map would be read back as that
// element: the server sends it as a node or relationship, the element
// functions and MATCH take it for one, and it keeps a copy of the element's
// properties that goes stale at the next write. So a write refuses a value
// that is, or holds at any depth, a map with an element's identity: an Int
// "_id" with a "_labels" list, or with "_start", "_end" and "_type". Every
// other value, maps and lists of any kinds included, is the database's to
// judge. Pure; any thread.
#pragma once

#include <string_view>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<> check_property_value(std::string_view key, const Value& value);

}  // namespace qdb::exec
