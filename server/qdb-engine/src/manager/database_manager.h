// database_manager.h: DatabaseManager, the registry of every database of one
// server instance: the system databases and the user databases, their
// directories under the data root, their admission gates, the cache of
// parsed statements, the security catalog with logins and privilege checks,
// database administration, the periodic commit-log sync, the instance's
// side of subscriptions, read replicas with their follower threads, and the
// source side of replicas on other instances.
//
// The server builds one at start and shares it (std::shared_ptr) with every
// connection, statement and background thread. Every part that changes sits
// behind its own lock. Lock order: admin_lock_, then a lease on a handle,
// then databases_, then a database's own lock; security_lock_ is never taken
// while databases_ is held and is taken before the system database's lock;
// handles_ is held only inside handle(). The subscription side takes
// admin_lock_ before a lease, its registry's locks after a database's lock,
// and writes its rows of system_streams under that database's own
// exclusive lease with no other database's lock held.
//
// Replicas: replica_admin_ serialises their administration (creating,
// pausing, resyncing, promoting and dropping a replica) and is taken before
// admin_lock_. The registry mutex (replicas_) is held only to find, insert,
// remove or copy out entries, never while an entry's mutex is taken; a
// follower thread holds no manager lock while it waits or sleeps, and every
// administrator stops a follower before it takes the replica's lease.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "changes/stream_files.h"
#include "db/statements.h"
#include "db/storage_description.h"
#include "manager/database_handle.h"
#include "manager/login_throttle.h"
#include "manager/manager_settings.h"
#include "manager/replica_registry.h"
#include "manager/replica_source.h"
#include "manager/statement_cache.h"
#include "query/procedures/procedure_output.h"
#include "query/procedures/procedure_requirements.h"
#include "security/command.h"
#include "security/security_catalog.h"
#include "storage/data_root.h"
#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

class DatabaseManager;
class ManagerSubscribedDatabases;
class SubscriptionService;
class SystemSubscriptionStore;

// Read access to the live security catalog: holds the catalog lock for
// reading until dropped; release it before waiting for anything else.
class SecurityReadGuard {
 public:
  SecurityReadGuard(std::shared_lock<std::shared_mutex> lock, const SecurityCatalog& catalog)
      : lock_(std::move(lock)), catalog_(&catalog) {}
  const SecurityCatalog& operator*() const { return *catalog_; }
  const SecurityCatalog* operator->() const { return catalog_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const SecurityCatalog* catalog_;
};

// A background thread running a task on an interval; stopping sets its flag,
// wakes it and waits for it to end (a thread stopping its own handle does not
// wait for itself). Dropping the handle stops the thread.
class PeriodicThread {
 public:
  PeriodicThread() = default;
  PeriodicThread(PeriodicThread&&) noexcept = default;
  PeriodicThread& operator=(PeriodicThread&& o) noexcept;
  ~PeriodicThread() { stop(); }

  void stop();
  bool running() const { return thread_.joinable(); }

  // A thread that calls `pass` every `interval` (back to back when it is 0)
  // until stopped.
  static PeriodicThread every(std::chrono::nanoseconds interval, std::function<void()> pass);

 private:
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable wake;
  };
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// What a security command gives: its table and, after ALTER CURRENT USER,
// the caller's principal under its new generation (the connection that made
// the change replaces its own with it and stays valid).
struct SecurityCommandOutcome {
  StatementResult table;
  std::optional<Principal> refreshed;
};

// Node and relationship counts of an open database.
struct DatabaseCounts {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};

class DatabaseManager : public std::enable_shared_from_this<DatabaseManager> {
 public:
  // Opens the default database, then `system`, then every other database
  // directory of the data root in byte order of the names, then loads the
  // security catalog and, with change streams on, the subscription catalog
  // (opening `system_streams`). Nothing is left open when this fails.
  static Result<std::shared_ptr<DatabaseManager>> open(ManagerSettings settings, ManagerServices services = {});
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  const ManagerSettings& settings() const { return settings_; }
  const std::string& default_database_name() const { return settings_.default_db; }

