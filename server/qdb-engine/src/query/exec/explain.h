// explain.h: the operator text of EXPLAIN and PROFILE. No plan tree is kept:
// the lines are computed from the statement tree and the current schema and
// index statistics each time. Never fails; reads the view only.
#pragma once

#include <string>
#include <vector>

#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"

namespace qdb::exec {

// The lines of one clause: for MATCH the anchor access of each pattern and
// one indented line per step; a fixed operator name for the common clauses;
// the clause's debug form for the others.
std::vector<std::string> describe_match_plan(const TxView& view, const Clause& clause);

// One column "operator", one row per line, "Union" or "Union (all)" between
// parts.
QueryOutput explain_query(const TxView& view, const Query& query);

}  // namespace qdb::exec
