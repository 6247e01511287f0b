// manager_access.h: what the Bolt server needs of the instance's database
// manager, behind one narrow interface. The engine's manager implements it;
// tests implement it over a fixed user table.
//
// Implementations are shared by every connection thread and must be
// thread-safe; each call takes and releases whatever locks it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::server {

// An authenticated user: its name and the credential stamp that later checks
// compare, so a password change or suspension ends old sessions.
struct Principal {
  std::string user;
  std::uint64_t credential_stamp = 0;
  bool operator==(const Principal&) const = default;
};

// What the session-user check yields.
struct SessionUser {
  std::set<std::string> roles;  // ascending name order
  bool password_change_required = false;
};

// The catalog's numbers of the privileges the server checks itself.
inline constexpr std::uint8_t kPrivilegeAccess = 0;
inline constexpr std::uint8_t kPrivilegeExecuteAdmin = 28;

struct DatabaseCounts {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};

// What a security command answers: its table and, after the caller changed
// its own credentials, the principal to use from now on.
struct SecurityAnswer {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<Principal> refreshed;
};

class ManagerAccess {
 public:
  virtual ~ManagerAccess() = default;

  // The principal for a user name and password; "invalid credentials" for
  // an unknown or suspended user or a wrong password. Implementations verify
  // against a fixed dummy hash for unknown users, so timing tells nothing.
  // `peer` is the connection's address without its port (empty when
  // unknown): failed logins back off per address.
  virtual Result<Principal> authenticate(std::string_view user, std::string_view password, std::string_view peer) = 0;
  // The principal's home database, else the instance default; Unauthorized
  // when the principal is no longer valid.
  virtual Result<std::string> home_database(const Principal& principal) = 0;
  // The principal's user record under the catalog's read lock: Unauthorized
  // "session credentials expired; reconnect" when the user is gone, suspended
  // or its credentials changed.
  virtual Result<SessionUser> session_user(const Principal& principal) = 0;
  // Given to every new session before it authenticates.
  virtual std::string default_database_name() const = 0;
  // Forbidden "permission {} denied" unless the principal's roles grant and
  // do not deny the privilege (the catalog's privilege number: 0 access, 28
  // execute_admin) on the database for the resource ("*", or a procedure).
  virtual Result<> require_privilege(const Principal& principal, std::uint8_t privilege, std::string_view database,
                                     std::string_view resource) = 0;

  // None when the text is no security command; else whether it changes the
  // catalog (a showing command does not), or its syntax error.
  virtual std::optional<Result<bool>> classify_security_command(std::string_view text) = 0;
  // Runs the security command of the text for the principal.
  virtual Result<SecurityAnswer> run_security_command(const Principal& principal, std::string_view text,
                                                      const ValueMap& params) = 0;

  // Names of all registered databases, ascending.
  virtual std::vector<std::string> list_databases() = 0;
  // Live node and relationship counts, read without waiting: none when the
  // database is not open or a writer holds or waits for its lock.
  virtual std::optional<DatabaseCounts> try_database_counts(const std::string& name) = 0;
};

}  // namespace qdb::server
