// manager_access.h: what the Bolt server needs of the instance's database
// manager, behind one narrow interface. The engine's manager implements it;
// tests implement it over a fixed user table.
//
// Implementations are shared by every connection thread and must be
// thread-safe; each call takes and releases whatever locks it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "changes/stream_files.h"
#include "changes/subscriptions/registry.h"
#include "changes/subscriptions/subscription_service.h"
#include "manager/replica_registry.h"
#include "query/procedures/procedure_requirements.h"
#include "query/exec/session_calls.h"
#include "storage/storage_meta.h"
#include "util/error.h"
#include "value/settings.h"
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
inline constexpr std::uint8_t kPrivilegeTraverse = 1;
inline constexpr std::uint8_t kPrivilegeRead = 2;
inline constexpr std::uint8_t kPrivilegeWrite = 3;
inline constexpr std::uint8_t kPrivilegeCreateDatabase = 11;
inline constexpr std::uint8_t kPrivilegeDropDatabase = 12;
inline constexpr std::uint8_t kPrivilegeAlterDatabase = 13;
inline constexpr std::uint8_t kPrivilegeShowDatabase = 14;
inline constexpr std::uint8_t kPrivilegeExecuteAdmin = 28;
inline constexpr std::uint8_t kPrivilegeLoad = 29;

struct DatabaseCounts {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};

// A table the manager answers: column names and rows of values.
struct ManagerRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The two storage texts SHOW DATABASES shows.
struct StorageTexts {
  std::string format;                     // "nimbrel" with a paged store, else "1.x"
  std::optional<std::string> written_by;  // "major.minor.patch" of the last writer
};

// Read replicas and followers as the engine's manager reports them.
using qdb::ReplicaAction;
using qdb::ReplicaMode;
using ReplicaStatus = qdb::ReplicaStatusRow;
using FollowerStatus = qdb::FollowerRow;

// Which open database a name reached: the same value exactly while the same
// database stays open under it (compared by identity).
using DatabaseIdentity = std::shared_ptr<const void>;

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
  // Whether the principal is an administrator, whom the reserved connection
  // slots admit: it holds the security administration privileges, which
  // amount to every other right.
  virtual bool is_administrator(const Principal& /*principal*/) { return false; }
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

  // What follows has refusing defaults, so a stand-in manager implements
  // only what its tests reach.

  // ---- databases ----
  // DatabaseNotFound "database '{}' not found" when no such database is open.
  virtual Result<DatabaseIdentity> lookup_database(std::string_view name);
  // The counts under the database's read lock (waiting for it).
  virtual Result<DatabaseCounts> database_counts(std::string_view name);
  // The instance's data folder; none for an instance in memory.
  virtual std::optional<std::string> data_directory() const { return std::nullopt; }
  virtual Result<StorageEngine> database_status(std::string_view name);
  virtual Result<StorageTexts> storage_description(std::string_view name);
  // Whether the database follows a source as a read replica.
  virtual bool is_read_replica(std::string_view /*name*/) { return false; }

  // ---- administration ----
  // DatabaseExists when the name is taken.
  virtual Result<> create_database(std::string_view name);
  // False when no database has the name.
  virtual Result<bool> drop_database(std::string_view name);
  virtual Result<> set_engine(std::string_view name, StorageEngine engine);
  // The instance's default of SET CHANGE STREAM ON, which the statement's
  // options override.
  virtual ChangeStreamOptions default_change_stream() const { return {}; }
  // None switches the stream off.
  virtual Result<> set_change_stream(std::string_view name, const std::optional<ChangeStreamOptions>& options);
  virtual Result<> create_replica(std::string_view name, std::string_view source, ReplicaMode mode,
                                  std::chrono::nanoseconds apply_delay);
  virtual Result<> alter_replica(std::string_view name, ReplicaAction action);
  virtual std::vector<ReplicaStatus> show_replicas() { return {}; }

  // ---- replication to other instances ----
  virtual bool replication_enabled() const { return false; }
  // Columns epoch, sourceLsn, lsns, frames: at most max frames after `from`,
  // waiting up to `wait` for the first.
  virtual Result<ManagerRows> replication_read(std::string_view database, std::uint64_t from, std::uint64_t max,
                                               std::chrono::milliseconds wait);
  virtual Result<> note_follower(std::string_view database, std::string_view follower, std::string_view address,
                                 std::uint64_t position);
  // Whether a follower of that id was recorded (and is now forgotten).
  virtual Result<bool> release_follower(std::string_view database, std::string_view follower);
  virtual Result<std::vector<FollowerStatus>> replication_followers(std::string_view database);

  // ---- subscriptions ----
  virtual Result<> create_subscription(std::string name, std::string database, std::vector<Selector> selectors,
                                       SubscriptionOptions options);
  virtual Result<bool> drop_subscription(std::string_view name);
  virtual Result<> alter_subscription(std::string_view name, const AlterSubscription& action);
  // The database the subscription follows; Subscription NotFound otherwise.
  virtual Result<std::string> subscription_database(std::string_view name);
  virtual std::vector<SubscriptionListingRow> show_subscriptions() { return {}; }
  virtual Result<std::vector<Delivery>> read_subscription(std::string_view name, std::string_view consumer,
                                                          std::uint64_t max, std::chrono::milliseconds wait);
  virtual Result<std::uint64_t> ack(std::string_view name, std::span<const std::string> ids);
  virtual Result<std::uint64_t> nack(std::string_view name, std::span<const std::string> ids,
                                     std::chrono::milliseconds retry);

  // ---- statements ----
  // The statement as one CALL (none when it is not one), parsed through the
  // statement cache: its parse error, or the call's evaluation error.
  virtual Result<std::optional<exec::SingleProcedureCall>> single_procedure_call(std::string_view text,
                                                                                 const ValueMap& params);
  // The privileges the statement needs (its clauses and the procedures it
  // calls) on the database, for the principal.
  virtual Result<> check_statement_privileges(const Principal& principal, std::string_view database,
                                              std::string_view text);
  // The privileges and procedures a statement needed, checked again (by PULL
  // before it releases rows, by COMMIT before it commits): Forbidden
  // "permission {} denied" for the first no longer granted.
  virtual Result<> check_requirements(const Principal& principal, std::string_view database,
                                      const Requirements& requirements);
};

}  // namespace qdb::server
