#include "query/exec/sql_values.h"

namespace qdb::exec {

Result<Value> sql_block_value(const TxView&, SqlBlockKind, const SqlBlock& block, const Row&, const Params&) {
  return Unexpected(query_error("SQL blocks cannot run here: the SQL language is not available (`SQL {{ {} }}`)",
                                block.text));
}

}  // namespace qdb::exec
