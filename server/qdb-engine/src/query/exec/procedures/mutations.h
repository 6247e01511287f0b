// mutations.h: the graph-writing procedures apoc.create.node,
// apoc.create.relationship, apoc.merge.node, apoc.merge.relationship and
// apoc.refactor.mergeNodes (listed nodes folded into the first, their
// relationships created again on the survivor).
// Each writes through the Database inside the statement's unit, so its
// changes commit and roll back with the statement; arguments are checked
// before any write. Runs on the statement's thread under its write access.
#pragma once

#include <span>
#include <string_view>

#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// Whether the lower-cased name is one of this family's.
bool is_mutation_procedure(std::string_view lower);

Result<ProcedureOutput> call_write_procedure(Database& db, std::string_view lower, std::span<const Value> args);

}  // namespace qdb::exec
