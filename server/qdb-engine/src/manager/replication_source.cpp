// The source side of replicas on other instances: the read that waits for
// new transactions and makes them durable before answering, the records of
// remote followers, and the retention floor that replicas and followers
// hold on a source's change stream.
//
// Follower records are kept in the source database's directory as well
// ("replication.followers", rewritten when a follower comes or goes), so a
// restart of this instance does not let retention drop history a follower
// still needs: a record read back holds for the hold time from the start.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "changes/stream_access.h"
#include "changes/subscriptions/subscription_service.h"
#include "db/database.h"
#include "paged/page_settings.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"
#include "query/exec/replication_frames.h"
#include "storage/durability.h"

namespace qdb {
namespace {

// Each line holds a position, an id and an address, separated by tabs. The file is removed when
// there is nothing to store.
constexpr std::string_view kFollowersFile = "replication.followers";

// Ids and addresses the file cannot hold on one line are kept in memory only.
bool storable(std::string_view s) { return s.find_first_of("\t\r\n") == std::string_view::npos; }


}  // namespace

// Reads frames in rounds until there are some, the deadline passes or the database has no change
// stream. In the last two cases the answer goes out without frames.
Result<ProcedureOutput> DatabaseManager::replication_read(std::string_view database, std::uint64_t from,
                                                          std::uint64_t max, std::chrono::nanoseconds wait) {
  const std::uint64_t now = services_.clock->mono_nanos();
  // A zero or negative wait means one read and no waiting. The test comes before the cast, which
  // would turn a negative count into a huge one.
  const std::uint64_t deadline = wait.count() <= 0 ? now : now + static_cast<std::uint64_t>(wait.count());
  for (;;) {
    exec::ReplicationFrames frames;
    std::shared_ptr<DurabilityWatermark> watermark;
    std::shared_ptr<ChangeStream> stream;
    {
      // The lease and guard end with this block, before the sync and the wait. Held through the
      // wait, the lease would keep out the very writers it waits for. Looking the database up
      // again each round also notices one that has gone meanwhile.
      const std::shared_ptr<DatabaseHandle> gate = handle(database);
      const HandleLease lease = gate->acquire_shared();
      const SharedDatabase db = QDB_TRY(lookup(database));
      const DatabaseReadGuard guard = gate->read_database(db);
      frames = QDB_TRY(exec::read_replication_frames(*guard, from, max));
      // With no frames read there is nothing to make durable, so the watermark stays null.
      if (frames.last_position && guard->settings().read_after_durable) watermark = commit_log_watermark(*guard);
      stream = change_stream_of(*guard);
    }
    // A follower never receives a transaction this instance could still lose.
    if (watermark) QDB_TRY(watermark->make_durable(*frames.last_position));
    // The clock is read again because the sync may have used up part of the wait.
    const std::uint64_t at = services_.clock->mono_nanos();
    if (!stream || frames.last_position || at >= deadline) return std::move(frames.output);
    // The check above ensures at is below deadline, so the subtraction cannot wrap: a deadline of
    // 1500 reached at 1200 leaves 300. Whatever ends the wait, the next round reads again.
    stream->wait_past(from, std::chrono::nanoseconds(deadline - at));
  }
}

// Records where a follower stands and when it was last seen. The file is rewritten only for a new
// follower, so its position may be old: one stored at 100 and now at 900 holds from 100 after a
// restart, which keeps more history than needed, not less.
void DatabaseManager::note_follower(std::string_view database, std::string_view follower, std::uint64_t position,
                                    std::string_view address) {
  if (follower.empty()) return;
  const std::uint64_t now = services_.clock->mono_nanos();
  const bool added = followers_.with([&](auto& all) {
    auto& records = all[std::string(database)];
    auto [it, inserted] = records.try_emplace(std::string(follower));
    // Replaces the whole record, so a follower that starts over may also move its position back.
    it->second = FollowerRecord{std::string(address), now, position};
    return inserted;
  });
  // This and the store run after the followers_ lock is released, since replica_floor and
  // store_followers take it themselves.
  update_stream_floor(database);
  if (added) store_followers(database);
}

// Returns false for an unknown follower; the floor is recomputed either way, but the file is
// rewritten only after a removal.
bool DatabaseManager::release_follower(std::string_view database, std::string_view follower) {
  const bool removed = followers_.with([&](auto& all) {
    bool found = false;
    if (const auto it = all.find(database); it != all.end()) found = it->second.erase(std::string(follower)) > 0;
    // Drops databases left without records, so the map does not keep empty entries.
    std::erase_if(all, [](const auto& kv) { return kv.second.empty(); });
    return found;
  });
  update_stream_floor(database);
  if (removed) store_followers(database);
  return removed;
}

std::vector<FollowerRow> DatabaseManager::replication_followers(std::string_view database) {
  const std::uint64_t now = services_.clock->mono_nanos();
  std::vector<FollowerRow> rows = followers_.with([&](const auto& all) {
    std::vector<FollowerRow> out;
    const auto it = all.find(database);
    if (it == all.end()) return out;
    for (const auto& [id, r] : it->second) {
      // now was read before the lock, so a record may carry a later time; without the test the
      // unsigned difference would wrap to a huge idle time.
      const std::uint64_t idle = now > r.seen_nanos ? now - r.seen_nanos : 0;
      out.push_back(FollowerRow{id, r.address, std::chrono::nanoseconds(idle), r.lsn});
    }
    return out;
  });
  // Sorted by id after the lock is released, so the listing does not depend on the map's order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.follower < b.follower; });
  return rows;
}

// Clears the records in memory only; it neither touches the stored file nor recomputes the floor.
void DatabaseManager::forget_followers_of(std::string_view database) {
  followers_.with([&](auto& all) {
    if (const auto it = all.find(database); it != all.end()) all.erase(it);
  });
}

// Drops followers idle for the hold time or longer and returns the databases that lost any. It
// does not recompute their floors.
std::vector<std::string> DatabaseManager::forget_silent_followers() {
  const std::uint64_t now = services_.clock->mono_nanos();
  const auto hold = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.replication_hold).count());
  std::vector<std::string> changed = followers_.with([&](auto& all) {
    std::vector<std::string> out;
    for (auto& [db, records] : all) {
      // The limit matches replica_floor: with a hold of 60 seconds, a follower idle for 59 still
      // counts in both, and at 60 in neither. The min makes a time later than now count as zero
      // idle.
      if (std::erase_if(records, [&](const auto& kv) { return now - std::min(now, kv.second.seen_nanos) >= hold; }) > 0) {
        out.push_back(db);
      }
    }
    std::erase_if(all, [](const auto& kv) { return kv.second.empty(); });
    return out;
  });
  for (const std::string& db : changed) store_followers(db);
  return changed;
}

