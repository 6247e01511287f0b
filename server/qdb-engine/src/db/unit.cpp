// Units of work: beginning, persisting, committing and rolling back, and
// what a standing commit reclaims after itself (deleted ids, versions no
// reader needs, dropped tables).
#include <fmt/format.h>

#include <cstdio>

#include "db/change_feed.h"
#include "db/checkpoint.h"
#include "db/commit.h"
#include "db/contents.h"
#include "db/database.h"
#include "db/fresh_rel_applier.h"
#include "db/fresh_writes.h"
#include "db/index_readers.h"
#include "db/read_versions.h"
#include "db/unit_frame.h"

namespace qdb {

UndoMark Database::take_mark() const {
  return UndoMark{c_->undo_log_.size(),    c_->pending_.size(),      c_->labels_.size(),       c_->rel_types_.size(),
                  c_->prop_keys_.size(),   c_->deleted_nodes_.size(), c_->deleted_rels_.size(),
                  c_->tables_.registry().count(), c_->purges_at_commit_.size()};
}

void Database::open_implicit_unit() {
  ++c_->unit_epoch_;
  c_->unit_open_ = true;
  c_->unit_writes_fresh_ = true;
  c_->unit_has_view_ = false;
  c_->unit_mark_ = take_mark();
}

Result<> Database::begin_unit() {
  QDB_TRY(check_storage_healthy());
  if (c_->unit_open_) return Unexpected(EngineError::query("a transaction is already open on this database"));
  open_implicit_unit();
  c_->unit_has_view_ = true;
  return {};
}

Result<> Database::rollback_unit() {
  if (!c_->unit_open_) return {};
  settle_index_readers();
  const UndoMark mark = c_->unit_mark_;
  c_->pending_view_cache_.with([](auto& cache) { cache = DatabaseContents::PendingViewCache{}; });
  auto r = rollback_to_mark(mark);
  c_->unit_open_ = false;
  c_->unit_has_view_ = false;
  c_->pending_.clear();
  c_->undo_log_.clear();
  c_->nodes_to_check_.clear();
  c_->purges_at_commit_.clear();
  return r;
}

Result<> Database::sync_after_commit(const CommitOutcome& outcome) {
  if (c_->commit_log_ == nullptr || !outcome.appended) return {};
  if (c_->commit_log_->durability() != Durability::Group) return {};
  if (settings_.defer_group_sync) {
    durability_barrier_ = std::max(durability_barrier_.value_or(0), outcome.lsn);
    return {};
  }
  return c_->commit_log_->watermark()->make_durable(outcome.lsn);
}

void Database::reclaim_deleted_ids() {
  for (NodeId n : c_->deleted_nodes_) c_->graph_.reclaim_node(n);
  for (RelId r : c_->deleted_rels_) c_->graph_.reclaim_rel(r);
  c_->deleted_nodes_.clear();
  c_->deleted_rels_.clear();
}

std::optional<std::uint64_t> Database::reader_horizon() {
  std::optional<std::uint64_t> horizon = c_->snapshots_.oldest_version();
  if (!c_->recent_commits_.empty()) {
    const std::uint64_t durable = read_versions().durable_read_version();
    std::erase_if(c_->recent_commits_, [&](const auto& p) { return p.second <= durable; });
    horizon = horizon ? std::min(*horizon, durable) : durable;
  }
  return horizon;
}

void Database::prune_versions(std::optional<std::uint64_t> horizon) {
  const Versions::Released released = c_->versions_.prune(horizon.has_value(), horizon.value_or(0));
  for (NodeId n : released.nodes) c_->graph_.reclaim_node(n);
  for (RelId r : released.rels) c_->graph_.reclaim_rel(r);
}

// The purges of dropped tables that the committed unit logged, applied once
// its commit stands.
void Database::apply_committed_purges() {
  for (std::uint64_t table : std::exchange(c_->purges_at_commit_, {})) {
    // The log has the purge: a failure leaves the table marked dropped for a
    // replay to remove, and an I/O failure stops the storage, naming it.
    if (auto purged = c_->tables_.apply(Mutation(Mutation::PurgeTable{table}), 0); !purged) {
      fmt::print(stderr, "dropped table {} not purged in database '{}': {}\n", table, name_,
                 purged.error().to_string());
      note_write_failure(purged.error(), "the purge of a dropped table after a commit");
      break;
    }
  }
}

// Removes the rows of dropped tables that no reader can see any more, in a
// unit of its own; nothing while a unit is open.
Result<> Database::purge_dropped_tables() {
  if (c_->tables_.dropped().empty() || c_->unit_open_ || c_->replaying_) return {};
  const std::optional<std::uint64_t> horizon = reader_horizon();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, version] : c_->tables_.dropped()) {
    if (!horizon || version <= *horizon) ids.push_back(id);
  }
  if (ids.empty()) return {};
  return in_unit<void>([&]() -> Result<> {
    for (std::uint64_t id : ids) {
      // Applied and recorded directly, as the tables emit their mutations.
      c_->released_tables_.clear();
      QDB_TRY(apply_autocommit_mutation(Mutation(Mutation::PurgeTable{id})));
    }
    return {};
  });
}

