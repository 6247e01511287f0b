// requirements.h: the privilege check of a statement. A statement's
// Requirements (the privileges and procedures it needs, found by the walk of
// query/procedures/procedure_requirements.h) are tested against the
// session's grants on the statement's database, with the rules of the two
// system databases. Pure; the caller holds the catalog lock for reading.
#pragma once

#include "query/parser/ast.h"
#include "query/procedures/procedure_requirements.h"
#include "security/security_catalog.h"

namespace qdb {

// Access (every statement needs it), then what each clause of each UNION
// part adds.
Requirements procedure_requirements(const Query& statement);

}  // namespace qdb
