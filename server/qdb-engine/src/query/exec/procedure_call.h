// procedure_call.h: the CALL clause inside a query: for every input row the
// arguments are evaluated, the procedure is reached by its lower-cased name,
// and each of its output rows extends the input row by the yielded columns
// (renamed by YIELD ... AS), filtered by the WHERE predicate. Maps that name
// graph elements become node and relationship cells again.
//
// Writing procedures need a writable database; in read-only execution they
// fail before they run. Procedure families that this server does not carry
// answer as unknown procedures. Runs on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/builtin_procedures.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

struct CallOutput {
  std::vector<Row> rows;
  // The variables the clause made visible: the YIELD variables, else the
  // procedure's columns.
  std::vector<std::string> names;
};

// writable: none in read-only execution.
Result<CallOutput> call_procedure(const TxView& view, Database* writable, const Clause::Call& call,
                                  const Params& params, std::vector<Row> rows);

// Lower-cased names.
bool is_write_procedure(std::string_view lower);
// qdb.schedule.* and qdb.shortestpath.hourglass.* under their gds.* names.
std::string gds_procedure_full_name(std::string_view lower);

}  // namespace qdb::exec
