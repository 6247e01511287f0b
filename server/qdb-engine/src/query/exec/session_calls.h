// session_calls.h: a statement that is one CALL and nothing else, in the
// evaluated form the Bolt sessions need for the procedures they answer
// themselves (subscriptions, replication): the lower-cased name, the
// argument values folded with the parameters, and the YIELD items. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

struct SingleProcedureCall {
  std::string name;  // ASCII lower-cased
  std::vector<Value> args;
  std::optional<std::vector<YieldItem>> yields;  // none: no YIELD written
};

// None when the statement is not exactly one CALL clause (no UNION);
// a Query error "procedure `{}` does not support a WHERE filter" for a CALL
// with a WHERE (before any argument is evaluated), or the first argument's
// evaluation error.
Result<std::optional<SingleProcedureCall>> single_procedure_call(const Query& statement, const Params& params);

// The procedures whose whole output a worker of the server streams: a dump
// to the client, to a path or into the backup directory, and a replica's
// starting snapshot.
struct StreamedRequest {
  enum class Kind : std::uint8_t { DumpToClient, DumpToPath, DumpToBackup, ReplicationSnapshot } kind;
  std::string path;  // DumpToPath: the path as written
};

// None for any other call: qdb.dump() and qdb.dump(path) (a String),
// qdb.dumpToBackup(), qdb.replication.snapshot(...).
std::optional<StreamedRequest> streamed_procedure_of(const SingleProcedureCall& call);

// What the worker produced for a request.
struct StreamedOutput {
  enum class Kind : std::uint8_t { Data, Path, Backup, Snapshot } kind;
  std::vector<std::uint8_t> data;        // Data
  std::string path;                      // Backup, Snapshot
  std::uint64_t bytes = 0;               // Backup, Snapshot
  std::uint64_t lsn = 0;                 // Snapshot
  std::optional<std::uint64_t> epoch;    // Snapshot
};

// The one row a client receives for the request: "data"; "path"; "path",
// "bytes"; "path", "bytes", "lsn", "epoch". Query error "dump produced the
// wrong kind of output" when the output does not belong to the request.
Result<ProcedureOutput> dump_chunk_row(const StreamedRequest& request, const StreamedOutput& output);

}  // namespace qdb::exec
