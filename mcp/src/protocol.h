// protocol.h: one JSON-RPC 2.0 message of the MCP endpoint in, one outcome
// out: a reply, "nothing to answer" (notifications and client responses), or
// the server's refusal of the caller's credentials, which the transport turns
// into a 401. Stateless: initialize is optional and may come any number of
// times; every method that needs the database connects as the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "access.h"
#include "config.h"
#include "docs.h"

namespace qdb::mcp {

struct RpcOutcome {
  enum class Kind { Reply, Accepted, Unauthorized };
  Kind kind = Kind::Accepted;
  Json reply;  // Reply only

  static RpcOutcome of(Json reply) { return {Kind::Reply, std::move(reply)}; }
};

inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

Json jsonrpc_result(const Json& id, Json result);
Json jsonrpc_error(const Json& id, std::int64_t code, std::string_view message);

RpcOutcome handle_jsonrpc(const McpConfig& config, const BasicCredentials& credentials, const Json& message,
                          DocTable docs = shipped_docs());
RpcOutcome handle_initialize(const McpConfig& config, const Json& id, const BasicCredentials& credentials,
                             const Json& params);
RpcOutcome handle_tools_call(const McpConfig& config, const Json& id, const BasicCredentials& credentials,
                             const Json& params, DocTable docs = shipped_docs());

}  // namespace qdb::mcp
