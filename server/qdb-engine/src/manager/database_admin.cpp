// Database administration: CREATE and DROP DATABASE, ALTER DATABASE ... SET
// CHANGE STREAM and SET ENGINE. Each holds the admin lock and an
// administrative exclusive lease for its whole length, so it waits for every
// statement on the database and keeps new ones out.
#include <thread>

#include "changes/subscriptions/subscription_service.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"

namespace qdb {
namespace {

// A clone held elsewhere past the lease: background work that looked the
// database up a moment before. Worth waiting for briefly, not for long.
constexpr auto kReleaseWait = std::chrono::milliseconds(500);
constexpr auto kReleasePoll = std::chrono::milliseconds(2);

bool only_reference(const SharedDatabase& db) {
  const auto until = std::chrono::steady_clock::now() + kReleaseWait;
  while (db.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kReleasePoll);
  }
  return true;
}

bool scoped_to(const Grant& g, std::string_view database) {
  const auto* d = std::get_if<PrivilegeScope::Database>(&g.scope.where);
  return d != nullptr && d->name == database;
}

}  // namespace

Result<SharedDatabase> DatabaseManager::create_database(std::string_view name) {
  if (name == kSystemDatabase || name.starts_with("system_")) {
    return Unexpected(EngineError::forbidden(
        fmt::format("database names starting 'system_' are reserved; '{}' is not available", name)));
  }
  return open_database(name);
}

Result<bool> DatabaseManager::drop_database(std::string_view name) {
  QDB_TRY(validate_database_name(name));
  if (name == settings_.default_db) return Unexpected(EngineError::forbidden("cannot drop the default database"));
  if (is_system_database(name)) return Unexpected(EngineError::forbidden(fmt::format("cannot drop the {} database", name)));
  std::lock_guard replica_admin(replica_admin_);
  return drop_database_unlocked(name);
}

Result<bool> DatabaseManager::drop_database_unlocked(std::string_view name) {
  // A replica's follower takes the replica's lease for every batch it
  // applies, so it must be gone before the drop waits for that lease.
  const std::shared_ptr<ReplicaEntry> replica = find_replica(name);
  if (replica) replica->stop_follower();
  Result<bool> dropped = [&]() -> Result<bool> {
    std::lock_guard admin(admin_lock_);
    const HandleLease lease = handle(name)->acquire_exclusive();
    return drop_locked(name);
  }();
  if (!dropped) {
    // Still there: it goes on following.
    if (replica && switch_allows(replica->config.with([](const ReplicaMeta& m) { return m.source; }))) {
      spawn_follower(name, replica);
    }
    return dropped;
  }
  if (*dropped) {
    forget_replica(name);
    forget_followers_of(name);
  }
  return dropped;
}

Result<bool> DatabaseManager::drop_locked(std::string_view name) {
  if (root_) QDB_TRY(database_path(name));
  SharedDatabase db = databases_.write([&](auto& dbs) -> SharedDatabase {
    const auto it = dbs.find(name);
    if (it == dbs.end()) return nullptr;
    SharedDatabase out = std::move(it->second);
    dbs.erase(it);
    return out;
  });
  if (!db) return false;
  const auto put_back = [&] { databases_.write([&](auto& dbs) { dbs.insert_or_assign(std::string(name), db); }); };
  if (!only_reference(db)) {
    put_back();
    return Unexpected(query_error("cannot destroy database '{}' while another handle is using it", name));
  }
  {
    std::unique_lock lock(security_lock_);
    SecurityCatalog copy = security_;
    for (auto& [role, grants] : copy.roles) std::erase_if(grants, [&](const Grant& g) { return scoped_to(g, name); });
    if (auto saved = save_security_catalog(copy); !saved) {
      security_.available = false;
      lock.unlock();
      put_back();
      return Unexpected(std::move(saved.error()));
    }
    install_catalog(std::move(copy));
  }
  db.reset();  // the last reference: the database closes here
  // Only logged: the database is closed and unregistered by now.
  if (auto removed = subscriptions_->drop_database_subscriptions(name); !removed) {
    services_.log(ManagerLog::Level::Warn, "could not remove subscriptions of dropped database",
                  {{"database", std::string(name)}, {"error.message", removed.error().to_string()}});
  }
  if (root_) QDB_TRY(root_->remove_tree(name));
  return true;
}

Result<bool> DatabaseManager::set_change_stream(std::string_view name, const std::optional<ChangeStreamOptions>& options) {
  if (is_system_database(name)) {
    return Unexpected(EngineError::forbidden(fmt::format("the {} database has no change stream", name)));
  }
  QDB_TRY(validate_database_name(name));
  std::lock_guard admin(admin_lock_);
  const HandleLease lease = handle(name)->acquire_exclusive();
  const SharedDatabase db = QDB_TRY(lookup(name));
  DatabaseWriteGuard guard(db);
  if (options) return enable_database_change_stream(*guard, *options);
  return disable_database_change_stream(*guard);
}

Result<bool> DatabaseManager::set_engine(std::string_view name, StorageEngine engine) {
  if (engine != StorageEngine::Resident && is_system_database(name)) {
    return Unexpected(EngineError::forbidden(fmt::format("{} must remain resident", name)));
  }
  QDB_TRY(validate_database_name(name));
  std::lock_guard admin(admin_lock_);
  const HandleLease lease = handle(name)->acquire_exclusive();
  const SharedDatabase db = QDB_TRY(lookup(name));
  DatabaseWriteGuard guard(db);
  return convert_database_engine(*guard, engine);
}

}  // namespace qdb
