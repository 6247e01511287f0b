// apoc_functions.h: the entry of the apoc.* scalar functions and the node
// argument reader they share with the graph-algorithm helpers. Pure
// functions over values; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

// Answers every name that begins with "apoc." (matched lower-cased); a name
// it does not know fails with "unknown function `{}`" quoting it as written.
// The library's functions are not part of this build yet, so every name is
// unknown.
Result<Value> call_apoc_function(std::string_view name, std::string_view lower_name, std::vector<Value> args);

// A node id from a non-negative Int, an integral Float, or a node map (a map
// with "_labels" and no "_type") whose "_id" is such a number.
Result<NodeId> expect_node_id(const Value& v);

}  // namespace qdb
