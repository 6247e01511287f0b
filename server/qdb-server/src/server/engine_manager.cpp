/*
 * Adapts a DatabaseManager to the interface the server calls. Starting turns the server's settings
 * into manager options, opens the instance, then launches the background work those options ask
 * for; stopping undoes that in a fixed order before the last commit-log sweep. After that, a call
 * mostly converts principals and parameters to the engine's types, forwards to the shared manager,
 * and repacks the answer in server types. The only state kept here is the manager pointer, two
 * periodic threads and a flag for the subscription flush, which the manager's subscription service
 * runs itself.
 */
#include "server/engine_manager.h"

#include "changes/stream_access.h"
#include "changes/subscriptions/subscription_service.h"
#include "db/database.h"
#include "log/log.h"
#include "manager/database_calls.h"
#include "manager/database_names.h"
#include "query/exec/import_settings.h"
#include "query/exec/replication_frames.h"
#include "security/requirements.h"
#include "server/replica_source_client.h"
#include "session/upload.h"

namespace qdb::server {
namespace {

qdb::Durability engine_durability(Durability d) {
  switch (d) {
    case Durability::Sync: return qdb::Durability::Sync;
    case Durability::Group: return qdb::Durability::Group;
    case Durability::Buffered: return qdb::Durability::Buffered;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a newly added one.
  return qdb::Durability::Buffered;
}

std::pair<std::uint64_t, std::uint32_t> seconds_and_nanos(const DurationSetting& d) { return {d.seconds, d.nanos}; }

// Nanoseconds are cut down to whole milliseconds, not rounded: 2 s and 500999999 ns gives 2000 +
// 500 = 2500 ms, and a duration below 1 ms becomes 0.
std::chrono::milliseconds whole_ms(const DurationSetting& d) {
  return std::chrono::milliseconds(d.seconds * 1000 + d.nanos / 1000000);
}

log::LogLevel log_level(ManagerLog::Level level) {
  switch (level) {
    case ManagerLog::Level::Debug: return log::LogLevel::Debug;
    case ManagerLog::Level::Info: return log::LogLevel::Info;
    case ManagerLog::Level::Warn: return log::LogLevel::Warn;
    case ManagerLog::Level::Error: return log::LogLevel::Error;
    case ManagerLog::Level::Critical: return log::LogLevel::Critical;
  }
  // A level outside the enumerators is logged as an error, so such an event is not hidden as
  // low-priority output.
  return log::LogLevel::Error;
}

// The manager's background failures as server log lines.
void log_manager_event(ManagerLog::Level level, std::string_view message, std::span<const ManagerLog::Field> fields) {
  // Checked before the fields are converted, so an event below the active log level costs no
  // allocation.
  if (!log::enabled(log_level(level))) return;
  std::vector<log::LogField> out;
  out.reserve(fields.size());
  for (const ManagerLog::Field& f : fields) out.emplace_back(f.key, f.value);
  log::log_event(log_level(level), message, out);
}

// These two are inverses: the engine's credential_generation travels as the server's
// credential_stamp. A principal handed out at login therefore comes back with the same number on
// later calls, and dropping it in either direction would lose which credentials the session logged
// in with.
Principal server_principal(const qdb::Principal& p) { return Principal{p.user, p.credential_generation}; }
qdb::Principal engine_principal(const Principal& p) { return qdb::Principal{p.user, p.credential_stamp}; }

// The server interface passes privileges as plain numbers and require_privilege casts them
// straight to the engine's enum. These checks make renumbering one side alone a compile error
// instead of a silent check of the wrong privilege. A privilege added to both sides needs its own
// line here.
static_assert(static_cast<std::uint8_t>(Privilege::Access) == kPrivilegeAccess);
static_assert(static_cast<std::uint8_t>(Privilege::Traverse) == kPrivilegeTraverse);
static_assert(static_cast<std::uint8_t>(Privilege::Read) == kPrivilegeRead);
static_assert(static_cast<std::uint8_t>(Privilege::Write) == kPrivilegeWrite);
static_assert(static_cast<std::uint8_t>(Privilege::CreateDatabase) == kPrivilegeCreateDatabase);
static_assert(static_cast<std::uint8_t>(Privilege::DropDatabase) == kPrivilegeDropDatabase);
static_assert(static_cast<std::uint8_t>(Privilege::AlterDatabase) == kPrivilegeAlterDatabase);
static_assert(static_cast<std::uint8_t>(Privilege::ShowDatabase) == kPrivilegeShowDatabase);
static_assert(static_cast<std::uint8_t>(Privilege::ExecuteAdmin) == kPrivilegeExecuteAdmin);
static_assert(static_cast<std::uint8_t>(Privilege::Load) == kPrivilegeLoad);

}  // namespace

// The first match wins: the configured name, then what the data folder holds, then "quarvel". A
// configured name is returned as it stands, without looking at the disk.
std::string choose_home_database(const ServerSettings& settings) {
  if (settings.initial_database) return *settings.initial_database;
  // Without a data folder there are no directories to look at, and the test below dereferences
  // data_dir.
  if (!settings.data_dir) return "quarvel";
  // Both conditions are needed. With only a neo4j directory the answer is "neo4j"; with both
  // directories, or neither, it is "quarvel", so a neo4j database beside an existing quarvel one
  // does not take over as home.
  if (database_dir_exists("neo4j", *settings.data_dir) && !database_dir_exists("quarvel", *settings.data_dir)) {
    log::log_event(log::LogLevel::Info,
                   "keeping the existing neo4j database as the home database; set QDB_INITIAL_DATABASE to choose "
                   "another");
    return "neo4j";
  }
  return "quarvel";
}

ManagerSettings manager_settings(const ServerSettings& s, bool embedded) {
  ManagerSettings m;
  m.data_root = s.data_dir;
  m.dump_root = s.dump_root;
  // May log a line and reads the data folder, so building the options is not a pure copy of the
  // settings.
  m.default_db = choose_home_database(s);
  m.initial_user = s.initial_user;
  m.initial_password = s.initial_password;
  m.checkpoint_threshold = s.checkpoint_threshold;
  m.snapshot_max_bytes = s.snapshot_max_bytes;
  m.snapshot_reads = s.snapshot_reads;
  m.stream_max_bytes = s.stream_max_bytes;
  // Assigned only when configured; otherwise the manager's own default for the retention stays in
  // place.
  if (s.stream_retention) m.stream_retention = seconds_and_nanos(*s.stream_retention);
  m.stream_segment_bytes = s.stream_segment_bytes;
  m.stream_max_lag_bytes = s.stream_max_lag_bytes;
  m.stream_sync_interval = whole_ms(s.stream_sync);
  m.property_cache_bytes = s.property_cache_bytes;
  m.intern_values = s.intern_values;
  m.read_after_durable = s.read_after_durable;
  m.change_streams_enabled = s.change_streams;
  // An embedded server has replication off even when its settings ask for it. Later code must
  // therefore ask the manager's settings, not the server's, whether replication is on.
  m.replication_enabled = s.replication && !embedded;
  m.replication_hold = whole_ms(s.replication_hold);
  m.property_shapes = s.property_shapes;
  m.auto_upgrade = s.auto_upgrade;
  m.auto_upgrade_backup = s.auto_upgrade_backup;
  m.durability = engine_durability(s.durability);
  return m;
}

static exec::ImportSettings import_settings(const ServerSettings& s) {
  exec::ImportSettings i;
  i.root = s.import_root;
  i.files_without_root = false;
  i.allowed_hosts = s.load_allowed_hosts;
  i.max_bytes = s.load_max_bytes;
  i.timeout = whole_ms(s.load_timeout);
  // Uploads have no setting of their own here: their directory is derived from the data folder.
  i.upload_directory = session::upload_directory(s.data_dir);
  return i;
}

// The order matters: import settings are installed before the manager opens, the connector is set
// before the followers start, and the periodic threads come last, once there is a manager to work
// on. A failed open returns before any of these threads is started.
Result<std::shared_ptr<EngineManager>> EngineManager::start(const ServerSettings& settings, bool embedded) {
  exec::install_import_settings(import_settings(settings));
  ManagerServices services;
  services.log.sink = log_manager_event;
  auto opened = DatabaseManager::open(manager_settings(settings, embedded), std::move(services));
  if (!opened) {
    return Unexpected(EngineError::io(fmt::format("failed to start instance: {}", opened.error().to_string())));
  }
  // The constructor is private, so make_shared cannot reach it. From here on the object owns the
  // manager, and its destructor stops whatever has been started.
  std::shared_ptr<EngineManager> m(new EngineManager(std::move(*opened)));
  // Asks the opened manager rather than the settings passed in, because the embedded case has been
  // applied only there.
  if (m->manager_->settings().replication_enabled) {
    m->manager_->set_replica_source_connector(
        replica_source_connector(Env::process(), settings.replica_source_allow_plaintext));
  }
  // Follows the connector's installation, since a follower may need it to reach its source as soon
  // as it runs.
  m->manager_->start_replica_followers();
  // Only buffered durability gets this thread, and only with a data folder. Sync and Group commits
  // are not left to a periodic sweep.
  if (settings.durability == Durability::Buffered && settings.data_dir) {
    m->sync_ = DatabaseManager::start_sync_thread(m->manager_, std::chrono::milliseconds(settings.sync_interval_ms));
  }
  if (settings.data_dir) m->collector_ = DatabaseManager::start_flush_collector(m->manager_, kFlushCollectInterval);
  if (m->manager_->settings().change_streams_enabled) {
    // A failed flush has no caller to return to, so its error goes to the log.
    m->manager_->subscriptions().start_flush_thread(kSubscriptionFlushInterval, [](const EngineError& e) {
      log::log_event(log::LogLevel::Error, "subscription flush failed", {{"error.message", e.to_string()}});
    });
    // Remembers that the flush thread was started, so stop_threads stops it only in that case.
    m->flushing_ = true;
  }
  return m;
}

// Stops the threads but does not ask for the final sweep or report failed logs; a caller that
// wants those calls stop() first.
EngineManager::~EngineManager() { stop_threads(); }

// Can run twice, as it does when stop() is followed by the destructor: the cleared flag skips the
// flush the second time, and the remaining stops are simply repeated.
void EngineManager::stop_threads() {
  // The flush's last cycle writes consumer rows, which the final sweep then
  // makes durable.
  if (flushing_) manager_->subscriptions().stop_flush_thread();
  flushing_ = false;
  collector_.stop();
  sync_.stop();
  // Before the final sweep: no follower applies behind it.
  manager_->stop_replica_followers();
}

std::vector<std::pair<std::string, EngineError>> EngineManager::stop() {
  stop_threads();
  return manager_->sync_commit_logs();
}

Result<Principal> EngineManager::authenticate(std::string_view user, std::string_view password,
                                              std::string_view peer) {
  const qdb::Principal p = QDB_TRY(manager_->authenticate(user, password, peer));
  return server_principal(p);
}

bool EngineManager::is_administrator(const Principal& principal) {
  return manager_->is_security_admin(engine_principal(principal));
}

Result<std::string> EngineManager::home_database(const Principal& principal) {
  return manager_->home_database(engine_principal(principal));
}

Result<SessionUser> EngineManager::session_user(const Principal& principal) {
  const UserRecord user = QDB_TRY(manager_->session_user(engine_principal(principal)));
  // The roles go into a set, so they come out sorted and without duplicates, whatever order the
  // user record holds.
  return SessionUser{std::set<std::string>(user.roles.begin(), user.roles.end()), user.password_change_required};
}

std::string EngineManager::default_database_name() const { return manager_->default_database_name(); }

Result<> EngineManager::require_privilege(const Principal& principal, std::uint8_t privilege,
                                          std::string_view database, std::string_view resource) {
  // Must precede the cast: the number comes from the caller, and the engine should not see a value
  // with no enumerator. A number equal to kPrivilegeCount is already refused.
  if (privilege >= kPrivilegeCount) return Unexpected(EngineError::internal("unknown privilege number"));
  return manager_->require_privilege(engine_principal(principal), static_cast<Privilege>(privilege), database,
                                     resource);
}

// The answer has four forms: none for text that is not a security command, an error for one that
// does not parse, true for a command that is not a listing, and false for a listing. Callers must
// test the outer optional before the result inside it.
std::optional<Result<bool>> EngineManager::classify_security_command(std::string_view text) {
  auto parsed = parse_security_command(text);
  if (!parsed) return Result<bool>(Unexpected(std::move(parsed.error())));
  if (!*parsed) return std::nullopt;
  return Result<bool>(!(*parsed)->is_listing());
}

// Parses the text itself instead of relying on an earlier classification, so it can be called
// alone; ordinary statements are refused with a query error.
Result<SecurityAnswer> EngineManager::run_security_command(const Principal& principal, std::string_view text,
                                                           const ValueMap& params) {
  auto parsed = QDB_TRY(parse_security_command(text));
  if (!parsed) return Unexpected(EngineError::query("not a security command"));
  Params p;
  for (const auto& [k, v] : params) p.emplace(std::string(k), v);
  SecurityCommandOutcome out = QDB_TRY(manager_->run_security_command(engine_principal(principal), *parsed, p));
  SecurityAnswer answer{std::move(out.table.columns), std::move(out.table.rows), std::nullopt};
  // Set only when the command produced a new principal for the caller. The caller should use it
  // from then on, since the one it passed in may carry an outdated credential stamp.
  if (out.refreshed) answer.refreshed = server_principal(*out.refreshed);
  return answer;
}

std::vector<std::string> EngineManager::list_databases() { return manager_->list_databases(); }

std::optional<DatabaseCounts> EngineManager::try_database_counts(const std::string& name) {
  auto counts = manager_->try_database_counts(name);
  if (!counts) return std::nullopt;
  return DatabaseCounts{std::move(counts->name), counts->nodes, counts->relationships};
}

Result<DatabaseIdentity> EngineManager::lookup_database(std::string_view name) {
  return DatabaseIdentity(QDB_TRY(manager_->lookup(name)));
}

// Takes the lease first and resolves the name second, so a wait for the lease cannot leave an
// earlier lookup in use. An unknown name fails at the lookup, and the return gives the lease back.
// The locals are destroyed in reverse order, so the read guard ends before the lease and the
// handle outlives both.
Result<DatabaseCounts> EngineManager::database_counts(std::string_view name) {
  const std::shared_ptr<DatabaseHandle> gate = manager_->handle(name);
  const HandleLease lease = gate->acquire_shared();
  const SharedDatabase db = QDB_TRY(manager_->lookup(name));
  const DatabaseReadGuard guard = gate->read_database(db);
  const ElementCounts counts = element_counts(*guard);
  return DatabaseCounts{std::string(name), counts.nodes, counts.relationships};
}

std::optional<std::string> EngineManager::data_directory() const { return manager_->settings().data_root; }

Result<StorageEngine> EngineManager::database_status(std::string_view name) { return manager_->storage_engine(name); }

Result<StorageTexts> EngineManager::storage_description(std::string_view name) {
  StorageDescription d = QDB_TRY(manager_->storage_description(name));
  return StorageTexts{std::move(d.format), std::move(d.written_by)};
}

Result<> EngineManager::create_database(std::string_view name) {
  QDB_TRY(manager_->create_database(name));
  return {};
}

Result<bool> EngineManager::drop_database(std::string_view name) { return manager_->drop_database(name); }

Result<> EngineManager::set_engine(std::string_view name, StorageEngine engine) {
  QDB_TRY(manager_->set_engine(name, engine));
  return {};
}

// Built from the manager's settings, so it shows the values the instance was opened with.
ChangeStreamOptions EngineManager::default_change_stream() const {
  const ManagerSettings& s = manager_->settings();
  return ChangeStreamOptions{s.stream_max_bytes, s.stream_retention, s.stream_before_values};
}

Result<> EngineManager::set_change_stream(std::string_view name, const std::optional<ChangeStreamOptions>& options) {
  QDB_TRY(manager_->set_change_stream(name, options));
  return {};
}

// False for an embedded server, whatever its replication setting says.
bool EngineManager::replication_enabled() const { return manager_->settings().replication_enabled; }

// False says only that no replica is registered under the name, not that a database of that name
// exists.
bool EngineManager::is_read_replica(std::string_view name) { return manager_->find_replica(name) != nullptr; }

Result<> EngineManager::create_replica(std::string_view name, std::string_view source, ReplicaMode mode,
                                       std::chrono::nanoseconds apply_delay) {
  // ReplicaOptions takes the delay before the mode, the reverse of this method's parameters.
  return manager_->create_replica(name, source, ReplicaOptions{apply_delay, mode});
}

Result<> EngineManager::alter_replica(std::string_view name, ReplicaAction action) {
  return manager_->alter_replica(name, action);
}

std::vector<ReplicaStatus> EngineManager::show_replicas() { return manager_->show_replicas(); }

// The manager's read waits on the stream with no lease held and makes the
// frames durable first under read-after-durable.
Result<ManagerRows> EngineManager::replication_read(std::string_view database, std::uint64_t from,
                                                    std::uint64_t max, std::chrono::milliseconds wait) {
  ProcedureOutput out = QDB_TRY(manager_->replication_read(database, from, max, wait));
  return ManagerRows{std::move(out.columns), std::move(out.rows)};
}

Result<> EngineManager::note_follower(std::string_view database, std::string_view follower, std::string_view address,
                                      std::uint64_t position) {
  // The manager takes the position before the address, the reverse of this interface. Its call
  // yields nothing to check here, so the method reports success whenever it returns.
  manager_->note_follower(database, follower, position, address);
  return {};
}

Result<bool> EngineManager::release_follower(std::string_view database, std::string_view follower) {
  return manager_->release_follower(database, follower);
}

Result<std::vector<FollowerStatus>> EngineManager::replication_followers(std::string_view database) {
  return manager_->replication_followers(database);
}

Result<> EngineManager::create_subscription(std::string name, std::string database, std::vector<Selector> selectors,
                                            SubscriptionOptions options) {
  return manager_->subscriptions().create_subscription(std::move(name), std::move(database), std::move(selectors),
                                                       std::move(options));
}

Result<bool> EngineManager::drop_subscription(std::string_view name) {
  return manager_->subscriptions().drop_subscription(name);
}

Result<> EngineManager::alter_subscription(std::string_view name, const AlterSubscription& action) {
  return manager_->subscriptions().alter_subscription(name, action);
}

Result<std::string> EngineManager::subscription_database(std::string_view name) {
  // Answered from the registry, as the listing below is, without reading deliveries. The name is
  // enough to learn which database a privilege check should use.
  return manager_->subscriptions().registry().database_of(name);
}

std::vector<SubscriptionListingRow> EngineManager::show_subscriptions() {
  return manager_->subscriptions().registry().show();
}

Result<std::vector<Delivery>> EngineManager::read_subscription(std::string_view name, std::string_view consumer,
                                                               std::uint64_t max, std::chrono::milliseconds wait) {
  return manager_->subscriptions().read_subscription(name, consumer, max, wait);
}

Result<std::uint64_t> EngineManager::ack(std::string_view name, std::span<const std::string> ids) {
  return manager_->subscriptions().ack(name, ids);
}

Result<std::uint64_t> EngineManager::nack(std::string_view name, std::span<const std::string> ids,
                                          std::chrono::milliseconds retry) {
  return manager_->subscriptions().nack(name, ids, retry);
}

Result<std::optional<exec::SingleProcedureCall>> EngineManager::single_procedure_call(std::string_view text,
                                                                                      const ValueMap& params) {
  // Held in a local so that the shared statement stays alive while it is examined. A parse error
  // is returned as the call's error, distinct from an empty optional.
  const SharedStatement statement = QDB_TRY(manager_->parse_cached(text));
  Params p;
  for (const auto& [k, v] : params) p.emplace(std::string(k), v);
  return exec::single_procedure_call(*statement, p);
}

// Parses without running anything: the privileges are derived from the statement's own content and
// checked against the named database. A syntax error is therefore reported before any refusal.
Result<> EngineManager::check_statement_privileges(const Principal& principal, std::string_view database,
                                                   std::string_view text) {
  const SharedStatement statement = QDB_TRY(manager_->parse_cached(text));
  return manager_->check_requirements(engine_principal(principal), database, procedure_requirements(*statement));
}

// For requirements already derived from a statement, so that they can be checked again without its
// text.
Result<> EngineManager::check_requirements(const Principal& principal, std::string_view database,
                                           const Requirements& requirements) {
  return manager_->check_requirements(engine_principal(principal), database, requirements);
}

}  // namespace qdb::server
