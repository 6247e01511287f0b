// clauses.h: the clause executor. execute_clauses runs the clauses of one
// query part in order over a list of rows, hands each clause to its
// executor, carries the rows on, keeps the part's result and records one
// profile entry per clause when the statement is profiled; run_query runs
// every UNION part of a statement and joins them.
//
// Writes go through the database the running statement may write to: the
// statement entry opens a WriteScope for it on its thread, and a writing
// clause with no such scope for the view's database is refused as a write
// in read-only execution. Runs on the caller's thread; MATCH and the
// projection may spread work over scoped workers and return when it is done.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// Lets the statements run on this thread write to the database while it
// lives; nests (the previous scope comes back).
class WriteScope {
 public:
  explicit WriteScope(Database* db);
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  Database* previous_;
};

// The database to write through, or "write query is not allowed in
// read-only execution".
Result<Database*> require_writable(const TxView& view);

// One query part over the rows; with a sink, RETURN leaves its input rows
// there unprojected.
Result<QueryOutput> execute_clauses(const TxView& view, const Query& part, const Params& params,
                                    std::vector<Row> rows, std::vector<Row>* sink = nullptr);

// Every UNION part on one empty row, joined left to right.
Result<QueryOutput> run_query(const TxView& view, const Query& query, const Params& params);

Result<QueryOutput> check_union_columns(QueryOutput left, QueryOutput right, bool all);
void dedupe_union_rows(std::vector<std::vector<Value>>& rows);

// The part or a UNION part after it defines schema or writes.
bool query_needs_write(const Query& query);

// UNWIND: one row per element (per table row, per value), element maps
// naming an element the view shows bound as that element.
Result<std::vector<Row>> execute_unwind(const TxView& view, const Expr& expr, const std::string& var,
                                        const Params& params, std::vector<Row> rows, const Projection* following);

// SEARCH: the full-text hits of one index as rows of (node map, score),
// best first.
Result<QueryOutput> execute_search(const TxView& view, const Clause::Search& search, const Params& params);

}  // namespace qdb::exec
