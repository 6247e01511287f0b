// Seek planning: which rows of the one FROM source a WHERE lets the table
// layer find by key or index instead of reading them all.
#include "query/sql/sql_compile.h"

namespace qdb {

// The table layer's key and index reads are not in this build yet, so every
// source is read whole; the WHERE filters the rows afterwards. A FROM Type
// read therefore needs ALLOW SCAN.
Result<> plan_sql_seek(SqlCompileContext&, const SqlExpr&, ScopeSource&, Expr&) { return {}; }

}  // namespace qdb
