// query_output.h: QueryOutput, what a statement or one query part answers:
// column names and rows of values as wide as the columns.
#pragma once

#include <string>
#include <vector>

#include "value/value.h"

namespace qdb::exec {

struct QueryOutput {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

}  // namespace qdb::exec