// Gives the lowest position still needed by remote followers, local replicas and running
// bootstraps, or none if nobody holds the stream. A follower at 900, a replica at 650 and a
// bootstrap hold at 500 give 500.
std::optional<std::uint64_t> DatabaseManager::replica_floor(std::string_view database) {
  std::optional<std::uint64_t> floor;
  const auto lower = [&](std::uint64_t p) { floor = floor ? std::min(*floor, p) : p; };
  const std::uint64_t now = services_.clock->mono_nanos();
  const auto hold = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.replication_hold).count());
  followers_.with([&](const auto& all) {
    const auto it = all.find(database);
    if (it == all.end()) return;
    for (const auto& [id, r] : it->second) {
      // A silent follower stops holding history here as soon as its time is up, even before
      // forget_silent_followers removes it.
      if (now - std::min(now, r.seen_nanos) < hold) lower(r.lsn);
    }
  });
  for (const auto& [name, e] : registered_replicas()) {
    // A diverged replica holds nothing back. Both values are copied out under one lock, so they
    // belong to the same configuration.
    const auto [mine, bootstrap] = e->config.with(
        [&](const ReplicaMeta& c) { return std::pair(c.source == database && !c.diverged, c.bootstrap_lsn); });
    if (!mine) continue;
    // The snapshot already covers everything up to bootstrap, so a replica with bootstrap 400 and
    // applied 0 counts as 400.
    lower(std::max(bootstrap, e->progress.with([](const ReplicaProgress& p) { return p.applied_lsn; })));
  }
  bootstrap_holds_.with([&](const auto& h) {
    for (auto [it, end] = h.equal_range(database); it != end; ++it) lower(it->second);
  });
  return floor;
}