  // ---- the registry ----
  // Opens an existing database directory or creates a new database;
  // DatabaseExists when the name is open.
  Result<SharedDatabase> open_database(std::string_view name);
  // The name's admission gate; an invalid name gets a gate of its own that
  // nobody else shares. Never fails.
  std::shared_ptr<DatabaseHandle> handle(std::string_view name);
  Result<SharedDatabase> lookup(std::string_view name) const;
  // Every open name, system databases included, ascending by bytes.
  std::vector<std::string> list_databases() const;
  Result<StorageEngine> storage_engine(std::string_view name) const;
  Result<StorageDescription> storage_description(std::string_view name) const;
  // The directory of the database: the joined path when nothing is there
  // yet, the real path of a directory inside the data root, else refused.
  Result<std::string> database_path(std::string_view name) const;
  // Counts read without waiting: none when the database is not open or a
  // writer holds or waits for it.
  std::optional<DatabaseCounts> try_database_counts(std::string_view name);

  // ---- administration ----
  Result<SharedDatabase> create_database(std::string_view name);
  // True when a database was dropped, false when none of the name was open.
  Result<bool> drop_database(std::string_view name);
  // ON with options, OFF without: whether a stream was started or stopped.
  Result<bool> set_change_stream(std::string_view name, const std::optional<ChangeStreamOptions>& options);
  Result<bool> set_engine(std::string_view name, StorageEngine engine);

  // ---- statements ----
  // The parsed (and scope-checked) statement of the text, shared. A cache
  // hit, the common case, is inline.
  Result<SharedStatement> parse_cached(std::string_view text) {
    if (SharedStatement hit = statement_cache_.find(text)) return hit;
    return parse_uncached(text);
  }
  const StatementCache& statement_cache() const { return statement_cache_; }

  // ---- security ----
  // A login from a place (the peer's address; LoginThrottle backs failures
  // off per name and place). Every refusal reads "invalid credentials"; the
  // password is verified outside the catalog lock.
  Result<Principal> authenticate(std::string_view user, std::string_view password, std::string_view peer = {});
  Result<UserRecord> session_user(const Principal& principal) const;
  // Whether the principal is still valid and a security administrator
  // (SecurityCatalog::is_security_admin).
  bool is_security_admin(const Principal& principal) const;
  // The user's home database, else the default database.
  Result<std::string> home_database(const Principal& principal) const;
  Result<> check_requirements(const Principal& principal, std::string_view database,
                              const Requirements& requirements) const;
  Result<> require_privilege(const Principal& principal, Privilege privilege, std::string_view database,
                             std::string_view segment = "*") const;
  SecurityReadGuard read_security() const;
  // Runs a security command all-or-nothing: on a working copy, stored
  // durably in `system`, and only then live.
  Result<SecurityCommandOutcome> run_security_command(const Principal& principal, const SecurityCommand& command,
                                                      const Params& params);
  // Stores the catalog in `system` and forces its log to disk.
  Result<> save_security_catalog(const SecurityCatalog& catalog);
  // At start: installs the stored catalog, or stores the bootstrap one.
  Result<> load_security_catalog();

  // The `state` values of `system`'s nodes with the catalog label, and the
  // save of one such catalog, durable whatever the durability mode.
  Result<std::vector<Value>> read_system_catalog(std::string_view label);
  Result<> save_system_catalog(std::string_view label, std::span<const std::uint8_t> bytes);

  // ---- subscriptions ----
  // The statements, consumer calls and state flush of subscriptions; with
  // change streams off each refuses (the flush does nothing).
  SubscriptionService& subscriptions() { return *subscriptions_; }

