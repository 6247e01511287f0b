// The registry: opening the instance and its databases, names and paths,
// lookups, the statement cache, logins and privilege checks.
#include "manager/database_manager.h"

#include <algorithm>
#include <cstdio>

#include "changes/stream_access.h"
#include "db/change_feed.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_names.h"
#include "manager/replica_meta.h"
#include "manager/subscriptions/subscribed_databases.h"
#include "manager/subscriptions/system_store.h"
#include "query/parser/statement.h"
#include "security/auth.h"
#include "text/unicode.h"

namespace qdb {
namespace {

// A user database is one that is_system_database does not claim. options_for and open_database use
// this to keep change streams, replication, automatic upgrades, snapshot reads and deferred group
// sync away from system databases.
bool is_user_database(std::string_view name) { return !is_system_database(name); }

// Whether the canonical path is the canonical directory or lies inside it,
// by whole components: the directory is not resolved again, so a data root
// replaced by a link after start no longer contains what the link reaches.
bool within(std::string_view path, std::string_view dir) {
  // With dir "/srv/qdb", the path "/srv/qdb/sales" has '/' at index 8 and is inside, while
  // "/srv/qdb-old" has '-' there and is not, although both start with the same text.
  if (path == dir) return true;
  // The root directory needs its own case because it already ends in a slash: for "/srv" the
  // separator test below would look at index 1, find 's' and refuse a path that is inside.
  if (dir == "/") return path.starts_with('/');
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Works on the text alone: "/data/sales" gives "/data" and "/sales" gives "/". A path without a
// slash gives an empty string, which database_path treats as lying outside the root.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// The parameters are moved from first, so later initialisers must read settings_ and services_,
// not the parameters. The subscription helpers receive *this before construction has finished, and
// SubscriptionService refers to both helpers, so it has to be declared after them in the class.
DatabaseManager::DatabaseManager(ManagerSettings settings, ManagerServices services, SecurityCatalog bootstrap,
                                 std::unique_ptr<DataRoot> root)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      root_(std::move(root)),
      security_(std::move(bootstrap)),
      statement_cache_(StatementCache::kDefaultCapacity),
      throttle_(*services_.clock),
      subscription_store_(std::make_unique<SystemSubscriptionStore>(*this)),
      subscribed_databases_(std::make_unique<ManagerSubscribedDatabases>(*this)),
      subscriptions_(std::make_unique<SubscriptionService>(settings_.change_streams_enabled, *subscription_store_,
                                                           *subscribed_databases_, *services_.clock)) {}

DatabaseManager::~DatabaseManager() {
  // Followers reach the manager only through a weak reference, so none is
  // inside a pass now (unless this runs on one, which then just ends).
  stop_replica_followers();
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open(ManagerSettings settings, ManagerServices services) {
  QDB_TRY(validate_database_name(settings.default_db));
  // open() opens both the default database and `system`, and open_database refuses a name that is
  // already open. Sharing the name would therefore fail at the second open with a less telling
  // error.
  if (settings.default_db == kSystemDatabase) {
    return Unexpected(EngineError::query("the initial database name cannot be the reserved name 'system'"));
  }
  std::unique_ptr<DataRoot> root;
  if (settings.data_root) {
    // The path is resolved once, and the same result is checked, opened and stored back in the
    // settings, so all later users of data_root see the resolved directory and not the spelling
    // that was configured.
    const std::string canonical = QDB_TRY(resolve_canonical_path(*settings.data_root));
    const EntryKind kind = QDB_TRY(followed_entry_kind(canonical));
    if (kind != EntryKind::Directory) {
      return Unexpected(query_error("database data root is not a directory: {}", canonical));
    }
    root = QDB_TRY(DataRoot::open(canonical));
    settings.data_root = canonical;
  }
  // The built-in password is public knowledge: an administrator given it
  // must choose another before anything else is allowed.
  QDB_TRY(check_password_length(settings.initial_password));
  SecurityCatalog bootstrap = QDB_TRY(SecurityCatalog::bootstrap(
      settings.initial_user, settings.initial_password, settings.initial_password == kDefaultInitialPassword));
  // auto_upgrade calls the console without testing it, and calling an empty std::function throws,
  // so the fallback must be in place before the first open_database. The line is written by length
  // because a string_view need not end in a null byte, and no newline is added: callers supply it.
  if (!services.console) {
    services.console = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  }
  // Databases recover their change streams (or mark them interrupted when
  // the instance runs without) only once the stream layer is installed; a
  // process that installed its own settings keeps them.
  if (!change_feed_factory()) install_change_streams();
  // The constructor is private, so std::make_shared cannot reach it. From here on, a failing step
  // returns early and drops the last reference, which runs the destructor and closes what was
  // opened.
  std::shared_ptr<DatabaseManager> m(
      new DatabaseManager(std::move(settings), std::move(services), std::move(bootstrap), std::move(root)));
  // The order matters. These two databases must open or the start fails, and the scan then passes
  // over them because they are registered. The security catalog is stored in `system`, so it can
  // be loaded only once that database is open.
  QDB_TRY(m->open_database(m->settings_.default_db));
  QDB_TRY(m->open_database(kSystemDatabase));
  if (m->root_) QDB_TRY(m->scan_data_root());
  QDB_TRY(m->load_security_catalog());
  if (m->settings_.change_streams_enabled) QDB_TRY(m->open_subscription_catalog());
  m->resume_replicas();
  return m;
}

// Two kinds of failure are treated differently: an error while reading the root or one of its
// directories aborts the start, whereas a directory with an unusable name or a database that will
// not open is logged and passed over, so one damaged database does not keep the others offline.
Result<> DatabaseManager::scan_data_root() {
  std::vector<std::string> names = QDB_TRY(root_->list());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (QDB_TRY(root_->entry_kind(name)) != EntryKind::Directory) continue;
    const std::unique_ptr<DirHandle> dir = QDB_TRY(root_->open_dir(name));
    const std::vector<std::string> entries = QDB_TRY(dir->list());
    // open_database creates a database where none exists, so a directory without database files
    // must be passed over here or the scan would turn it into a new, empty database. Names that
    // are not valid UTF-8 are dropped before they can reach the log.
    if (!holds_database_files(entries) || !utf8_valid(name)) continue;
    if (auto valid = validate_database_name(name); !valid) {
      services_.log(ManagerLog::Level::Warn, "skipping database directory with an invalid portable name",
                    {{"database", name}, {"error.message", valid.error().to_string()}});
      continue;
    }
    // The default database and `system` are already registered; without this test open_database
    // would answer DatabaseExists and a healthy database would be logged as un-openable. The read
    // ends before open_database is called, since that call writes databases_ itself.
    const bool open = databases_.read([&](const auto& dbs) { return dbs.contains(name); });
    if (open) continue;
    if (auto opened = open_database(name); !opened) {
      services_.log(ManagerLog::Level::Warn, "skipping un-openable database directory",
                    {{"database", name}, {"error.message", opened.error().to_string()}});
    }
  }
  return {};
}

// A null path means an in-memory database, which gets only the settings that apply without files.
// The ones for checkpoints, caches, streams and durability are set for a database with a
// directory.
Result<DatabaseOptions> DatabaseManager::options_for(std::string_view name, const std::string* path) const {
  const bool user = is_user_database(name);
  DatabaseOptions o = path != nullptr ? DatabaseOptions::durable(*path, *services_.env)
                                      : DatabaseOptions::is_volatile(*services_.env);
  o.intern_values = settings_.intern_values;
  o.property_shapes = settings_.property_shapes;
  if (settings_.dump_root) o.dump_root = settings_.dump_root;
  if (path != nullptr) {
    o.checkpoint_threshold = settings_.checkpoint_threshold;
    o.property_cache_bytes = settings_.property_cache_bytes;
    o.stream_segment_bytes = settings_.stream_segment_bytes;
    o.stream_max_lag_bytes = settings_.stream_max_lag_bytes;
    o.stream_sync_interval = settings_.stream_sync_interval;
    // `system` holds the security catalog, so it syncs whatever durability the instance is
    // configured with.
    o.durability = name == kSystemDatabase ? Durability::Sync : settings_.durability;
    // This only asks for the engine. An existing `system` directory can still open on another one,
    // which open_database detects and converts.
    if (!user) o.engine = StorageEngine::Resident;
    o.change_streams = settings_.change_streams_enabled && user;
    o.flush_at_close = true;
    // A replica's bootstrap installed its image, at LSN 0 when its source
    // had no commit yet: only replica.meta can tell that the image must be
    // there, and a replica opened without it would follow from nothing.
    if (auto meta = ReplicaMeta::read(*services_.fs, *path); meta && *meta) {
      o.base_required_by = path_join(*path, kReplicaMetaFile);
    }
  }
  return o;
}

// Runs inside open_database before the database is registered, so no statement can find it yet. A
// failed upgrade is reported on the console and does not fail the open.
void DatabaseManager::auto_upgrade(Database& db, std::string_view name) {
  // Read before the upgrade, because afterwards the database would report its new engine and the
  // messages could no longer name the old one.
  const char* label = storage_engine_setting_name(opened_engine(db));
  const std::uint64_t started = services_.clock->mono_nanos();
  auto outcome = upgrade_database_to_paged(db, settings_.auto_upgrade_backup);
  if (!outcome) {
    services_.console(fmt::format("database '{}' stays on {}: automatic upgrade to paged failed: {}\n", name, label,
                                  outcome.error().to_string()));
    return;
  }
  if (!outcome->upgraded) return;
  // The monotonic clock is unaffected by changes to the wall clock. A difference of 2,340,000,000
  // ns becomes 2.34 and is printed as "2.3 s".
  const double seconds = static_cast<double>(services_.clock->mono_nanos() - started) / 1e9;
  const std::string suffix =
      outcome->dump_path ? fmt::format("; its {} state is dumped at {}", label, *outcome->dump_path) : std::string();
  services_.console(fmt::format("upgraded database '{}' from {} to paged in {:.1f} s{}\n", name, label, seconds, suffix));
}

// The database is held by a unique_ptr until every check has passed and is registered as the last
// step, so a failure on the way destroys it and lookup() never hands out a half-prepared one.
Result<SharedDatabase> DatabaseManager::open_database(std::string_view name) {
  QDB_TRY(validate_database_name(name));
  // Held until the function returns, so opens run one after another: of two callers opening the
  // same name, the second finds it registered and gets DatabaseExists. The name is validated first
  // because handle() gives an invalid name a private gate that would exclude nobody.
  std::lock_guard admin(admin_lock_);
  const HandleLease lease = handle(name)->acquire_exclusive();
  if (databases_.read([&](const auto& dbs) { return dbs.contains(name); })) {
    return Unexpected(EngineError::database_exists(std::string(name)));
  }
  std::optional<std::string> path;
  std::unique_ptr<DirHandle> dir;
  if (root_) {
    path = QDB_TRY(database_path(name));
    // The directory is made and opened through the root's descriptor, never
    // through a link; the database must then open this very directory.
    QDB_TRY(root_->make_dir(name));
    dir = QDB_TRY(root_->open_dir(name));
  }
  DatabaseOptions options = QDB_TRY(options_for(name, path ? &*path : nullptr));
  std::unique_ptr<Database> db = QDB_TRY(open_database_directory(name, std::move(options), services_.fs, *services_.env));
  const bool user = is_user_database(name);
  // Looks at the engine actually opened, not the one requested in the options. In-memory instances
  // have no earlier files that could bring another engine with them.
  if (name == kSystemDatabase && root_ && opened_engine(*db) != StorageEngine::Resident) {
    QDB_TRY(convert_database_engine(*db, StorageEngine::Resident));
  }
  if (settings_.auto_upgrade && user) auto_upgrade(*db, name);
  InstanceSwitches switches;
  switches.replication_enabled = settings_.replication_enabled && user;
  switches.defer_group_sync = user;
  // Without snapshot reads both fields keep their defaults. Reading after durability is switched
  // on only with group durability: with any other mode the setting has no effect.
  if (settings_.snapshot_reads && user) {
    switches.read_after_durable = settings_.read_after_durable && settings_.durability == Durability::Group;
    switches.snapshot_max_bytes = settings_.snapshot_max_bytes;
  }
  apply_instance_switches(*db, switches);
  // Path and identity are checked again after the open, because the directory could have been
  // replaced between open_dir and the moment the database opened its files by path. The database
  // must report the same directory that `dir` has held since before the open.
  if (root_) {
    QDB_TRY(database_path(name));
    const std::optional<std::string> opened = opened_path(*db);
    const DirIdentity at = QDB_TRY(dir_identity(opened.value_or("")));
    if (!opened || at != dir->identity()) {
      return Unexpected(EngineError::forbidden(
          fmt::format("database path escapes the configured data root: {}", root_->entry_path(name))));
    }
  }
  auto shared = std::make_shared<LockedDatabase>(std::move(db));
  // From this write on, lookup() and list_databases() see the database. The name was found absent
  // under the same admin lock, so this adds an entry.
  databases_.write([&](auto& dbs) { dbs.insert_or_assign(std::string(name), shared); });
  return shared;
}

// Callers asking for the same valid name must get the same gate, or their leases would not exclude
// each other. Invalid names are not stored, so arbitrary input cannot grow the map.
std::shared_ptr<DatabaseHandle> DatabaseManager::handle(std::string_view name) {
  if (!validate_database_name(name)) return DatabaseHandle::create();
  if (auto h = handles_.read([&](const auto& hs) -> std::shared_ptr<DatabaseHandle> {
        const auto it = hs.find(name);
        return it == hs.end() ? nullptr : it->second;
      })) {
    return h;
  }
  // Two threads can both miss in the read above. try_emplace under the write lock lets the first
  // create the gate, and the second finds it and returns the same one.
  return handles_.write([&](auto& hs) {
    auto [it, inserted] = hs.try_emplace(std::string(name));
    if (inserted) it->second = DatabaseHandle::create();
    return it->second;
  });
}

// The shared pointer is copied while the registry is locked, so the database stays alive for the
// caller even if its entry is removed afterwards. No lease or database lock is taken here; callers
// take a guard before they read.
Result<SharedDatabase> DatabaseManager::lookup(std::string_view name) const {
  QDB_TRY(validate_database_name(name));
  SharedDatabase db = databases_.read([&](const auto& dbs) -> SharedDatabase {
    const auto it = dbs.find(name);
    return it == dbs.end() ? nullptr : it->second;
  });
  if (!db) return Unexpected(EngineError::database_not_found(std::string(name)));
  return db;
}

std::vector<std::string> DatabaseManager::list_databases() const {
  std::vector<std::string> names = databases_.read([](const auto& dbs) {
    std::vector<std::string> out;
    out.reserve(dbs.size());
    for (const auto& [name, db] : dbs) out.push_back(name);
    return out;
  });
  std::sort(names.begin(), names.end());
  return names;
}

Result<StorageEngine> DatabaseManager::storage_engine(std::string_view name) const {
  // The registry lock is released once lookup() returns, and only then is the database's own lock
  // taken, so waiting for a busy database does not block the registry.
  const SharedDatabase db = QDB_TRY(lookup(name));
  const DatabaseReadGuard guard(db);
  return opened_engine(*guard);
}

Result<StorageDescription> DatabaseManager::storage_description(std::string_view name) const {
  const SharedDatabase db = QDB_TRY(lookup(name));
  const DatabaseReadGuard guard(db);
  return describe_storage(*guard);
}

// open_database calls this before the directory is made, when a missing entry is normal, and again
// after the open, when the entry is resolved and checked afresh.
Result<std::string> DatabaseManager::database_path(std::string_view name) const {
  QDB_TRY(validate_database_name(name));
  if (!root_) return Unexpected(EngineError::query("in-memory instances have no database path"));
  const std::string joined = root_->entry_path(name);
  switch (QDB_TRY(root_->entry_kind(name))) {
    case EntryKind::Missing:
      return joined;
    case EntryKind::Directory: {
      const std::string real = QDB_TRY(resolve_canonical_path(joined));
      const std::string parent = parent_of(real);
      // The parent is tested, not the path itself, so a name that resolves to the data root itself
      // is refused too: for root "/srv/qdb" the parent would be "/srv", which is outside.
      if (parent.empty() || !within(parent, root_->path())) {
        return Unexpected(
            EngineError::forbidden(fmt::format("database path escapes the configured data root: {}", joined)));
      }
      return real;
    }
    default:
      return Unexpected(corrupt("database path is not a real directory: {}", joined));
  }
}

// Admission and the database lock are only tried, so a long write cannot hold up the caller. An
// invalid name, an unknown database and a busy one all give nullopt, and the caller cannot tell
// them apart.
std::optional<DatabaseCounts> DatabaseManager::try_database_counts(std::string_view name) {
  if (!validate_database_name(name)) return std::nullopt;
  auto admitted = handle(name)->try_acquire_shared();
  // Gives way even after admission when an exclusive request is waiting, so that repeated counting
  // does not delay it further.
  if (!admitted || admitted->exclusive_waiting) return std::nullopt;
  auto db = lookup(name);
  if (!db) return std::nullopt;
  auto guard = DatabaseReadGuard::try_lock(*db);
  if (!guard) return std::nullopt;
  const ElementCounts counts = element_counts(**guard);
  return DatabaseCounts{std::string(name), counts.nodes, counts.relationships};
}

Result<SharedStatement> DatabaseManager::parse_uncached(std::string_view text) {
  // A text that fails to parse or fails the variable check returns before the insert, so errors
  // are not cached and the same text is parsed again next time.
  Query parsed = QDB_TRY(parse_query(text));
  // The variable check belongs to the executor; without one nothing can run
  // the statement anyway.
  if (const auto executor = statement_executor()) QDB_TRY(executor->check_variable_scopes(parsed));
  // The query becomes const before it is shared, since several connections may run the same cached
  // statement at once.
  auto statement = std::make_shared<const Query>(std::move(parsed));
  statement_cache_.insert(text, statement);
  return SharedStatement(std::move(statement));
}

Result<Principal> DatabaseManager::authenticate(std::string_view user, std::string_view password,
                                                std::string_view peer) {
  LoginAttempt attempt;
  {
    // Only what the login needs is taken under the lock. The scope ends before finish_login, so
    // slow password hashing does not hold up changes to the catalog.
    std::shared_lock lock(security_lock_);
    attempt = prepare_login(security_, user);
  }
  // Whether the name is a user decides which back-off holds it.
  const bool known = attempt.password_hash.has_value();
  // A throttled attempt is turned away before its password is checked and with the same text as a
  // wrong password, so the answer does not reveal which of the two happened.
  if (!throttle_.admit(peer, user, known)) return Unexpected(EngineError::unauthorized("invalid credentials"));
  auto principal = finish_login(attempt, password);
  if (principal) {
    throttle_.record_success(peer, user);
  } else if (attempt.catalog_available) {
    // When the catalog was unavailable the failure says nothing about the password, so it does not
    // count towards the caller's back-off.
    throttle_.record_failure(peer, user, known);
  }
  return principal;
}

bool DatabaseManager::is_security_admin(const Principal& principal) const {
  std::shared_lock lock(security_lock_);
  const auto user = security_.session_user(principal);
  // A principal that no longer resolves to a user gives false here, not an error.
  return user && security_.is_security_admin(**user, settings_.default_db);
}

Result<UserRecord> DatabaseManager::session_user(const Principal& principal) const {
  std::shared_lock lock(security_lock_);
  const UserRecord* user = QDB_TRY(security_.session_user(principal));
  // Returns a copy, because the pointer refers into the catalog and is valid only while the lock
  // is held; install_catalog may replace the contents as soon as it is released.
  return *user;
}

Result<std::string> DatabaseManager::home_database(const Principal& principal) const {
  std::shared_lock lock(security_lock_);
  const UserRecord* user = QDB_TRY(security_.session_user(principal));
  return user->home_database.value_or(settings_.default_db);
}

Result<> DatabaseManager::check_requirements(const Principal& principal, std::string_view database,
                                             const Requirements& requirements) const {
  std::shared_lock lock(security_lock_);
  return security_.check_requirements(requirements, principal, database, settings_.default_db);
}

Result<> DatabaseManager::require_privilege(const Principal& principal, Privilege privilege,
                                            std::string_view database, std::string_view segment) const {
  std::shared_lock lock(security_lock_);
  return security_.check_privilege(principal, privilege, database, settings_.default_db, segment);
}

SecurityReadGuard DatabaseManager::read_security() const {
  // The lock moves into the guard and outlives this call. A thread holding the guard must not call
  // the other security methods of this class: they lock the same shared_mutex, and locking it
  // twice from one thread is undefined behaviour.
  return SecurityReadGuard(std::shared_lock(security_lock_), security_);
}

void DatabaseManager::install_catalog(SecurityCatalog&& copy) {
  // The assignment below replaces every member, the verify lock included, so the live one is moved
  // aside first and put back afterwards; the lock that came with the copy is discarded.
  VerifyLock lock = security_.verify_lock;
  security_ = std::move(copy);
  security_.verify_lock = std::move(lock);
}

}  // namespace qdb
