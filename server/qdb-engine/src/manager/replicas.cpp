// Read replicas: creating one from a snapshot of its source (the bootstrap,
// also behind RESYNC), registering the replicas of the data root again at
// start, the connector to other instances and starting the followers.
#include <algorithm>
#include <cerrno>
#include <pthread.h>

#include <fmt/format.h>

#include "changes/stream_access.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"

namespace qdb {
namespace {

// Answers switch_allows when a source on this instance has no change streams to follow.
EngineError local_streams_off() {
  return EngineError::stream(StreamErrorKind::Disabled,
                             "replicas follow change streams, which are off for this instance; set QDB_CHANGE_STREAMS=on");
}

// Shared by the two name checks in create_replica, one for the new replica and one for a local
// source.
EngineError internal_database() {
  return EngineError::forbidden("internal databases cannot be replicated or be replicas");
}

EngineError needs_durable() { return EngineError::query("a replica needs a durable database"); }

}  // namespace

// Sleeps up to d and returns whether a stop was requested. A wake_up that came before the call is
// not lost: woken stays set until a sleep consumes it, so the next sleep returns at once. Several
// wake-ups before one sleep count as one.
bool FollowerControl::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  wake.wait_for(lock, d, [&] { return stop.load() || woken; });
  // Only woken is reset. stop stays set, so every later sleep returns true without waiting.
  woken = false;
  return stop.load();
}

void FollowerControl::wake_up() {
  {
    // Setting the flag under mu keeps it from falling between the sleeper's check of the predicate
    // and its block, where the notification would be missed.
    std::lock_guard lock(mu);
    woken = true;
  }
  wake.notify_all();
}

void FollowerControl::request_stop() {
  {
    // stop is atomic, but it is still set under mu for the same reason as woken in wake_up.
    std::lock_guard lock(mu);
    stop.store(true);
  }
  admission.cancel();
  wake.notify_all();
}

