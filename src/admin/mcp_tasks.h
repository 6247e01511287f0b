// mcp_tasks.h: the application's side of the MCP endpoint: the start record
// the shell builds, the task that sets up the endpoint's database user and
// starts the endpoint, and the probe that asks a running endpoint for its
// tools over a small HTTP client of its own.
// Every function here blocks (network, binding); they run on task threads,
// never on the GUI thread. Failures are texts for the user.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/mcp.h"
#include "client/bolt.h"
#include "files/json.h"

namespace qdb::app {

// What starting the endpoint needs, made on the GUI thread.
struct McpStartRequest {
  ServerTarget admin_target;  // the local instance with its own user
  std::string password;       // the mcp user's
  std::string bind;           // "{host}:{port}" of the endpoint's listener
  std::string bolt_uri;       // what the endpoint's tools connect to
  bool read_only = false;
  bool admin_tools = false;
  bool writes = false;  // picks the mcp user's role
  std::uint64_t serial = 0;  // which start of the shell's this is
};

inline constexpr std::string_view kMcpUser = "mcp";
inline constexpr std::string_view kToolsListBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// The most of an answer the probe reads: a tool list is a few KiB.
inline constexpr std::size_t kMcpProbeReplyLimit = std::size_t{4} << 20;

// The one parameter "password"; the password never enters a statement text.
BoltParams password_params(const std::string& password);

// Creates or updates the user "mcp" with the password and gives it the
// role "editor" (writes) or "reader", taking the other away.
Fallible<> setup_mcp_user(const ServerTarget& admin, const std::string& password, bool writes,
                          const ClientOptions& options = {});

struct StartedMcp {
  std::unique_ptr<McpEndpoint> endpoint;
  std::string address;  // the bound socket address
};

// Starts the endpoint on the request's bind, trying again for a moment
// while a previous endpoint still holds the port.
Fallible<StartedMcp> start_mcp_endpoint(const McpStartRequest& request);

// The whole start: the user, then the endpoint.
Fallible<StartedMcp> run_mcp_start(const McpStartRequest& request);

// The Base64 text of "{user}:{password}".
std::string basic_credentials(std::string_view user, std::string_view password);

// POST /mcp with the body: the body of a 200 answer, or why not. The
// connect waits at most 5 s; sending and reading the answer together at
// most `answer_limit`.
Fallible<std::string> probe_mcp(std::string_view address, std::string_view body, std::string_view user,
                                std::string_view password,
                                std::chrono::milliseconds answer_limit = std::chrono::seconds(60));

// tools/list through probe_mcp.
Fallible<std::vector<McpTool>> list_mcp_tools(std::string_view address, std::string_view user,
                                              std::string_view password);

// Name and description of each element; what is not a text is empty.
std::vector<McpTool> tool_rows(const nlohmann::json& tools);

}  // namespace qdb::app
