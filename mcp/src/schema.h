// schema.h: the get-schema answer. Three statements read the database's
// labels, types, indexes and constraints inside one read transaction that is
// always rolled back, and the rows are shaped into one JSON object an agent
// can write Cypher from.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "access.h"
#include "lib/connection.h"

namespace qdb::mcp {

inline constexpr std::string_view kSchemaMetaStatement = "CALL apoc.meta.schema() YIELD value RETURN value";
inline constexpr std::string_view kSchemaIndexStatement = "CALL db.indexes()";
inline constexpr std::string_view kSchemaConstraintStatement = "SHOW CONSTRAINTS";
inline constexpr std::uint64_t kSchemaRowLimit = 10'000;

struct SchemaResults {
  driver::QueryResult metadata;
  driver::QueryResult indexes;
  driver::QueryResult constraints;
};

// On an open connection outside a transaction. After a failed BEGIN or
// statement the connection is closed.
std::expected<SchemaResults, ToolError> get_schema(driver::DriverConnection& conn);

// Never fails; `database` empty leaves the "database" member out.
Json schema_answer(const SchemaResults& results, std::string_view database);

Json index_entries(const std::vector<driver::ClientMap>& rows);
Json property_texts(const driver::ClientMap& properties);
Json constraint_entries(const std::vector<driver::ClientMap>& rows);

}  // namespace qdb::mcp
