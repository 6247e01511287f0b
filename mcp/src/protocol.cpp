/*
 * Routes one parsed JSON-RPC message to a handler and wraps what comes back as a reply, an empty
 * acceptance or a refusal of credentials. handle_jsonrpc checks the shape of the message first,
 * then compares the method name. The ping method is answered without touching the database, while
 * initialize, tools/list and tools/call pass the caller's credentials on. A rejected sign-in
 * leaves as Kind::Unauthorized instead of a JSON-RPC error. Protocol faults become error objects,
 * whereas a failing tool gives a normal result with isError set.
 */
#include "protocol.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "log.h"
#include "tools.h"

namespace qdb::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Quarvel DB is a property-graph database queried with Cypher. Call get-schema before writing queries, pass every "
    "user-supplied value as a $parameter, and prefer small result sets.";

RpcOutcome unauthorized() { return {RpcOutcome::Kind::Unauthorized, Json()}; }

// Echoes the version the client asked for when it is in kProtocolVersions, otherwise offers the
// first entry, so the order of that array matters. Asking for "2025-03-26" returns it; asking for
// "2030-01-01", a number or nothing returns "2025-11-25".
std::string chosen_version(const Json& params) {
  const auto it = params.find("protocolVersion");
  if (it != params.end() && it->is_string()) {
    const std::string& asked = it->get_ref<const std::string&>();
    for (std::string_view v : kProtocolVersions) {
      if (asked == v) return asked;
    }
  }
  return std::string(kProtocolVersions[0]);
}

}  // namespace

Json jsonrpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json jsonrpc_error(const Json& id, std::int64_t code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

RpcOutcome handle_jsonrpc(const McpConfig& config, const BasicCredentials& credentials, const Json& message,
                          DocTable docs) {
  if (message.is_array()) {
    return RpcOutcome::of(jsonrpc_error(nullptr, -32600, "batched requests are not supported; send one message at a time"));
  }
  if (!message.is_object()) return RpcOutcome::of(jsonrpc_error(nullptr, -32600, "a JSON-RPC message must be an object"));
  // Without an id the message is a notification, and with result or error it is a client's
  // response; both get the default outcome, Accepted. An id of null counts as present, so such a
  // request is still answered.
  if (!message.contains("id") || message.contains("result") || message.contains("error")) return {};
  const Json& id = message["id"];
  const auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) {
    return RpcOutcome::of(jsonrpc_error(id, -32600, "missing method"));
  }
  const std::string& method = method_it->get_ref<const std::string&>();
  // Static so that the reference chosen below stays valid; params that are missing or not an
  // object, such as an array, read as empty.
  static const Json kNoParams = Json::object();
  const auto params_it = message.find("params");
  const Json& params = params_it != message.end() && params_it->is_object() ? *params_it : kNoParams;

  if (method == "ping") return RpcOutcome::of(jsonrpc_result(id, Json::object()));
  if (method == "initialize") return handle_initialize(config, id, credentials, params);
  if (method == "tools/list") {
    auto rights = load_caller_access(config, credentials);
    if (!rights) {
      if (rights.error().kind == ToolError::Kind::Unauthorized) return unauthorized();
      return RpcOutcome::of(jsonrpc_error(id, -32603, rights.error().text()));
    }
    return RpcOutcome::of(jsonrpc_result(id, Json{{"tools", tools_list(config, *rights)}}));
  }
  if (method == "tools/call") return handle_tools_call(config, id, credentials, params, docs);
  return RpcOutcome::of(jsonrpc_error(id, -32601, fmt::format("method `{}` is not supported", method)));
}

RpcOutcome handle_initialize(const McpConfig& config, const Json& id, const BasicCredentials& credentials,
                             const Json& params) {
  const std::string version = chosen_version(params);
  std::string instructions(kInstructions);
  auto rights = load_caller_access(config, credentials);
  // Only a refused sign-in stops initialize. After any other failure to load the rights both
  // branches below are skipped, and the client still gets the version and the plain instructions.
  if (!rights && rights.error().kind == ToolError::Kind::Unauthorized) return unauthorized();
  if (rights && rights->must_change_password) {
    instructions += fmt::format(" The account {} must change its password before it can use any tool.", rights->user);
  } else if (rights) {
    instructions += fmt::format(" You are connected as {}", rights->user);
    for (const DatabaseAccess& db : rights->databases) {
      if (db.home) {
        instructions += fmt::format("; your home database is {}", db.name);
        break;
      }
    }
    instructions += ".";
    // Schema rights count as writing. For a user ann whose home is graph and who has neither right
    // on any database, the text ends "You are connected as ann; your home database is graph. This
    // connection can only read."
    bool writes = false;
    for (const DatabaseAccess& db : rights->databases) writes = writes || db.write || db.schema;
    if (!writes || config.read_only) instructions += " This connection can only read.";
  }
  Json result{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "quarvel-db-mcp"}, {"title", "Quarvel DB"}, {"version", "0.1.0"}}},
              {"instructions", std::move(instructions)}};
  return RpcOutcome::of(jsonrpc_result(id, std::move(result)));
}

RpcOutcome handle_tools_call(const McpConfig& config, const Json& id, const BasicCredentials& credentials,
                             const Json& params, DocTable docs) {
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return RpcOutcome::of(jsonrpc_error(id, -32602, "tools/call needs a tool name"));
  }
  const std::string& name = name_it->get_ref<const std::string&>();
  static const Json kNoArguments = Json::object();
  const auto args_it = params.find("arguments");
  const Json* arguments = &kNoArguments;
  // A null counts as no arguments; an array or a string is refused with -32602.
  if (args_it != params.end() && !args_it->is_null()) {
    if (!args_it->is_object()) return RpcOutcome::of(jsonrpc_error(id, -32602, "arguments must be an object"));
    arguments = &*args_it;
  }

  const auto started = std::chrono::steady_clock::now();
  auto result = call_tool(config, credentials, name, *arguments, docs);
  const auto elapsed = std::max(std::chrono::steady_clock::now() - started, std::chrono::steady_clock::duration::zero());

  // The database the server says the call ran on; the one asked for when
  // it ran on none (refused before it reached one).
  const auto db_it = arguments->find("database");
  // A view into the arguments or, after the reassignment below, into result, so both must outlive
  // the log call.
  std::string_view database =
      db_it != arguments->end() && db_it->is_string() ? std::string_view(db_it->get_ref<const std::string&>()) : "";
  // The only error call_tool returns is a refused sign-in; it is logged too, with 0 rows, before
  // the outcome goes back.
  if (!result) {
    log_tool_call(credentials.user, name, database, "unauthorized", 0, elapsed);
    return unauthorized();
  }
  if (!result->database.empty()) database = result->database;
  log_tool_call(credentials.user, name, database, result->is_error ? "error" : "ok", result->rows, elapsed);
  Json answer{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(result->text)}}})},
              {"isError", result->is_error}};
  return RpcOutcome::of(jsonrpc_result(id, std::move(answer)));
}

}  // namespace qdb::mcp
