// builtin_procedures.h: call_builtin_procedure, the db.*, dbms.* and qdb.*
// procedures the engine answers itself once the CALL dispatcher's families
// have declined a name: change streams and replication reads, tokens and
// schema, storage figures, index and constraint listings, live graph
// algorithms and index queries. Names match after ASCII lower-casing, whole;
// a name nobody answers fails with procedure_not_found_error. None of these
// procedures writes or refuses an explicit transaction; the whole-statement
// maintenance names are refused here. Stateless; the caller's thread.
#pragma once

#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The name as written (messages quote it so), the evaluated arguments.
Result<ProcedureOutput> call_builtin_procedure(const TxView& view, std::string_view name,
                                               const std::vector<Value>& args);

}  // namespace qdb::exec