Result<> Database::commit_unit() {
  // The log frame of a unit of fresh writes (logged whole) is encoded while
  // an applier still makes its relationships; a frame the encoding refuses
  // is left to the append to report.
  std::optional<EncodedFrame> ahead;
  if (c_->commit_log_ != nullptr && c_->unit_writes_fresh_ && c_->fresh_rel_applier_ != nullptr &&
      !c_->fresh_rel_applier_->idle()) {
    if (auto encoded = c_->commit_log_->encode(c_->pending_)) ahead = std::move(*encoded);
  }
  // What an applier still holds is part of the unit: made first, or left
  // to it while the frame is appended.
  const bool beside = fresh_writes().commit_beside_applier();
  if (auto held = beside ? Result<>() : fresh_writes().finish_fresh_rels(); !held) {
    (void)rollback_unit();
    return held;
  }
  QDB_TRY(check_storage_healthy());
  // Every check runs before the append: after it the commit stands.
  if (auto checked = check_commit_constraints(); !checked) {
    (void)rollback_unit();
    return Unexpected(checked.error());
  }
  // A check cut short by a read error noted it for the guard; a duplicate it
  // missed must not become durable.
  if (auto healthy = check_storage_healthy(); !healthy) {
    (void)rollback_unit();
    return Unexpected(healthy.error());
  }
  bool sealed_ahead = false;
  if (in_batch_unit_ && !beside) {
    auto sealed = checkpoints().seal_ahead_of_flush();
    if (!sealed) {
      (void)rollback_unit();
      return Unexpected(std::move(sealed.error()));
    }
    sealed_ahead = *sealed;
  }
  auto persisted = persist_commit(ahead ? &*ahead : nullptr);
  if (!persisted) {
    (void)rollback_unit();
    if (c_->commit_log_ != nullptr) guard_.mark_failed();
    return Unexpected(persisted.error());
  }
  CommitOutcome outcome = std::move(*persisted);
  ++c_->committed_version_;
  c_->pending_view_cache_.with([](auto& cache) { cache = DatabaseContents::PendingViewCache{}; });
  if (settings_.read_after_durable && outcome.appended && c_->commit_log_ != nullptr &&
      c_->commit_log_->durability() == Durability::Group) {
    c_->recent_commits_.emplace_back(outcome.lsn, c_->committed_version_);
  }
  std::optional<std::uint64_t> horizon = reader_horizon();
  if (horizon && *horizon < c_->committed_version_) {
    record_versions_at_commit(c_->committed_version_, c_->unit_mark_.undo_len);
    for (NodeId n : c_->deleted_nodes_) c_->versions_.record_deleted_node(c_->committed_version_, n);
    for (RelId r : c_->deleted_rels_) c_->versions_.record_deleted_rel(c_->committed_version_, r);
    c_->deleted_nodes_.clear();
    c_->deleted_rels_.clear();
  }
  prune_versions(horizon);
  if (settings_.snapshot_max_bytes) {
    while (c_->versions_.bytes() > *settings_.snapshot_max_bytes && c_->snapshots_.release_stale()) {
      horizon = reader_horizon();
      prune_versions(horizon);
    }
  }
  reclaim_deleted_ids();
  release_unit_values(c_->undo_log_);
  // A small log keeps its buffer for the next unit (most are one write); a
  // large unit's is given back, but for a batch of a statement, whose next
  // batch is about as large, up to a bound (the next unit that is not a
  // batch gives it back).
  constexpr std::size_t kKeptUndoCapacity = 64;
  constexpr std::size_t kKeptBatchUndoCapacity = std::size_t{1} << 16;
  c_->undo_log_.clear();
  if (const std::size_t held = c_->undo_log_.capacity();
      held > (in_batch_unit_ ? kKeptBatchUndoCapacity : kKeptUndoCapacity)) {
    c_->undo_log_ = {};
  }
  c_->nodes_to_check_.clear();
  c_->unit_open_ = false;
  c_->unit_has_view_ = false;
  apply_committed_purges();
  if (on_commit_capture && outcome.capture) on_commit_capture(outcome.capture->first, outcome.capture->second);
  if (c_->change_feed_ && outcome.capture && outcome.appended) {
    stream_seam().feed_change_stream(outcome.lsn, std::move(outcome.capture->first),
                                     std::move(outcome.capture->second));
  }
  QDB_TRY(sync_after_commit(outcome));
  if (!beside) checkpoints().flush_after_commit(sealed_ahead);
  // The commit stands: a failed purge is reported here and not as the
  // commit's error, which would make the client retry a committed write.
  // The dropped tables stay marked, and the next commit tries again.
  if (auto purged = purge_dropped_tables(); !purged) {
    fmt::print(stderr, "dropped tables not purged in database '{}': {}\n", name_, purged.error().to_string());
  }
  return {};
}

