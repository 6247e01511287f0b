// deferred_rows.h: PendingExec, the unevaluated rest of a large plain read:
// the input rows its matching found and the statement whose final RETURN
// projects them, evaluated a page at a time while a client pulls; and the
// read-only entry that hands one back instead of a whole result.
//
// A PendingExec holds node and relationship ids, not their values: its pages
// must be evaluated against the same committed state the statement ran on,
// which its owner (manager/deferred_result.h) assures by finishing it before
// any writer is admitted. Not thread-safe; the owner locks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "db/statements.h"
#include "query/exec/binding/row.h"
#include "query/parser/ast.h"
#include "query/profile/query_profile.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

struct PendingExec {
  std::vector<std::string> columns;
  // Owns the RETURN the rows are projected through.
  std::shared_ptr<const Query> statement;
  const Projection* projection = nullptr;
  Params params;
  std::vector<Row> rows;
  std::size_t next = 0;  // the first row not yet evaluated or skipped
  // Under PROFILE: the statement's profile, whose last entry, the RETURN's,
  // closes once no row is left, with the rows evaluated, the elements they
  // loaded and the time their evaluation took. None once closed.
  ProfileRef profile;
  std::vector<std::string> produce_lines;
  std::uint64_t produced = 0;
  std::uint64_t produce_nanos = 0;

  std::uint64_t remaining() const { return rows.size() - next; }
};

// Evaluates up to n rows from `next` (fewer at the end) as the database is
// now, in parallel chunks from 4096 rows; the evaluated rows are released
// and `next` moves past them. On failure `next` stays.
Result<std::vector<std::vector<Value>>> materialize(PendingExec& pending, Database& db, std::uint64_t n);
// Drops up to n rows unevaluated.
void skip_pending(PendingExec& pending, std::uint64_t n);

// Whether the statement is a read whose rows may be produced while pulled:
// one query part ending in a RETURN of variables, their properties,
// literals and parameters, without DISTINCT, ORDER BY, SKIP, LIMIT or *, and
// not an EXPLAIN. A PROFILE is produced as pulled as well.
bool deferrable_statement(const Query& statement);

// A read-only run (as Database::run_read_only) that, for a deferrable
// statement matching at least min_rows rows, returns them unprojected.
Result<std::variant<StatementResult, PendingExec>> run_deferrable_read(Database& db,
                                                                       std::shared_ptr<const Query> statement,
                                                                       const Params& params, std::uint64_t min_rows);

}  // namespace qdb::exec
