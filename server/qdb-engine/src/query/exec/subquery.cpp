/*
 * Answers any subquery request with a query error that names the kind of the query's first clause,
 * or says "empty" without one.
 */
#include "query/exec/subquery.h"

namespace qdb::exec {

Result<QueryOutput> run_subquery(const TxView&, const Query& query, const Params&, std::vector<Row>) {
  const char* first = query.clauses.empty() ? "empty" : clause_kind_name(query.clauses.front());
  return Unexpected(query_error("subqueries of expressions cannot run here: the clause executor is not available "
                                "(subquery starting with {})",
                                first));
}

}  // namespace qdb::exec
