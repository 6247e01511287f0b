// statement_kind.h: what a parsed statement may change, read from its tree
// alone: the schema clauses, the clauses that write, the maintenance calls
// that need exclusive execution. Read-only execution, the sessions' choice
// of a read or write transaction and the parser's refusal of writing
// subquery expressions all decide through these. Pure; thread-safe.
#pragma once

#include <string_view>

#include "query/parser/ast.h"

namespace qdb {

// The 35 clause kinds that define or remove an index, a constraint or a
// table type (not the SHOW forms, not ALTER TABLE on a table property).
bool is_schema_clause(const Clause& c);
// Some clause of some UNION part is a schema clause.
bool has_schema_clause(const Query& q);
// The clause changes data; a schema clause counts as not writing here, so
// callers that refuse schema clauses test them separately.
bool clause_writes(const Clause& c);
// The procedure name writes: the graph-algorithm writers and the
// apoc.create/merge/refactor/import and qdb.neo4j.import procedures. Letter
// case does not matter.
bool is_write_procedure(std::string_view name);
// The part is exactly one CALL of qdb.dump, qdb.compact, qdb.restore,
// qdb.checkpoint, qdb.dumpToBackup, qdb.cypher.import or
// qdb.replication.snapshot, with no UNION after it.
bool is_maintenance_call(const Query& part);
// True for a statement that writes: a schema clause, a writing clause or a
// maintenance call anywhere.
bool statement_kind(const Query& q);

}  // namespace qdb
