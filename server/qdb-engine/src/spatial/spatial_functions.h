// spatial_functions.h: the entry of the spatial.*, geometry.* and geography.*
// scalar functions, selected by the part of the lower-cased name after its
// first point. Pure functions over values; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The shape functions are not part of this build yet: every name fails with
// "unknown function `{}`".
Result<Value> call_spatial_function(std::string_view lower_name, std::vector<Value> args);

}  // namespace qdb
