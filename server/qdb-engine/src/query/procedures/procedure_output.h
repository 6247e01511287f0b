// procedure_output.h: ProcedureOutput, what every procedure call answers:
// column names and rows, each row one value per column.
#pragma once

#include <string>
#include <vector>

#include "value/value.h"

namespace qdb {

struct ProcedureOutput {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

}  // namespace qdb
