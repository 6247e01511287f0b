// batched.h: CALL { subquery } IN TRANSACTIONS: a writing subquery run over
// its input rows in batches, each batch committed in a unit of work of its
// own, so a failure rolls back only the current batch. ON ERROR FAIL (the
// default) ends the statement with the batch's error, CONTINUE goes on with
// the next batch, BREAK runs no further batch; REPORT STATUS binds a map of
// {started, committed, transactionId, errorMessage} for each row. Storage
// faults, time limits and terminations always end the statement.
//
// Batches run one after another on the calling thread; a concurrency count
// is checked and otherwise not used, since writes run exclusively. Within a
// batch, a body whose head only matches nodes its writes cannot change has
// that head matched on the query workers (read_ahead.h).
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/query_output.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// Whether a clause of any part is a batched CALL, or a CALL subquery holds
// one, however deep.
bool query_has_batched_subquery(const Query& query);

// The whole statement, outside any explicit unit; its output is what the
// clauses after the CALL make of the collected rows (nothing when none).
Result<QueryOutput> run_batched_statement(Database& db, const Query& statement, const Params& params);

// The REPORT STATUS value of one batch.
Value batch_status_map(std::uint64_t batch, bool started, bool committed, const EngineError* error);

// An Int, or a finite whole Float of magnitude at most 2^63 (saturated).
std::optional<std::int64_t> integral_value(const Value& v);

}  // namespace qdb::exec
