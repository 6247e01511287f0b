// maintenance.h: the whole-database procedures that a statement made of one
// CALL and nothing else runs directly on the database, before any unit of
// work begins: checkpoint, compaction, dumps (in memory, to a path, into the
// backup directory, fetched in chunks and deleted), restore, the replica's
// starting snapshot and the import of a Neo4j dump into an empty database.
// They cannot run inside the clause pipeline: some replace the durable state
// and cannot be rolled back. A CALL of one of these names inside a longer
// statement is an ordinary procedure call.
//
// Paths are the database's to check: dumps and restores stay under the dump
// root or the database's backup directory. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/query_output.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// None: the statement is not a maintenance call and runs as a query.
Result<std::optional<QueryOutput>> answer_maintenance_call(Database& db, const Query& statement,
                                                           const Params& params);

// The call of the dump hand-over that read-only execution also answers:
// qdb.dumpChunk. None for any other statement.
Result<std::optional<QueryOutput>> answer_dump_handover(Database& db, const Query& statement, const Params& params);

// The dumps a session runs itself, reaching the database anew for every
// block so writers go on meanwhile (the statement is one CALL without YIELD
// or WHERE, its arguments well-formed).
struct StreamedProcedure {
  enum class Kind : std::uint8_t { InlineDump, DumpToPath, DumpToBackup, FollowerSnapshot };
  Kind kind = Kind::InlineDump;
  std::string path;                     // DumpToPath
  std::optional<std::string> follower;  // FollowerSnapshot naming its follower
};
std::optional<StreamedProcedure> streamed_procedure_of(const Query& statement, const Params& params);

// The streamed procedure's one row: data; path; path and bytes; or path,
// bytes, lsn and epoch, as the maintenance call answers them.
std::vector<std::string> streamed_procedure_columns(const StreamedProcedure& p);

// A one-row result with the YIELD list applied: each item names a column
// ignoring ASCII case and is output under its alias, or its name as written.
Result<QueryOutput> yield_single_row(std::string_view procedure, std::vector<std::string> columns,
                                     std::vector<Value> row, const std::optional<std::vector<YieldItem>>& yields);

// path (backslashes made slashes), bytes and lsn (capped at the largest
// signed 64-bit value), epoch (16 lower-case hex digits, or null).
std::vector<Value> snapshot_row(std::string_view path, std::uint64_t bytes, std::uint64_t lsn,
                                std::optional<std::uint64_t> epoch);

}  // namespace qdb::exec
