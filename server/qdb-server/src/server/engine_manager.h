// engine_manager.h: the engine's DatabaseManager behind the server's
// ManagerAccess: the manager's options taken from the server's settings, the
// home database chosen at start, logins with their per-address back-off,
// session checks and database listings, the periodic commit-log sync the
// settings ask for, stopped with one last sweep, and the subscription state
// flush when change streams are on.
//
// Thread-safe: every call goes to the manager, which locks what it touches.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/database_manager.h"
#include "server/manager_access.h"
#include "server/settings.h"

namespace qdb::server {

// The home database when none is configured: "quarvel", or an existing
// "neo4j" database directory of the data folder when there is no "quarvel"
// one (logged at info).
std::string choose_home_database(const ServerSettings& settings);

// The manager's options from the server's settings; `embedded` (the server
// runs inside the desktop application) keeps replication off.
ManagerSettings manager_settings(const ServerSettings& settings, bool embedded);

class EngineManager final : public ManagerAccess {
 public:
  // Opens the instance ("failed to start instance: {}" on failure), installs
  // the connector to other instances when replication is on, starts the
  // followers of the registered replicas and, under buffered durability
  // with a data folder, the periodic commit-log sync every
  // sync_interval_ms; with a data folder, the collector of finished paged
  // flushes every kFlushCollectInterval; with change streams on, the
  // subscription state flush every kSubscriptionFlushInterval.
  static Result<std::shared_ptr<EngineManager>> start(const ServerSettings& settings, bool embedded);
  ~EngineManager() override;

  // Stops the flush (after its last cycle) and the sync thread, then forces
  // every commit log to disk once more; the databases whose log failed.
  // Later calls only sweep again.
  std::vector<std::pair<std::string, EngineError>> stop();

  DatabaseManager& engine() { return *manager_; }
  const std::shared_ptr<DatabaseManager>& shared_engine() const { return manager_; }
  bool sync_thread_running() const { return sync_.running(); }
  bool flush_thread_running() const { return flushing_; }

  static constexpr std::chrono::milliseconds kSubscriptionFlushInterval{100};
  static constexpr std::chrono::milliseconds kFlushCollectInterval{1000};
  bool flush_collector_running() const { return collector_.running(); }

  Result<Principal> authenticate(std::string_view user, std::string_view password, std::string_view peer) override;
  bool is_administrator(const Principal& principal) override;
  Result<std::string> home_database(const Principal& principal) override;
  Result<SessionUser> session_user(const Principal& principal) override;
  std::string default_database_name() const override;
  Result<> require_privilege(const Principal& principal, std::uint8_t privilege, std::string_view database,
                             std::string_view resource) override;
  std::optional<Result<bool>> classify_security_command(std::string_view text) override;
  Result<SecurityAnswer> run_security_command(const Principal& principal, std::string_view text,
                                              const ValueMap& params) override;
  std::vector<std::string> list_databases() override;
  std::optional<DatabaseCounts> try_database_counts(const std::string& name) override;

  Result<DatabaseIdentity> lookup_database(std::string_view name) override;
  Result<DatabaseCounts> database_counts(std::string_view name) override;
  std::optional<std::string> data_directory() const override;
  Result<StorageEngine> database_status(std::string_view name) override;
  Result<StorageTexts> storage_description(std::string_view name) override;
  Result<> create_database(std::string_view name) override;
  Result<bool> drop_database(std::string_view name) override;
  Result<> set_engine(std::string_view name, StorageEngine engine) override;
  ChangeStreamOptions default_change_stream() const override;
  Result<> set_change_stream(std::string_view name, const std::optional<ChangeStreamOptions>& options) override;
  bool is_read_replica(std::string_view name) override;
  Result<> create_replica(std::string_view name, std::string_view source, ReplicaMode mode,
                          std::chrono::nanoseconds apply_delay) override;
  Result<> alter_replica(std::string_view name, ReplicaAction action) override;
  std::vector<ReplicaStatus> show_replicas() override;
  bool replication_enabled() const override;
  Result<ManagerRows> replication_read(std::string_view database, std::uint64_t from, std::uint64_t max,
                                       std::chrono::milliseconds wait) override;
  Result<> note_follower(std::string_view database, std::string_view follower, std::string_view address,
                         std::uint64_t position) override;
  Result<bool> release_follower(std::string_view database, std::string_view follower) override;
  Result<std::vector<FollowerStatus>> replication_followers(std::string_view database) override;
  Result<> create_subscription(std::string name, std::string database, std::vector<Selector> selectors,
                               SubscriptionOptions options) override;
  Result<bool> drop_subscription(std::string_view name) override;
  Result<> alter_subscription(std::string_view name, const AlterSubscription& action) override;
  Result<std::string> subscription_database(std::string_view name) override;
  std::vector<SubscriptionListingRow> show_subscriptions() override;
  Result<std::vector<Delivery>> read_subscription(std::string_view name, std::string_view consumer,
                                                  std::uint64_t max, std::chrono::milliseconds wait) override;
  Result<std::uint64_t> ack(std::string_view name, std::span<const std::string> ids) override;
  Result<std::uint64_t> nack(std::string_view name, std::span<const std::string> ids,
                             std::chrono::milliseconds retry) override;
  Result<std::optional<exec::SingleProcedureCall>> single_procedure_call(std::string_view text,
                                                                         const ValueMap& params) override;
  Result<> check_statement_privileges(const Principal& principal, std::string_view database,
                                      std::string_view text) override;
  Result<> check_requirements(const Principal& principal, std::string_view database,
                              const Requirements& requirements) override;

 private:
  explicit EngineManager(std::shared_ptr<DatabaseManager> manager) : manager_(std::move(manager)) {}

  void stop_threads();

  std::shared_ptr<DatabaseManager> manager_;
  PeriodicThread sync_;
  PeriodicThread collector_;
  bool flushing_ = false;
};

}  // namespace qdb::server