Result<> Database::check_writable() {
  QDB_TRY(check_storage_healthy());
  if (settings_.read_only_replica) {
    return Unexpected(
        EngineError::read_only(fmt::format("database '{}' is a read-only replica; write to its source, or PROMOTE it",
                                           name_)));
  }
  return {};
}

Result<> Database::apply_autocommit_mutation(Mutation m) {
  QDB_TRY(check_writable());
  auto applied = apply_mutation(m);
  if (!applied) {
    note_write_failure(applied.error());
    return Unexpected(std::move(applied.error()));
  }
  if (!*applied) return {};
  if (c_->commit_log_ != nullptr && !c_->replaying_) {
    c_->pending_.push_back(std::move(m));
    if (!c_->unit_open_) {
      auto outcome = persist_commit();
      if (!outcome) {
        guard_.mark_failed();
        return Unexpected(outcome.error());
      }
      if (c_->change_feed_ && outcome->capture && outcome->appended) {
        stream_seam().feed_change_stream(outcome->lsn, std::move(outcome->capture->first),
                                         std::move(outcome->capture->second));
      }
      QDB_TRY(sync_after_commit(*outcome));
    }
  }
  if (!c_->unit_open_ && !c_->replaying_) {
    reclaim_deleted_ids();
    checkpoints().flush_after_commit(false);
  }
  return {};
}

void StreamSeam::set_tx_metadata(std::optional<std::string> user, std::optional<Value> metadata) {
  // Only the change stream's records carry them. They stay for every later
  // commit until the next call: one statement may commit many units (CALL
  // ... IN TRANSACTIONS), and its caller sets them once before it.
  if (!c_->change_feed_) return;
  c_->commit_user_ = std::move(user);
  c_->commit_metadata_ = std::move(metadata);
}

}  // namespace qdb
