// apoc_functions.h: the entry of the apoc.* scalar functions, the node
// argument rule they share with procedures and execution, and two value tests
// the interchange and write procedures use. Pure functions over values; any
// thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

// Runs the function whose name, lower-cased in ASCII, is `lower_name`; `name`
// is the name as written, which every message shows. A name not in the fixed
// table fails, naming it as written. Matching is whole and allocation-free;
// the dispatcher neither counts arguments nor treats NULL specially.
Result<Value> call_apoc_function(std::string_view name, std::string_view lower_name, std::vector<Value> args);

// Whether the lower-cased name is in the table (for tests and benchmarks).
bool apoc_function_known(std::string_view lower_name);
// The table's lower-cased names (for the documentation's checks).
std::vector<std::string_view> apoc_function_names();

// A node id from a non-negative Int, an integral Float within the signed
// 64-bit range, or a node map (a map with "_labels" and no "_type") whose
// "_id" is such a number. Ids are 0 to 2^63 - 1. Bare messages: "expected a
// node", "node has no id", "expected an integer", "node id must be
// non-negative". Whether the node exists is the caller's concern.
Result<NodeId> expect_node_id(const Value& v);

// False exactly for the empty String.
bool value_ne_empty_string(const Value& v);

// An Int meeting a Float compares as two floats (1 equals 1.0); every other
// pair by Value::identical.
bool values_equal_numeric(const Value& a, const Value& b);

}  // namespace qdb
