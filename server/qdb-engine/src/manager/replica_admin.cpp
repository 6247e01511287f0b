// Administration of existing replicas: PAUSE and RESUME REPLICATION,
// RESYNC, PROMOTE, forgetting a dropped replica, telling a remote source
// that a follower has gone, and the rows of SHOW REPLICAS.
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <thread>

#include <fmt/format.h>

#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"

namespace qdb {

Result<> DatabaseManager::alter_replica(std::string_view name, ReplicaAction action) {
  std::lock_guard replica_admin(replica_admin_);
  const std::shared_ptr<ReplicaEntry> entry = find_replica(name);
  if (!entry) return Unexpected(query_error("database '{}' is not a replica", name));
  const std::string dir = QDB_TRY(database_path(name));
  switch (action) {
    case ReplicaAction::Pause:
    case ReplicaAction::Resume:
    {
      // The follower sees the flag at its next test; a resumed one is woken
      // from its idle sleep rather than left to finish it.
      Result<> written = entry->config.with([&](ReplicaMeta& c) {
        c.paused = action == ReplicaAction::Pause;
        return c.write(*services_.fs, dir);
      });
      if (action == ReplicaAction::Resume) entry->wake_follower();
      return written;
    }
    case ReplicaAction::Resync:
      return resync_replica(name, entry, dir);
    case ReplicaAction::Promote:
      return promote_replica(name, entry, dir);
  }
  return {};
}

Result<> DatabaseManager::resync_replica(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry,
                                         const std::string& dir) {
  (void)dir;
  ReplicaOptions options;
  const std::string source = entry->config.with([&](const ReplicaMeta& c) {
    options.apply_delay = c.apply_delay;
    options.mode = c.mode;
    return c.source;
  });
  QDB_TRY(switch_allows(source));
  entry->stop_follower();
  entry->source_connection.with([](auto& c) { c.reset(); });
  // What the stopped follower last saw (an error from a source that went
  // away) no longer describes this replica, whether or not the new
  // bootstrap succeeds.
  entry->progress.with([](ReplicaProgress& p) { p = ReplicaProgress{}; });
  {
    // Its bookkeeping is rebuilt, but it stays read-only: a write taken
    // now would be overwritten by the snapshot, or take LSNs the source
    // gives its own transactions.
    const std::shared_ptr<DatabaseHandle> gate = handle(name);
    const HandleLease lease = gate->acquire_exclusive();
    const SharedDatabase db = QDB_TRY(lookup(name));
    const DatabaseWriteGuard guard = gate->write_database(db);
    leave_replica_mode(*guard);
    enter_replica_mode(*guard, 0);
  }
  auto meta = bootstrap_replica(name, source, options);
  release_bootstrap_hold(source);
  if (!meta) {
    // Whatever the failed install left, the replica takes no writes.
    if (auto db = lookup(name)) {
      const std::shared_ptr<DatabaseHandle> gate = handle(name);
      const HandleLease lease = gate->acquire_exclusive();
      const DatabaseWriteGuard guard = gate->write_database(*db);
      if (!in_replica_mode(*guard)) enter_replica_mode(*guard, 0);
    }
    return Unexpected(std::move(meta.error()));
  }
  entry->config.with([&](ReplicaMeta& c) { c = std::move(*meta); });
  entry->progress.with([](ReplicaProgress& p) { p = ReplicaProgress{}; });
  spawn_follower(name, entry);
  update_stream_floor(source);
  return {};
}

Result<> DatabaseManager::promote_replica(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry,
                                          const std::string& dir) {
  entry->stop_follower();
  release_remote_source(*entry);
  const std::string source = entry->config.with([](const ReplicaMeta& c) { return c.source; });
  {
    const std::shared_ptr<DatabaseHandle> gate = handle(name);
    const HandleLease lease = gate->acquire_exclusive();
    const SharedDatabase db = QDB_TRY(lookup(name));
    const DatabaseWriteGuard guard = gate->write_database(db);
    // replica.meta goes for good before the first write is taken: a crash
    // between the two must not bring back a replica that wrote on its own.
    if (auto removed = services_.fs->remove(path_join(dir, kReplicaMetaFile));
        !removed && !is_os_error(removed.error(), ENOENT)) {
      return Unexpected(std::move(removed.error()));
    }
    QDB_TRY(services_.fs->sync_dir(dir));
    leave_replica_mode(*guard);
  }
  replicas_.with([&](auto& r) {
    if (const auto it = r.find(name); it != r.end() && it->second == entry) r.erase(it);
  });
  update_stream_floor(source);
  return {};
}

void DatabaseManager::release_remote_source(ReplicaEntry& entry) {
  const auto [source, follower] =
      entry.config.with([](const ReplicaMeta& c) { return std::pair(c.source, c.follower); });
  if (!is_remote_source(source) || follower.empty()) return;
  // Waits for a read in progress.
  std::unique_ptr<ReplicaSource> connection = entry.source_connection.with([](auto& c) { return std::move(c); });
  std::shared_ptr<const ReplicaSourceConnector> connector = replica_connector_.with([](auto& c) { return c; });
  try {
    // The caller never waits for a source that may be down; the thread
    // holds nothing of the manager.
    std::thread([connection = std::move(connection), connector = std::move(connector), source = source,
                 follower = follower]() mutable {
      pthread_setname_np(pthread_self(), "qdb-replica-rel");
      if (!connection && connector && *connector) {
        auto connected = (*connector)(source);
        if (connected) connection = std::move(*connected);
      }
      if (connection) (void)connection->release(follower);
    }).detach();
  } catch (const std::system_error&) {
    // A release that cannot start is left to the source's hold time.
  }
}

void DatabaseManager::forget_replica(std::string_view name) {
  std::shared_ptr<ReplicaEntry> entry = replicas_.with([&](auto& r) -> std::shared_ptr<ReplicaEntry> {
    const auto it = r.find(name);
    if (it == r.end()) return nullptr;
    std::shared_ptr<ReplicaEntry> out = std::move(it->second);
    r.erase(it);
    return out;
  });
  if (!entry) return;
  entry->stop_follower();
  release_remote_source(*entry);
  update_stream_floor(entry->config.with([](const ReplicaMeta& c) { return c.source; }));
}

ReplicaStatusRow DatabaseManager::status_row(std::string_view name, ReplicaEntry& entry) {
  ReplicaStatusRow row;
  row.name = std::string(name);
  std::uint64_t bootstrap_lsn = 0;
  bool paused = false, diverged = false;
  entry.config.with([&](const ReplicaMeta& c) {
    row.source = c.source;
    row.apply_delay = c.apply_delay;
    row.mode = c.mode;
    bootstrap_lsn = c.bootstrap_lsn;
    paused = c.paused;
    diverged = c.diverged;
  });
  // A local source's position as it stands now; read before the progress
  // is taken, so no database lock is waited for under it.
  std::uint64_t local_position = 0;
  const bool remote = is_remote_source(row.source);
  if (!remote) {
    if (auto src = lookup(row.source)) {
      const DatabaseReadGuard guard = handle(row.source)->read_database(*src);
      local_position = last_commit_lsn(*guard);
    }
  }
  std::uint64_t applied = 0;
  bool running = false;
  entry.progress.with([&](const ReplicaProgress& p) {
    row.source_position = remote ? p.source_lsn : local_position;
    running = entry.running();
    row.error = p.error;
    applied = p.applied_lsn;
    row.last_applied_commit_ms = p.last_applied_commit_ms;
  });
  row.applied = std::max(applied, bootstrap_lsn);
  row.state = diverged        ? "diverged"
              : paused        ? "paused"
              : row.error     ? "failed"
              : running       ? "following"
                              : "stopped";
  return row;
}

std::vector<ReplicaStatusRow> DatabaseManager::show_replicas() {
  const auto entries = registered_replicas();
  std::vector<ReplicaStatusRow> rows;
  rows.reserve(entries.size());
  for (const auto& [name, entry] : entries) rows.push_back(status_row(name, *entry));
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

}  // namespace qdb
