// tools.h: one MCP tool call. The arguments are checked, a Bolt connection
// is opened as the caller (the server decides every right), the tool's
// statements run and the outcome becomes the text an agent reads. The
// documentation tools answer without a connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "config.h"
#include "docs.h"
#include "lib/connection.h"

namespace qdb::mcp {

struct ToolResult {
  std::string text;
  std::uint64_t rows = 0;
  bool is_error = false;
  // The database the call ran on, as the server's summary named it (the
  // home database when the caller named none); empty when it ran on none.
  std::string database;
};

// The server refused the caller's credentials; the message is for the log only.
struct AuthFailure {
  std::string message;
};

inline constexpr std::size_t kMaxParamsDepth = 128;
inline constexpr std::uint64_t kExplainRowLimit = 1000;
inline constexpr std::uint64_t kTerminateRowLimit = 10;

std::expected<ToolResult, AuthFailure> call_tool(const McpConfig& config, const BasicCredentials& credentials,
                                                 std::string_view name, const Json& arguments,
                                                 DocTable docs = shipped_docs());

std::expected<AccessRights, ToolError> load_caller_access(const McpConfig& config,
                                                          const BasicCredentials& credentials);

std::expected<driver::DriverConnection, ToolError> connect_driver(const McpConfig& config,
                                                                  const BasicCredentials& credentials,
                                                                  std::string_view database);

std::expected<driver::ClientMap, std::string> tool_params(const Json& arguments);
driver::ClientValue json_to_client_value(const Json& j);

std::expected<driver::QueryResult, ToolError> run_read_query(driver::DriverConnection& conn, std::string_view query,
                                                             driver::ClientMap params, std::uint64_t max_rows);
std::expected<driver::QueryResult, ToolError> run_explain_query(driver::DriverConnection& conn,
                                                                std::string_view statement, driver::ClientMap params);
std::expected<driver::QueryResult, ToolError> run_autocommit(driver::DriverConnection& conn,
                                                             std::string_view statement, driver::ClientMap params,
                                                             std::uint64_t row_limit);

ToolError read_only_refusal(ToolError e);
ToolResult json_tool_result(const Json& value, std::uint64_t rows);
std::vector<std::string> leading_words(std::string_view text, std::size_t count);
Json database_entries(const AccessRights& rights);
bool is_admin_statement(std::string_view query);
// Statements that end other sessions' work, which a read transaction's
// rollback cannot undo.
bool ends_other_work(std::string_view query);

// Removes entries from the ends of the named list or object members, last
// member first, until the compact answer fits `budget`; then marks the
// answer "truncated" with the note. True when anything was removed.
bool fit_to_budget(Json& answer, std::initializer_list<const char*> members, std::uint64_t budget,
                   const std::string& note);

// The catalogue an agent sees for tools/list: built afresh per request from
// the endpoint's switches and the caller's rights, in catalogue order, so a
// tool the caller cannot use is not offered. call_tool accepts exactly these
// names and arguments.
Json tools_list(const McpConfig& config, const AccessRights& rights);
Json tool_spec(std::string_view name, std::string_view title, std::string description, Json properties,
               std::vector<std::string> required, bool read_only, bool destructive);
Json database_property();
std::vector<std::string> readable_databases(const AccessRights& rights);
std::vector<std::string> writable_databases(const AccessRights& rights);
std::string database_list_text(const std::vector<std::string>& names, const std::optional<std::string>& home);

}  // namespace qdb::mcp
