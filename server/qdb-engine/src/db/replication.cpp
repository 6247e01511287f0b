// The database side of a read replica: taking up a source position after the
// bootstrap restore, appending and applying each replicated transaction under
// the LSN it had at the source, and becoming an ordinary database again.
#include <fmt/format.h>

#include <limits>

#include "db/database.h"
#include "db/replication.h"
#include "db/contents.h"
#include "paged/paged_graph.h"
#include "db/restore.h"

namespace qdb {

Replication::Replication(Database& db) : db_(db), guard_(db.guard_), c_(db.c_) {}
Replication Database::replication() { return Replication(*this); }
namespace {

constexpr std::string_view kNeedsDurable = "a replica needs a durable database";

std::uint64_t last_lsn_of(const CommitLog& log) { return log.next_lsn() == 0 ? 0 : log.next_lsn() - 1; }

}  // namespace

Result<> Replication::start_replica(const std::string& bootstrap_path, std::uint64_t position) {
  QDB_TRY(restore_replica_bootstrap(bootstrap_path));
  return follow_source_from(position);
}

Result<> Replication::restore_replica_bootstrap(const std::string& bootstrap_path) {
  return db_.restores().restore_from(bootstrap_path, true);
}

Result<> Replication::follow_source_from(std::uint64_t position) {
  if (c_->commit_log_ == nullptr) return Unexpected(EngineError::query(std::string(kNeedsDurable)));
  const std::uint64_t last = last_lsn_of(*c_->commit_log_);
  if (position < last) {
    return Unexpected(EngineError::query(
        fmt::format("cannot start a replica at source position {}: the bootstrap used LSNs up to {}; write to the "
                    "source and try again",
                    position, last)));
  }
  const std::uint64_t next = position == std::numeric_limits<std::uint64_t>::max() ? position : position + 1;
  c_->commit_log_->raise_next_lsn(next);
  db_.settings_.read_only_replica = true;
  return {};
}

Result<bool> Replication::apply_replicated_tx(std::uint64_t lsn, const std::vector<Mutation>& mutations) {
  QDB_TRY(db_.check_storage_healthy());
  if (c_->unit_open_) {
    return Unexpected(EngineError::query("cannot apply a replicated transaction inside a unit of work"));
  }
  if (c_->commit_log_ == nullptr) return Unexpected(EngineError::query(std::string(kNeedsDurable)));
  const std::uint64_t last = last_lsn_of(*c_->commit_log_);
  // Already here (a follower that fetched it again), or nothing to apply.
  if (lsn <= last || mutations.empty()) return false;
  // A frame that does not follow the last one means the follower missed
  // one; applying it would leave the replica silently different from its
  // source. Nothing is written: the manager bootstraps the replica again.
  if (lsn != last + 1) {
    return Unexpected(EngineError::query(
        fmt::format("replicated frame {} does not follow the replica's last LSN {}: a frame is missing; "
                    "bootstrap the replica again",
                    lsn, last)));
  }

  // The frame is in the local log before anything of it takes effect, as
  // for a local commit.
  auto locs = c_->commit_log_->append(mutations);
  if (!locs) {
    guard_.mark_failed();
    return Unexpected(locs.error());
  }
  if (last_lsn_of(*c_->commit_log_) != lsn) {
    guard_.mark_failed();
    return Unexpected(corrupt("replicated frame took the wrong LSN"));
  }
  // Readers see the replica move; what they held is not kept for them.
  c_->snapshots_.release_all();

  const bool hybrid = db_.options_.engine == StorageEngine::Hybrid;
  c_->replaying_ = true;
  // Deletions free their paged slots as the source's reclaim did, exactly as
  // a replay of this frame after a reopen would.
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(true);
  Result<> applied;
  std::vector<Mutation> one;
  std::vector<MutationLoc> one_loc;
  for (std::size_t i = 0; i < mutations.size() && applied; ++i) {
    if (auto r = db_.apply_mutation(mutations[i]); !r) {
      applied = Unexpected(r.error());
      break;
    }
    if (hybrid) {
      // The property directory points at the replica's own record.
      one.assign(1, mutations[i]);
      one_loc.assign(1, (*locs)[i]);
      applied = c_->property_store_->install_commit(one, one_loc);
    }
  }
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(false);
  c_->replaying_ = false;
  if (!applied) {
    // The log holds a frame the stores do not fully reflect.
    guard_.mark_failed();
    return Unexpected(applied.error());
  }
  return true;
}

void Replication::replica_rebuild_state() {
  c_->graph_.rebuild_free_lists();
  // Ids whose deletion a reader may still see must not be handed out again
  // before their versions are pruned.
  const Versions::Held held = c_->versions_.pending_reclaims();
  c_->graph_.purge_free_ids(held.nodes, held.rels);
  db_.settings_.read_only_replica = false;
}

}  // namespace qdb