// Requests the stop, then waits for the thread unless the caller is that thread. A second call
// finds nothing to join and returns.
void FollowerHandle::stop() {
  if (control_) control_->request_stop();
  if (!thread_.joinable()) return;
  // The last reference to the manager may go on the follower thread itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, so it is let go and ends by itself; on this path it is still
    // running when stop() returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Takes the handle out under the lock and stops it outside. A join under the lock would block
// running() and wake_follower() for as long, and would deadlock if the follower called either. Of
// two callers, one gets the handle and the other returns without waiting.
void ReplicaEntry::stop_follower() {
  // The exchange leaves the optional empty. A plain move would leave it engaged with a moved-from
  // handle, and running() would still say true.
  std::optional<FollowerHandle> taken = follower.with([](auto& f) { return std::exchange(f, std::nullopt); });
  if (taken) taken->stop();
}

void ReplicaEntry::wake_follower() {
  follower.with([](auto& f) {
    if (f) f->wake_up();
  });
}

// Tells whether a handle is held, not whether its thread is busy: it turns false once
// stop_follower takes the handle, before the join ends.
bool ReplicaEntry::running() {
  return follower.with([](const auto& f) { return f.has_value(); });
}

// Each kind of source has its own switch: a remote one needs replication on and does not ask for
// change streams here, a local one the reverse.
Result<> DatabaseManager::switch_allows(std::string_view source) const {
  if (is_remote_source(source)) {
    if (!settings_.replication_enabled) {
      return Unexpected(EngineError::forbidden("replicas of databases on other instances need QDB_REPLICATION=on"));
    }
  } else if (!settings_.change_streams_enabled) {
    return Unexpected(local_streams_off());
  }
  return {};
}

// The shared pointer keeps the entry usable after the lock is released, even if the map drops it
// meanwhile.
std::shared_ptr<ReplicaEntry> DatabaseManager::find_replica(std::string_view name) const {
  return replicas_.with([&](const auto& r) -> std::shared_ptr<ReplicaEntry> {
    const auto it = r.find(name);
    return it == r.end() ? nullptr : it->second;
  });
}

// Returns a copy, so callers can join or spawn threads while walking it without holding the map's
// lock.
std::vector<std::pair<std::string, std::shared_ptr<ReplicaEntry>>> DatabaseManager::registered_replicas() const {
  return replicas_.with([](const auto& r) {
    return std::vector<std::pair<std::string, std::shared_ptr<ReplicaEntry>>>(r.begin(), r.end());
  });
}

void DatabaseManager::install_replica_connector(std::shared_ptr<const ReplicaSourceConnector> connector) {
  // The one installed before goes outside the mutex.
  std::shared_ptr<const ReplicaSourceConnector> old =
      replica_connector_.with([&](auto& c) { return std::exchange(c, std::move(connector)); });
}

Result<std::unique_ptr<ReplicaSource>> DatabaseManager::connect_replica_source(std::string_view url) {
  // The pointer is copied under the mutex and called outside it, so a slow connection blocks
  // nobody and a connector replaced meanwhile lives until the call ends.
  const std::shared_ptr<const ReplicaSourceConnector> connector = replica_connector_.with([](auto& c) { return c; });
  // Covers both no connector installed and an empty function, whose call would throw.
  if (!connector || !*connector) return Unexpected(EngineError::query("this build cannot connect to other instances"));
  return (*connector)(url);
}

// Makes all its checks before opening the database, then bootstraps, registers and starts the
// follower, in that order. A failed bootstrap drops the database again.
Result<> DatabaseManager::create_replica(std::string_view name, std::string_view source, const ReplicaOptions& options) {
  QDB_TRY(switch_allows(source));
  QDB_TRY(validate_database_name(name));
  if (is_system_database(name)) return Unexpected(internal_database());
  const bool remote = is_remote_source(source);
  // Taken before the source is checked, so no other create_replica can turn that source into a
  // replica between the check and the registration below.
  std::lock_guard replica_admin(replica_admin_);
  if (!remote) {
    if (is_system_database(source)) return Unexpected(internal_database());
    if (find_replica(source)) {
      return Unexpected(query_error("'{}' is itself a replica; cascading replicas are not supported yet", source));
    }
    const SharedDatabase src = QDB_TRY(lookup(source));
    const DatabaseReadGuard guard = handle(source)->read_database(src);
    QDB_TRY(require_change_stream(*guard));
  }
  if (name == kSystemDatabase || name.starts_with("system_")) {
    return Unexpected(EngineError::forbidden(
        fmt::format("database names starting 'system_' are reserved; '{}' is not available", name)));
  }
  QDB_TRY(open_database(name));
  auto meta = bootstrap_replica(name, source, options);
  if (!meta) {
    (void)drop_database_unlocked(name);
    // A local snapshot may have placed its hold before a later step failed; left there, it would
    // keep lowering replica_floor.
    release_bootstrap_hold(source);
    return Unexpected(std::move(meta.error()));
  }
  auto entry = std::make_shared<ReplicaEntry>(std::move(*meta));
  // The entry must be registered before the hold is released: from here replica_floor counts its
  // bootstrap position, so the source's history is held without a gap.
  replicas_.with([&](auto& r) { r.insert_or_assign(std::string(name), entry); });
  release_bootstrap_hold(source);
  spawn_follower(name, entry);
  update_stream_floor(source);
  return {};
}

// Fetches the snapshot, installs it and writes the metadata, but registers nothing. After a local
// snapshot the hold on the source is left for the caller to release.
Result<ReplicaMeta> DatabaseManager::bootstrap_replica(std::string_view name, std::string_view source,
                                                       const ReplicaOptions& options) {
  if (!root_) return Unexpected(needs_durable());
  const std::string dir = QDB_TRY(database_path(name));
  const std::string parent = parent_path(dir);
  // The snapshot lies beside the database's directory: replica sales uses
  // sales.replica-bootstrap.qdb in the parent.
  const std::string file = path_join(parent.empty() ? dir : parent, fmt::format("{}.replica-bootstrap.qdb", name));
  const bool remote = is_remote_source(source);
  // A resync keeps the follower id the source knows this replica by.
  std::string follower;
  // Unreadable old metadata counts as none: a remote replica then gets a new id, and a local one
  // keeps an empty id.
  if (auto old = ReplicaMeta::read(*services_.fs, dir); old && *old && !(*old)->follower.empty()) {
    follower = (*old)->follower;
  } else if (remote) {
    follower = fresh_random_id();
  }

  ReplicaSnapshot snapshot;
  if (remote) {
    // The lambda catches early returns from QDB_TRY, so a partial file is removed below. It also
    // closes the connection before the install starts.
    auto taken = [&]() -> Result<ReplicaSnapshot> {
      std::unique_ptr<ReplicaSource> connection = QDB_TRY(connect_replica_source(source));
      return connection->snapshot(file, follower);
    }();
    if (!taken) {
      (void)services_.fs->remove(file);
      return Unexpected(std::move(taken.error()));
    }
    snapshot = *taken;
  } else {
    // Needs no cleanup here: the file appears by a rename, after which snapshot_local_source
    // cannot fail.
    snapshot = QDB_TRY(snapshot_local_source(source, file));
  }

  ReplicaMeta meta;
  meta.source = std::string(source);
  meta.follower = std::move(follower);
  meta.apply_delay = options.apply_delay;
  meta.mode = options.mode;
  meta.epoch = snapshot.epoch;
  meta.bootstrap_lsn = snapshot.lsn;
  Result<> installed = [&]() -> Result<> {
    const std::shared_ptr<DatabaseHandle> gate = handle(name);
    const HandleLease lease = gate->acquire_exclusive();
    const SharedDatabase db = QDB_TRY(lookup(name));
    const DatabaseWriteGuard guard = gate->write_database(db);
    QDB_TRY(start_database_replica(*guard, file, snapshot.lsn));
    // Written last, so the metadata never names a snapshot the database did not receive.
    return meta.write(*services_.fs, dir);
  }();
  (void)services_.fs->remove(file);
  if (!installed) return Unexpected(std::move(installed.error()));
  return meta;
}

Result<ReplicaSnapshot> DatabaseManager::snapshot_local_source(std::string_view source, const std::string& file) {
  const std::shared_ptr<DatabaseHandle> gate = handle(source);
  const HandleLease lease = gate->acquire_shared();
  const SharedDatabase db = QDB_TRY(lookup(source));
  const DatabaseReadGuard guard = gate->read_database(db);
  // Writers wait for the shared lease, so the dump holds exactly the
  // commits up to this position.
  QDB_TRY(sync_database_commit_log(*guard));
  // The sync comes first, so a crash here cannot leave the replica with commits its source has
  // lost.
  const std::uint64_t position = last_commit_lsn(*guard);
  const StreamStatus status = QDB_TRY(require_change_stream(*guard));
  const std::string dumped = QDB_TRY(dump_database_to_backup(*guard));
  if (auto moved = services_.fs->rename(dumped, file); !moved) {
    (void)services_.fs->remove(dumped);
    return Unexpected(std::move(moved.error()));
  }
  // The source keeps what follows the snapshot until the replica's own
  // entry holds it; retention must not run ahead of the new follower.
  bootstrap_holds_.with([&](auto& h) { h.emplace(std::string(source), position); });
  // The floor is only ever lowered here: with position 450, a floor of 500 becomes 450 and one of
  // 300 stays.
  if (const auto stream = change_stream_of(*guard)) stream->set_floor(std::min(stream->floor(), position));
  return ReplicaSnapshot{position, status.epoch};
}

// Erases a single hold, since another bootstrap of the same source may still need its own.
void DatabaseManager::release_bootstrap_hold(std::string_view source) {
  if (is_remote_source(source)) return;
  bootstrap_holds_.with([&](auto& h) {
    if (const auto it = h.find(source); it != h.end()) h.erase(it);
  });
}

// Registers replicas without starting their threads, which start_replica_followers does. A
// database with unreadable metadata is logged and skipped, so it does not stop the others.
void DatabaseManager::resume_replicas() {
  for (const std::string& name : list_databases()) {
    // Followers that read before the restart hold the history they need
    // again, for the hold time or until they read.
    if (settings_.replication_enabled && !is_system_database(name) && load_followers(name)) {
      update_stream_floor(name);
    }
    auto dir = database_path(name);
    if (!dir) continue;
    auto read = ReplicaMeta::read(*services_.fs, *dir);
    if (!read) {
      services_.log(ManagerLog::Level::Warn, "replica has unreadable metadata",
                    {{"database", name}, {"error.message", read.error().to_string()}});
      continue;
    }
    // A successful read without a value means an ordinary database.
    if (!*read) continue;
    ReplicaMeta meta = std::move(**read);
    if (is_remote_source(meta.source) && meta.follower.empty()) {
      meta.follower = fresh_random_id();
      // If the save fails, the new id still serves this run, and the next start makes another.
      if (auto written = meta.write(*services_.fs, *dir); !written) {
        services_.log(ManagerLog::Level::Warn, "replica could not save its follower id",
                      {{"database", name}, {"error.message", written.error().to_string()}});
      }
    }
    if (auto db = lookup(name)) {
      const DatabaseWriteGuard guard(*db);
      enter_replica_mode(*guard, meta.bootstrap_lsn);
    }
    // Copied because meta is moved into the entry on the next line.
    const std::string source = meta.source;
    auto entry = std::make_shared<ReplicaEntry>(std::move(meta));
    replicas_.with([&](auto& r) { r.insert_or_assign(name, entry); });
    update_stream_floor(source);
  }
}

void DatabaseManager::stop_replica_followers() {
  for (const auto& [name, entry] : registered_replicas()) entry->stop_follower();
}

// Can be called again: replicas that already have a follower are skipped.
void DatabaseManager::start_replica_followers() {
  for (const auto& [name, entry] : registered_replicas()) {
    const std::string source = entry->config.with([](const ReplicaMeta& m) { return m.source; });
    // A replica whose switch is off stays registered without a follower, and still counts in
    // replica_floor for a local source.
    if (!switch_allows(source)) continue;
    if (entry->running()) continue;
    spawn_follower(name, entry);
  }
}

}  // namespace qdb
