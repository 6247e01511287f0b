#include "query/sql/sql_exec.h"

namespace qdb {

Result<SqlRunnable> execute_sql_block(const SqlBlock& block, const SqlServices&) {
  return Unexpected(query_error("SQL blocks cannot run here: the SQL language is not available (`SQL {{ {} }}`)",
                                block.text));
}

}  // namespace qdb
