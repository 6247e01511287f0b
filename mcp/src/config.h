// config.h: McpConfig, the endpoint's settings (built once by the desktop
// application and shared read-only by every worker), and BasicCredentials,
// the caller's HTTP Basic user and password for one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qdb::mcp {

struct McpConfig {
  std::string bolt_uri;  // the database server every tool call connects to
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(40);
  std::chrono::nanoseconds transaction_timeout = std::chrono::seconds(30);
  std::uint64_t default_max_rows = 100;
  std::uint64_t max_rows_cap = 1000;
  std::uint64_t byte_budget = 65536;
  bool read_only = false;
  bool admin_tools = false;
  // The key the database server shares with this endpoint
  // (QDB_FORWARDED_SIGN_IN_KEY); empty: none. With it, every sign-in names
  // its HTTP caller's address, so the server's back-off holds a guessing
  // caller at its own address, not every caller of the endpoint.
  std::string forwarded_sign_in_key;

  // The bound of one whole database operation: a trickling server cannot
  // hold a worker past connect plus transaction time.
  std::chrono::nanoseconds operation_limit() const { return connect_timeout + transaction_timeout; }
};

using SharedConfig = std::shared_ptr<const McpConfig>;

struct BasicCredentials {
  BasicCredentials() = default;
  // The caller is known only to the transport; everyone else names two.
  BasicCredentials(std::string u, std::string p, std::string c = {})
      : user(std::move(u)), password(std::move(p)), caller(std::move(c)) {}

  std::string user;  // never empty
  std::string password;
  // The HTTP caller's address as its socket reports it (never a header);
  // empty when unknown.
  std::string caller;
};

}  // namespace qdb::mcp