  // ---- the periodic commit-log sync ----
  // Forces the commit log of every open database to disk, one database at a
  // time, in name order; the failures with their databases.
  std::vector<std::pair<std::string, EngineError>> sync_commit_logs();
  // Runs sync_commit_logs every interval until stopped, logging failures.
  static PeriodicThread start_sync_thread(const std::shared_ptr<DatabaseManager>& manager,
                                          std::chrono::nanoseconds interval);

  // ---- collecting finished background flushes ----
  // A paged flush is otherwise collected by the next write, so after the last
  // write of a load the packs it superseded (often a whole copy of the
  // graph) stay on disk until some later write. Collects, one database at a
  // time, every finished flush; the failures with their databases.
  std::vector<std::pair<std::string, EngineError>> collect_finished_flushes();
  // Runs collect_finished_flushes every interval until stopped, logging failures.
  static PeriodicThread start_flush_collector(const std::shared_ptr<DatabaseManager>& manager,
                                              std::chrono::nanoseconds interval);

  // ---- read replicas ----
  // CREATE DATABASE <name> AS REPLICA OF DATABASE <source>: a new database
  // filled from a snapshot of the source, registered and following it
  // before this returns. A failure leaves no database behind.
  Result<> create_replica(std::string_view name, std::string_view source, const ReplicaOptions& options);
  // Fills the existing replica database from a fresh snapshot of the source
  // and writes its replica.meta; its settings.
  Result<ReplicaMeta> bootstrap_replica(std::string_view name, std::string_view source, const ReplicaOptions& options);
  // The only way to other instances; the server installs it at start.
  void install_replica_connector(std::shared_ptr<const ReplicaSourceConnector> connector);
  void set_replica_source_connector(ReplicaSourceConnector connector) {
    install_replica_connector(std::make_shared<const ReplicaSourceConnector>(std::move(connector)));
  }
  // Starts a follower for every registered replica that has none and whose
  // kind of source the instance's switches allow.
  void start_replica_followers();
  // Stops every follower and waits for it. A follower holds the manager
  // while it runs a pass, so an owner that closes the instance stops them
  // first; otherwise the last reference may go on a follower's thread.
  void stop_replica_followers();
  Result<std::unique_ptr<ReplicaSource>> connect_replica_source(std::string_view url);
  std::shared_ptr<ReplicaEntry> find_replica(std::string_view name) const;
  // Replaces the replica's follower thread with a new one.
  void spawn_follower(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry);
  // ALTER DATABASE <name> PAUSE REPLICATION, RESUME REPLICATION, RESYNC, PROMOTE.
  Result<> alter_replica(std::string_view name, ReplicaAction action);
  // Tells a remote source, from a thread of its own, that this follower has
  // gone; never waits for the source.
  void release_remote_source(ReplicaEntry& entry);
  // After DROP DATABASE: the replica's entry goes, its follower stops.
  void forget_replica(std::string_view name);
  // SHOW REPLICAS, by name.
  std::vector<ReplicaStatusRow> show_replicas();
  ReplicaStatusRow status_row(std::string_view name, ReplicaEntry& entry);

  // ---- the source side of replicas on other instances ----
  // The frames after `from` (at most `max`), waiting up to `wait` for the
  // first; durable on this instance before they are answered. One row of
  // the columns epoch, sourceLsn, lsns, frames.
  Result<ProcedureOutput> replication_read(std::string_view database, std::uint64_t from, std::uint64_t max,
                                           std::chrono::nanoseconds wait);
  // Records (or refreshes) a follower after its read; an empty id records nothing.
  void note_follower(std::string_view database, std::string_view follower, std::uint64_t position,
                     std::string_view address);
  // Whether the follower was recorded.
  bool release_follower(std::string_view database, std::string_view follower);
  // By follower id.
  std::vector<FollowerRow> replication_followers(std::string_view database);

  // ---- retention floors ----
  // Recomputes the floor of the database's change stream from its
  // subscriptions, local replicas and followers.
  void update_stream_floor(std::string_view database);
  // What replicas and live followers of the database still need: the
  // smallest position after which they have not read everything.
  std::optional<std::uint64_t> replica_floor(std::string_view database);
  // Forgets followers silent for the hold time; the databases that lost one.
  std::vector<std::string> forget_silent_followers();

