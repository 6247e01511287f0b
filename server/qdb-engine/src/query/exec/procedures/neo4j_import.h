// neo4j_import.h: qdb.neo4j.import(pathOrBytes), a Neo4j 4 or 5 record-store
// dump loaded into an empty database. The whole dump is decoded and checked
// in memory first (neo4j/); only then are nodes and relationships created,
// in one unit of work that a failing write rolls back whole. Neo4j's node
// ids are not kept, nor its schema, users or settings.
//
// A path is read beneath the import root like every other server path, or
// names a spooled Bolt upload (".neo4j-upload-*.dump" in the upload
// directory of the import settings). One import runs at a time in the
// process: each may hold a decoded graph of up to 1 GiB.
#pragma once

#include <span>

#include "query/exec/query_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
class File;
}  // namespace qdb

namespace qdb::neo4j {
struct Neo4jGraph;
}

namespace qdb::exec {

Result<QueryOutput> neo4j_import_procedure(Database& db, std::span<const Value> args);

Result<neo4j::Neo4jGraph> read_neo4j_dump_file(const File& file);
Result<neo4j::Neo4jGraph> read_neo4j_dump_bytes(std::span<const std::uint8_t> bytes);

}  // namespace qdb::exec
