// The tools/list answer. The descriptions are what an agent reads to choose
// a tool, so they name the caller and the databases it may read or write.
#include <fmt/format.h>

#include "tools.h"

namespace qdb::mcp {
namespace {

// Builds the JSON Schema fragment for one string argument. It sets no length or pattern, so
// whatever a tool expects of the text has to be said in the description.
Json text_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Shared by the Cypher tools so they all describe parameters the same way. Parameter names are the
// caller's choice, so the schema lists none and sets additionalProperties to true; with false, a
// validating client would reject every parameter.
Json params_property() {
  return Json{{"type", "object"},
              {"description",
               "Query parameters, referenced in the query as $name. Use them for every value that comes from the user."},
              {"additionalProperties", true}};
}

// Both numbers come from the endpoint's configuration, so the limits an agent reads follow that
// endpoint's settings. With a default of 100 and a cap of 1000 the text reads "default 100, at
// most 1000" and the schema carries maximum 1000. The minimum of 1 rules out asking for zero rows.
Json max_rows_property(const McpConfig& config) {
  return Json{{"type", "integer"},
              {"minimum", 1},
              {"maximum", config.max_rows_cap},
              {"description", fmt::format("Most rows to return (default {}, at most {}).", config.default_max_rows,
                                          config.max_rows_cap)}};
}

// Stops at the first database that passes and gives false for an empty list, so a caller without
// databases is offered neither the read nor the write tools. tools_list passes the same predicates
// that fill the name lists, so a tool is offered exactly when its list has a name in it.
bool any_of_databases(const AccessRights& rights, bool (*test)(const DatabaseAccess&)) {
  for (const DatabaseAccess& db : rights.databases) {
    if (test(db)) return true;
  }
  return false;
}

bool can_read(const DatabaseAccess& db) { return db.read; }
// A schema right alone counts as writing, because write-cypher also carries schema changes. A
// caller with schema but neither read nor write on shop is offered write-cypher with shop listed,
// yet not read-cypher.
bool can_write(const DatabaseAccess& db) { return db.write || db.schema; }

}  // namespace

// Assembles one catalogue entry. properties and required are taken by value so their contents can
// be moved into the result. The hints describe the tool to the client and enforce nothing here;
// idempotentHint simply repeats read_only, so a tool that changes something is never announced as
// repeatable.
Json tool_spec(std::string_view name, std::string_view title, std::string description, Json properties,
               std::vector<std::string> required, bool read_only, bool destructive) {
  // A default-constructed Json is null, and "properties" must be an object in the schema, so
  // anything else is replaced by an empty object. A tool without arguments then still gets a
  // well-formed inputSchema.
  if (!properties.is_object()) properties = Json::object();
  // "required" starts as an explicit array, so a tool with no mandatory argument shows [] rather
  // than null.
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array()}};
  for (std::string& r : required) schema["required"].push_back(std::move(r));
  return Json{{"name", name},
              {"title", title},
              {"description", std::move(description)},
              {"inputSchema", std::move(schema)},
              {"annotations",
               {{"title", title},
                {"readOnlyHint", read_only},
                {"destructiveHint", destructive},
                {"idempotentHint", read_only},
                {"openWorldHint", false}}}};
}

Json database_property() { return text_property("Database to use. Omit for your home database. "); }

// Keeps the order of rights.databases and returns bare names; the home mark is added later by
// database_list_text.
std::vector<std::string> readable_databases(const AccessRights& rights) {
  std::vector<std::string> out;
  for (const DatabaseAccess& db : rights.databases) {
    if (can_read(db)) out.push_back(db.name);
  }
  return out;
}

std::vector<std::string> writable_databases(const AccessRights& rights) {
  std::vector<std::string> out;
  for (const DatabaseAccess& db : rights.databases) {
    if (can_write(db)) out.push_back(db.name);
  }
  return out;
}

// Joins the names for use inside a description: a and b with home b become "a, b (home)". An empty
// list gives "none", though tools_list uses each text only after any_of_databases has found a
// matching database.
std::string database_list_text(const std::vector<std::string>& names, const std::optional<std::string>& home) {
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(home_marked_names(names, home), ", "));
}