void DatabaseManager::update_stream_floor(std::string_view database) {
  // Callers pass a replica's source as it stands, which may be a URL; only valid local names have
  // a floor here.
  if (is_remote_source(database) || !validate_database_name(database)) return;
  subscriptions_->update_stream_floor(database);
}

void DatabaseManager::store_followers(std::string_view database) {
  if (!root_) return;
  // Taken before the text is built, so a thread with older records cannot overwrite a newer file.
  // The followers_ lock is taken inside this one, so callers must not hold it.
  std::lock_guard store(followers_store_);
  const std::string text = followers_.with([&](const auto& all) {
    std::string out;
    const auto it = all.find(database);
    if (it == all.end()) return out;
    for (const auto& [id, r] : it->second) {
      // A tab or line break in either field would shift the fields when read back, so such a
      // record is left out of the file.
      if (storable(id) && storable(r.address)) out += fmt::format("{}\t{}\t{}\n", r.lsn, id, r.address);
    }
    return out;
  });
  auto dir = database_path(database);
  if (!dir) return;
  Result<> written = [&]() -> Result<> {
    if (!text.empty()) return replace_small_file(*services_.fs, *dir, kFollowersFile, text);
    // No lines to store means no file, and a file already absent is no error.
    if (auto removed = services_.fs->remove(path_join(*dir, kFollowersFile));
        !removed && !is_os_error(removed.error(), ENOENT)) {
      return Unexpected(std::move(removed.error()));
    }
    return {};
  }();
  // A failed store is only logged: the records in memory still hold the history during this run.
  if (!written) {
    services_.log(ManagerLog::Level::Warn, "could not store the followers of a replication source",
                  {{"database", std::string(database)}, {"error.message", written.error().to_string()}});
  }
}

// Returns true when the file could be read, even if no line in it was accepted.
bool DatabaseManager::load_followers(std::string_view database) {
  auto dir = database_path(database);
  if (!dir) return false;
  auto bytes = services_.fs->read_file(path_join(*dir, kFollowersFile));
  if (!bytes) return false;
  // Monotonic time does not carry over a restart, so the file stores none and each record counts
  // as seen now.
  const std::uint64_t now = services_.clock->mono_nanos();
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  followers_.with([&](auto& all) {
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      // Without a final newline nl is npos, and the rest of the text is the last line.
      const std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      const std::size_t t1 = line.find('\t');
      const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
      // A line without two tabs is skipped, and the lines after it are still read.
      if (t2 == std::string_view::npos) continue;
      const std::optional<std::uint64_t> lsn = parse_plain_u64(line.substr(0, t1));
      // For 120, tab, abc, tab and an address, t1 is 3 and t2 is 7, so the id is the 3 characters
      // from offset 4.
      const std::string_view id = line.substr(t1 + 1, t2 - t1 - 1);
      if (!lsn || id.empty()) continue;
      // Everything after the second tab is the address, which may be empty. If an id appears
      // twice, the later line wins.
      all[std::string(database)][std::string(id)] = FollowerRecord{std::string(line.substr(t2 + 1)), now, *lsn};
    }
  });
  return true;
}

}  // namespace qdb
