// FreshWrites' side of the thread that makes a batch's new relationships
// beside the writer: making and attaching it, waiting for what it holds,
// and leaving it a committed batch's last relationships.
#include "db/checkpoint.h"
#include "db/contents.h"
#include "db/database.h"
#include "db/fresh_rel_applier.h"
#include "db/fresh_writes.h"
#include "paged/paged_graph.h"

namespace qdb {

FreshWrites::FreshWrites(Database& db) : db_(db), c_(db.c_) {}
FreshWrites Database::fresh_writes() { return FreshWrites(*this); }

std::uint64_t FreshWrites::commits_beside_applier() const { return db_.commits_beside_applier_; }

bool FreshWrites::commit_beside_applier() {
  // A statement holds the database across its batches, and nothing from one
  // batch's commit to the next batch's first write reads the graph but what
  // is checked here: the matching workers read only the keyed index. The
  // flush check reads the pending changes, so it waits for a commit where
  // it is due (flush_check_can_wait). A failure met after the frame is in
  // the log stops the storage (finish_fresh_rels): the reopen replays it.
  FreshRelApplier* applier = c_->fresh_rel_applier_;
  if (!db_.in_batch_unit_ || applier == nullptr || applier->idle() || !c_->unit_writes_fresh_) return false;
  if (c_->commit_log_ == nullptr || c_->paged_ == nullptr || c_->change_feed_ || db_.on_commit_capture) return false;
  // Versions kept for readers, and deleted ids reclaimed, read the graph.
  if (c_->snapshots_.oldest_version() || !c_->recent_commits_.empty() || !c_->versions_.empty()) return false;
  if (db_.settings_.read_after_durable && c_->commit_log_->durability() == Durability::Group) return false;
  if (!c_->deleted_nodes_.empty() || !c_->deleted_rels_.empty() || !c_->tables_.dropped().empty()) return false;
  if (!c_->nodes_to_check_.empty() &&
      (!c_->constraints_.existence().empty() || !c_->constraints_.node_key().empty())) {
    return false;
  }
  const FreshRelApplier::Measured measured = applier->measured();
  if (!db_.checkpoints().flush_check_can_wait(measured.pending_bytes, measured.unmade)) return false;
  if (!applier->hand_over_committed()) return false;
  ++db_.commits_beside_applier_;
  return true;
}

std::unique_ptr<FreshRelApplier> FreshWrites::make_fresh_rel_applier() {
  PagedGraph* paged = c_->paged_;
  if (paged == nullptr) return nullptr;
  return std::make_unique<FreshRelApplier>(
      [paged](const FreshRelApplier::Rel& r, std::span<const std::pair<std::uint32_t, Value>> properties) {
        // The applier asks for each relationship's ends a few creations ahead.
        return paged->create_rel_with_properties(r.id, r.type, r.start, r.end, properties, true);
      },
      fresh_rel_prefetch(*paged), [paged] { return paged->delta_bytes(); });
}

void FreshWrites::attach_fresh_rel_applier(FreshRelApplier* applier) { c_->fresh_rel_applier_ = applier; }

Result<> FreshWrites::finish_fresh_rels() {
  FreshRelApplier* applier = c_->fresh_rel_applier_;
  if (applier == nullptr || applier->idle()) return {};
  std::optional<FreshRelApplier::Failure> failure = applier->finish();
  if (!failure) return {};
  // A committed unit's frame is in the log without its relationships in the
  // graph: only a reopen, replaying it, makes them.
  if (failure->committed) db_.guard_.mark_failed();
  // What was recorded from the failed relationship on was never made: its
  // inverses must not run at the roll-back, nor its mutations reach the log.
  auto& undo = c_->undo_log_;
  undo.erase(undo.begin() + static_cast<std::ptrdiff_t>(std::min(failure->marks.undo, undo.size())), undo.end());
  auto& pending = c_->pending_;
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(std::min(failure->marks.pending, pending.size())),
                pending.end());
  db_.note_write_failure(failure->error);
  return Unexpected(std::move(failure->error));
}

}  // namespace qdb