// Entries are appended in a fixed order, with each group behind its own condition. A caller who
// can only read gets nine tools: three for documentation, three for reading and three for
// databases and queries. Write access adds write-cypher, and an administrator can get admin-cypher
// as the eleventh; on a read-only endpoint both stay at nine.
Json tools_list(const McpConfig& config, const AccessRights& rights) {
  Json tools = Json::array();
  tools.push_back(tool_spec(
      "list-docs", "List documentation",
      "List the Quarvel DB documentation pages with their titles and summaries: Cypher clauses and functions, "
      "procedures, APOC, graph algorithms, indexes, data types, imports, operations and the Neo4j compatibility "
      "reference. Use read-doc to read one.",
      Json{{"section", text_property("Only pages in this folder, such as cypher, gds, indexes, apoc, operations or "
                                     "reference.")}},
      {}, true, false));
  tools.push_back(tool_spec(
      "search-docs", "Search documentation",
      "Search the Quarvel DB documentation for a function, procedure, clause, setting or topic. Returns the best "
      "pages with the matching line; read them with read-doc.",
      Json{{"query", text_property("Words to find, such as `db.index.vector.queryNodes` or `CALL IN TRANSACTIONS`.")},
           {"limit",
            {{"type", "integer"}, {"minimum", 1}, {"maximum", 25}, {"description", "Most pages to return (default 8)."}}}},
      {"query"}, true, false));
  tools.push_back(tool_spec(
      "read-doc", "Read documentation",
      "Read a Quarvel DB documentation page as Markdown, or one section of it. Check here what Quarvel DB supports "
      "before relying on Neo4j behaviour.",
      Json{{"path", text_property("A page path from list-docs or search-docs, such as cypher/functions.md, or a "
                                  "folder such as gds.")},
           {"section", text_property("Only the section whose heading contains this text.")}},
      {"path"}, true, false));
  // A caller who must change the password first keeps just the three documentation tools, which
  // need no connection. The return has to come before the database tools are added, or the agent
  // would be offered calls this account cannot use yet.
  if (rights.must_change_password) return tools;

  // Stays empty when no database is flagged as home, and the lists then carry no mark. The first
  // flagged entry wins.
  std::optional<std::string> home;
  for (const DatabaseAccess& db : rights.databases) {
    if (db.home) {
      home = db.name;
      break;
    }
  }
  const std::string readable = database_list_text(readable_databases(rights), home);
  const std::string writable = database_list_text(writable_databases(rights), home);

  // explain-cypher sits in this group although it runs nothing, so a caller with write access but
  // no read access is not offered it.
  if (any_of_databases(rights, can_read)) {
    tools.push_back(tool_spec(
        "get-schema", "Get schema",
        fmt::format("Describe a Quarvel DB database: node labels and relationship types with counts, their "
                    "properties and types, which labels each relationship connects, and the indexes and "
                    "constraints. Read this before writing Cypher. Readable databases: {}.",
                    readable),
        Json{{"database", database_property()}}, {}, true, false));
    tools.push_back(tool_spec(
        "read-cypher", "Read with Cypher",
        fmt::format("Run a read-only Cypher query on Quarvel DB as {}. It runs in a read transaction, so the server "
                    "refuses any write. Results are JSON rows; nodes and relationships carry _id, _labels or _type. "
                    "Long embedding vectors are omitted unless include_vectors is true. Readable databases: {}.",
                    rights.user, readable),
        Json{{"query", text_property("A Cypher query that only reads.")},
             {"params", params_property()},
             {"database", database_property()},
             {"max_rows", max_rows_property(config)},
             {"include_vectors",
              {{"type", "boolean"}, {"description", "Return embedding vectors in full (default false)."}}}},
        {"query"}, true, false));
    tools.push_back(tool_spec(
        "explain-cypher", "Explain a Cypher query",
        "Show the plan Quarvel DB would use for a Cypher query, without running it: which index seeks or label "
        "scans it uses and in what order. Use it to check that a slow query uses an index.",
        Json{{"query", text_property("The Cypher query to plan.")},
             {"params", params_property()},
             {"database", database_property()}},
        {"query"}, true, false));
  }
  // The endpoint's read_only switch outranks the caller's rights: even a full writer is not
  // offered this tool there. The doubled braces in the description are fmt escapes and reach the
  // agent as CALL { ... } IN TRANSACTIONS; single braces would be parsed as a format field.
  if (any_of_databases(rights, can_write) && !config.read_only) {
    tools.push_back(tool_spec(
        "write-cypher", "Write with Cypher",
        fmt::format("Run a Cypher statement that may change data or schema on Quarvel DB as {}, in its own "
                    "transaction. Your roles decide what it may change. Writes lock the database for their "
                    "duration, so keep them small; batch large loads with CALL {{ ... }} IN TRANSACTIONS. Writable "
                    "databases: {}.",
                    rights.user, writable),
        Json{{"query", text_property("The Cypher statement to run.")},
             {"params", params_property()},
             {"database", database_property()},
             {"max_rows", max_rows_property(config)}},
        {"query"}, false, true));
  }
  // From here the tools depend on no database right, so a caller with an empty database list still
  // sees them.
  tools.push_back(tool_spec("list-databases", "List databases",
                            "List the Quarvel DB databases you can use, which is your home database, and whether you "
                            "can read, write or change the schema of each.",
                            Json::object(), {}, true, false));
  tools.push_back(tool_spec("list-queries", "List running queries",
                            "List queries running on Quarvel DB: your own, or everyone's if you are an administrator. "
                            "Use the queryId with terminate-query.",
                            Json::object(), {}, true, false));
  // Offered on a read-only endpoint too: an agent must be able to stop its
  // own runaway read, and the server lets it end only what it may end.
  tools.push_back(tool_spec("terminate-query", "Stop a running query",
                            "Stop a running query by its queryId from list-queries. Its transaction is rolled back. "
                            "You can stop your own queries; administrators can stop anyone's.",
                            Json{{"query_id", text_property("The queryId, such as query-42.")}}, {"query_id"}, false,
                            true));
  // All three conditions must hold: the endpoint enables the tool, the caller is an administrator
  // and the endpoint is not read-only. The last one also hides the SHOW commands, since one tool
  // carries both the reading and the changing commands.
  if (config.admin_tools && rights.admin && !config.read_only) {
    tools.push_back(tool_spec(
        "admin-cypher", "Administer users, roles and databases",
        "Run one Quarvel DB administration command on the system database: SHOW/CREATE/ALTER/DROP USER or ROLE, "
        "GRANT/DENY/REVOKE, and SHOW/CREATE/DROP/ALTER DATABASE. Graph queries are refused here; use read-cypher or "
        "write-cypher.",
        Json{{"query", text_property("One administration command.")}, {"params", params_property()}}, {"query"}, false,
        true));
  }
  return tools;
}

}  // namespace qdb::mcp
