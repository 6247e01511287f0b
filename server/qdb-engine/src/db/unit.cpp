// Units of work: beginning, recording, persisting, committing and rolling
// back, and the storage-failure guard in front of them.
#include "db/database.h"
#include "paged/paged_graph.h"
#include "table/table_value.h"

namespace qdb {
namespace {

bool is_table_summary(const Value& v) {
  if (!v.is(Value::Kind::Map)) return false;
  const Value* t = v.as_map().find("$qdbType");
  return t != nullptr && t->is(Value::Kind::String) && t->as_string() == "table";
}

// Empties a set that one large unit may have grown: clear() walks every
// bucket, which would then cost every later small commit.
void empty_out(std::unordered_set<NodeId>& set) {
  if (set.bucket_count() > 1024) {
    std::unordered_set<NodeId>().swap(set);
  } else {
    set.clear();
  }
}

}  // namespace

Result<> Database::check_storage_healthy() {
  if (paged_ != nullptr) {
    if (auto e = paged_->take_scan_error()) {
      storage_failed_.store(true, std::memory_order_release);
      return Unexpected(std::move(*e));
    }
  }
  if (storage_failed()) return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  if (commit_log_ != nullptr && commit_log_->watermark()->sync_error()) {
    return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  }
  return {};
}

UndoMark Database::take_mark() const {
  return UndoMark{undo_log_.size(),    pending_.size(),      labels_.size(),       rel_types_.size(),
                  prop_keys_.size(),   deleted_nodes_.size(), deleted_rels_.size(), 0};
}

void Database::open_implicit_unit() {
  ++unit_epoch_;
  unit_open_ = true;
  unit_has_view_ = false;
  unit_mark_ = take_mark();
}

Result<> Database::begin_unit() {
  QDB_TRY(check_storage_healthy());
  if (unit_open_) return Unexpected(EngineError::query("a transaction is already open on this database"));
  open_implicit_unit();
  unit_has_view_ = true;
  return {};
}

Result<> Database::rollback_unit() {
  if (!unit_open_) return {};
  const UndoMark mark = unit_mark_;
  {
    std::lock_guard lock(pending_view_mu_);
    pending_view_cache_ = PendingViewCache{};
  }
  auto r = rollback_to_mark(mark);
  unit_open_ = false;
  unit_has_view_ = false;
  pending_.clear();
  undo_log_.clear();
  empty_out(nodes_to_check_);
  return r;
}

Result<> Database::sync_after_commit(const CommitOutcome& outcome) {
  if (commit_log_ == nullptr || !outcome.appended) return {};
  if (commit_log_->durability() != Durability::Group) return {};
  if (settings_.defer_group_sync) {
    durability_barrier_ = std::max(durability_barrier_.value_or(0), outcome.lsn);
    return {};
  }
  return commit_log_->watermark()->make_durable(outcome.lsn);
}

void Database::reclaim_deleted_ids() {
  for (NodeId n : deleted_nodes_) graph_.reclaim_node(n);
  for (RelId r : deleted_rels_) graph_.reclaim_rel(r);
  deleted_nodes_.clear();
  deleted_rels_.clear();
}

std::optional<std::uint64_t> Database::reader_horizon() {
  std::optional<std::uint64_t> horizon = snapshots_.oldest_version();
  if (!recent_commits_.empty()) {
    const std::uint64_t durable = durable_read_version();
    std::erase_if(recent_commits_, [&](const auto& p) { return p.second <= durable; });
    horizon = horizon ? std::min(*horizon, durable) : durable;
  }
  return horizon;
}

void Database::prune_versions(std::optional<std::uint64_t> horizon) {
  const Versions::Released released = versions_.prune(horizon.has_value(), horizon.value_or(0));
  for (NodeId n : released.nodes) graph_.reclaim_node(n);
  for (RelId r : released.rels) graph_.reclaim_rel(r);
}

Result<> Database::commit_unit() {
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
  auto persisted = persist_commit();
  if (!persisted) {
    (void)rollback_unit();
    if (commit_log_ != nullptr) mark_storage_failed();
    return Unexpected(persisted.error());
  }
  CommitOutcome outcome = std::move(*persisted);
  ++committed_version_;
  {
    std::lock_guard lock(pending_view_mu_);
    pending_view_cache_ = PendingViewCache{};
  }
  if (settings_.read_after_durable && outcome.appended && commit_log_ != nullptr &&
      commit_log_->durability() == Durability::Group) {
    recent_commits_.emplace_back(outcome.lsn, committed_version_);
  }
  std::optional<std::uint64_t> horizon = reader_horizon();
  if (horizon && *horizon < committed_version_) {
    record_versions_at_commit(committed_version_, unit_mark_.undo_len);
    for (NodeId n : deleted_nodes_) versions_.record_deleted_node(committed_version_, n);
    for (RelId r : deleted_rels_) versions_.record_deleted_rel(committed_version_, r);
    deleted_nodes_.clear();
    deleted_rels_.clear();
  }
  prune_versions(horizon);
  if (settings_.snapshot_max_bytes) {
    while (versions_.bytes() > *settings_.snapshot_max_bytes && snapshots_.release_stale()) {
      horizon = reader_horizon();
      prune_versions(horizon);
    }
  }
  reclaim_deleted_ids();
  release_unit_values(std::exchange(undo_log_, {}));
  empty_out(nodes_to_check_);
  unit_open_ = false;
  unit_has_view_ = false;
  if (on_commit_capture && outcome.capture) on_commit_capture(outcome.capture->first, outcome.capture->second);
  if (change_stream_ && outcome.capture && outcome.appended) {
    feed_change_stream(outcome.lsn, std::move(outcome.capture->first), std::move(outcome.capture->second));
  }
  QDB_TRY(sync_after_commit(outcome));
  QDB_TRY(flush_paged_if_due());
  return {};
}

Result<> Database::apply_autocommit_mutation(Mutation m) {
  QDB_TRY(check_storage_healthy());
  if (settings_.read_only_replica) {
    return Unexpected(
        EngineError::read_only(fmt::format("database '{}' is a read-only replica; write to its source, or PROMOTE it",
                                           name_)));
  }
  const bool changed = QDB_TRY(apply_mutation(m));
  if (!changed) return {};
  if (commit_log_ != nullptr && !replaying_) {
    pending_.push_back(std::move(m));
    if (!unit_open_) {
      auto outcome = persist_commit();
      if (!outcome) {
        mark_storage_failed();
        return Unexpected(outcome.error());
      }
      if (change_stream_ && outcome->capture && outcome->appended) {
        feed_change_stream(outcome->lsn, std::move(outcome->capture->first), std::move(outcome->capture->second));
      }
      QDB_TRY(sync_after_commit(*outcome));
    }
  }
  if (!unit_open_ && !replaying_) {
    reclaim_deleted_ids();
    QDB_TRY(flush_paged_if_due());
  }
  return {};
}

Result<> Database::record_mutation(Mutation m) {
  released_tables_.clear();
  if (replaying_) return apply_autocommit_mutation(std::move(m));
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    if (s->value.is(Value::Kind::Table)) {
      return Unexpected(EngineError::query("a TABLE property needs the table store, which this database does not have"));
    }
    if (is_table_summary(s->value)) {
      const std::optional<Value> current = QDB_TRY(node_property(s->node, s->key));
      if (current && current->is(Value::Kind::Table)) return {};
      return Unexpected(
          EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
    }
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    if (is_table_summary(s->value)) {
      return Unexpected(
          EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
    }
    if (s->value.is(Value::Kind::Table)) {
      return Unexpected(EngineError::query("a TABLE property belongs on a node, not a relationship"));
    }
  }
  return apply_autocommit_mutation(std::move(m));
}

void Database::set_tx_metadata(std::optional<std::string> user, std::optional<Value> metadata) {
  // Only a database with a change stream records them; this one has none yet.
  (void)user;
  (void)metadata;
}

}  // namespace qdb
