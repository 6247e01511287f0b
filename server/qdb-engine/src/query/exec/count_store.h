// count_store.h: counting statements answered from the maintained counters
// instead of by matching: MATCH (n) RETURN count(n), MATCH (n:Label) RETURN
// count(*) and MATCH ()-[r]->() RETURN count(r) cost one counter read
// whatever the size of the graph; MATCH ()-[r:T]->() RETURN count(r) one
// pass over the relationships. Any other shape is declined and runs
// normally; declining never changes an answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/query_output.h"
#include "query/parser/ast.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// The answer (one column, one Int row) when the statement has one of the
// counted shapes; none otherwise. Reads the database's current counters;
// never fails and changes nothing.
std::optional<QueryOutput> try_count_store_lookup(Database& db, const Query& statement);

// count(*), or a non-DISTINCT count (any letter case) of one plain variable
// among the names.
bool is_count_call(const Expr& expr, const std::vector<std::string>& names);

}  // namespace qdb::exec
