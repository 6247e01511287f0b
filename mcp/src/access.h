// access.h: what the endpoint knows of its caller (AccessRights, loaded per
// request from the server's own listings as that caller), and ToolError, the
// failure of the endpoint's work against the server. The server enforces
// every right; these only shape what the endpoint offers and says.
// Pure per-request data; nothing is cached between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/connection.h"

namespace qdb::mcp {

using Json = nlohmann::ordered_json;

// Listings are pulled with this row cap, not without limit.
inline constexpr std::uint64_t kListingRowCap = 100'000;

struct DatabaseAccess {
  std::string name;
  bool home = false;
  bool read = false;
  bool write = false;
  bool schema = false;
};

struct AccessRights {
  std::string user;
  std::vector<std::string> roles;
  std::vector<DatabaseAccess> databases;
  bool must_change_password = false;
  bool admin = false;
};

struct ToolError {
  enum class Kind { Unauthorized, Database, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string code;  // Database only
  std::string message;

  // "authentication failed: M", "C: M" or "Quarvel DB is unavailable: M".
  std::string text() const;
};

ToolError tool_error_from_driver(const driver::DriverError& e);

// Runs the three listings on an open connection outside a transaction; on a
// failed statement the connection is closed before the error returns.
std::expected<AccessRights, ToolError> load_access(driver::DriverConnection& conn);

Json database_access_json(const DatabaseAccess& db);
std::vector<std::string> home_marked_names(const std::vector<std::string>& names,
                                           const std::optional<std::string>& home);

}  // namespace qdb::mcp
