// value_build.h: building a list whose nesting depth the builder already
// knows. Value::list walks every element for the deepest; a list of
// millions of elements copied in polled stretches (list_copy.h) would then
// spend tens of milliseconds in that walk with no poll between, while a
// writer waits for the statement to give way. The copy learns the depth as
// it goes instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "value/value.h"

namespace qdb {

// The depth a list of these elements has: the deepest element's plus one,
// at least 1.
inline std::uint32_t list_depth_with(std::uint32_t depth, const Value& element) {
  return std::max(depth, element.nesting_depth() + 1);
}

// Value::list(items) for items whose list depth is `depth` (as
// list_depth_with gives it over them, 1 for none); 0 leaves the walk to
// Value::list.
Value list_of_depth(std::vector<Value> items, std::uint32_t depth);

}  // namespace qdb
