// table_walk.h: finding and replacing the tables inside a value, down
// through its lists and maps. Pure functions; thread-safe.
#pragma once

#include "util/function_ref.h"
#include "value/value.h"

namespace qdb {

// Whether the value is a table or holds one inside lists and maps.
bool contains_table(const Value& v);
// The value with every table inside it replaced by what `summary` makes of
// it; a list or map that holds no table is answered itself, uncopied.
Value resolve_tables(const Value& v, FunctionRef<Value(const TableVal&)> summary);

}  // namespace qdb