 private:
  DatabaseManager(ManagerSettings settings, ManagerServices services, SecurityCatalog bootstrap,
                  std::unique_ptr<DataRoot> root);
  Result<> scan_data_root();
  Result<DatabaseOptions> options_for(std::string_view name, const std::string* path) const;
  // parse_cached on a miss: parses, checks and stores the statement.
  Result<SharedStatement> parse_uncached(std::string_view text);
  void auto_upgrade(Database& db, std::string_view name);
  // Replaces the live catalog's contents with the copy's; its verify lock
  // stays. Under security_lock_ held for writing.
  void install_catalog(SecurityCatalog&& copy);
  Result<bool> drop_locked(std::string_view name);
  // At start, after the security catalog.
  Result<> open_subscription_catalog();
  // At start, last: registers every database with a readable replica.meta
  // (no follower starts here) and loads the followers of source databases.
  void resume_replicas();
  Result<ReplicaMeta> bootstrap_local(std::string_view name, std::string_view source, const std::string& file,
                                      std::string follower, const ReplicaOptions& options);
  Result<ReplicaSnapshot> snapshot_local_source(std::string_view source, const std::string& file);
  Result<> resync_replica(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry, const std::string& dir);
  Result<> promote_replica(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry, const std::string& dir);
  Result<> switch_allows(std::string_view source) const;
  // The registered replicas, copied out of the registry.
  std::vector<std::pair<std::string, std::shared_ptr<ReplicaEntry>>> registered_replicas() const;
  // Under replica_admin_: at most one bootstrap holds a source at a time.
  void release_bootstrap_hold(std::string_view source);
  // DROP DATABASE under replica_admin_, its checks passed.
  Result<bool> drop_database_unlocked(std::string_view name);
  // One pass of a follower thread (see replica_follower.cpp).
  friend class FollowerPass;
  // The followers of one database as they are kept across restarts.
  void store_followers(std::string_view database);
  // Whether the database had stored followers.
  bool load_followers(std::string_view database);
  // A dropped database's followers go with it.
  void forget_followers_of(std::string_view database);

  friend class ManagerSubscribedDatabases;  // the administration lock

  ManagerSettings settings_;
  ManagerServices services_;
  std::unique_ptr<DataRoot> root_;  // none for an in-memory instance
  std::mutex admin_lock_;
  SharedMutex<std::map<std::string, SharedDatabase, std::less<>>> databases_;
  mutable std::shared_mutex security_lock_;
  SecurityCatalog security_;  // guarded by security_lock_
  SharedMutex<std::unordered_map<std::string, std::shared_ptr<DatabaseHandle>, NameHash, std::equal_to<>>> handles_;
  StatementCache statement_cache_;
  LoginThrottle throttle_;
  std::mutex replica_admin_;
  Mutex<std::map<std::string, std::shared_ptr<ReplicaEntry>, std::less<>>> replicas_;
  Mutex<std::shared_ptr<const ReplicaSourceConnector>> replica_connector_;
  // database -> follower id -> record, for followers on other instances.
  Mutex<std::map<std::string, std::map<std::string, FollowerRecord, std::less<>>, std::less<>>> followers_;
  // Serialises the writes of the stored followers, so the last write holds
  // the latest set.
  std::mutex followers_store_;
  // Local sources held at a bootstrap's snapshot position until its
  // replica is registered (source name, position).
  Mutex<std::multimap<std::string, std::uint64_t, std::less<>>> bootstrap_holds_;
  std::unique_ptr<SystemSubscriptionStore> subscription_store_;
  std::unique_ptr<ManagerSubscribedDatabases> subscribed_databases_;
  // Last: its flush thread ends before anything it reaches goes.
  std::unique_ptr<SubscriptionService> subscriptions_;
};

}  // namespace qdb
