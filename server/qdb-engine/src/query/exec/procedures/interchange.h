// interchange.h: apoc.load.json, apoc.export.json.all and
// apoc.export.cypher.all, and the two export texts: JSON lines (one record
// per node, then per relationship, the shape apoc.import.json reads back)
// and one Cypher CREATE statement that rebuilds the graph.
//
// Sources open like LOAD CSV's (beneath the import root, the HTTP allow
// list) and are read through a 256 MiB cap. Export files go beneath the
// import root too: written to a temporary file beside the target, synced and
// moved into place without replacing anything, so an existing file still
// fails the export unchanged and no half-written file is ever seen. Runs on
// the statement's thread and reads through its view.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

inline constexpr std::size_t kMaxJsonSourceBytes = std::size_t{256} << 20;

Result<std::string> export_json_all(const TxView& view, std::span<const NodeId> nodes, std::span<const RelId> rels);
Result<std::string> export_cypher_all(const TxView& view, std::span<const NodeId> nodes, std::span<const RelId> rels);

// apoc.import.json(source [, {}]): node and relationship records in the
// shape export_json_all writes, as one JSON value or JSON Lines, created in
// the statement's unit (relationships after every node).
Result<ProcedureOutput> import_json_procedure(Database& db, std::span<const Value> args);

Result<ProcedureOutput> call_interchange_procedure(const TxView& view, std::string_view lower,
                                                   std::span<const Value> args);

}  // namespace qdb::exec
