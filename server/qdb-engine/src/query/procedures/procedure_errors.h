// procedure_errors.h: the error of a CALL that names no procedure, shared by
// every dispatcher that can be the last to decline a name. Pure.
#pragma once

#include <string_view>

#include "util/error.h"

namespace qdb {

// The Query error "Quarvel.ClientError.Procedure.ProcedureNotFound: there is
// no procedure with the name `{lower}` registered for this database", with
// "; did you mean `qdb.{}`?" for the maintenance names written under gds.
EngineError procedure_not_found_error(std::string_view lower);

}  // namespace qdb
