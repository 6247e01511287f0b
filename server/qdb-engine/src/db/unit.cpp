// Units of work: beginning, recording, persisting, committing and rolling
// back, and the storage-failure guard in front of them.
#include <map>
#include <tuple>

#include "db/database.h"
#include "paged/paged_graph.h"
#include "table/table_value.h"

namespace qdb {
namespace {

// (owner kind, key, id) of a property write.
using PropIdentity = std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>;

std::optional<PropIdentity> prop_identity(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return PropIdentity{0, s->key.value, s->node.value};
  if (const auto* s = std::get_if<Mutation::RemoveNodeProp>(&m.op)) {
    return PropIdentity{0, s->key.value, s->node.value};
  }
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return PropIdentity{1, s->key.value, s->rel.value};
  if (const auto* s = std::get_if<Mutation::RemoveRelProp>(&m.op)) return PropIdentity{1, s->key.value, s->rel.value};
  return std::nullopt;
}

// The property's state a write leaves: its value, or none for a removal.
std::optional<Value> written_state(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return s->value;
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return s->value;
  return std::nullopt;
}

bool is_table_summary(const Value& v) {
  if (!v.is(Value::Kind::Map)) return false;
  const Value* t = v.as_map().find("$qdbType");
  return t != nullptr && t->is(Value::Kind::String) && t->as_string() == "table";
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
  nodes_to_check_.clear();
  return r;
}

Result<CommitOutcome> Database::persist_commit() {
  if (pending_.empty()) return CommitOutcome{};
  std::vector<Mutation> net;
  if (options_.engine == StorageEngine::Hybrid) {
    // The hybrid store staged every write of the unit and expects each
    // staged property to be installed from the frame: nothing is elided.
    net = pending_;
  } else {
    // The unit's net effect: the last write of each property, none of an
    // element deleted later in the unit, none that left the value as it was.
    std::map<PropIdentity, std::optional<Value>> before;
    for (std::size_t i = unit_mark_.undo_len; i < undo_log_.size(); ++i) {
      const auto* inv = std::get_if<UndoEntry::Inverse>(&undo_log_[i].v);
      if (inv == nullptr) continue;
      if (const auto id = prop_identity(inv->mutation)) before.try_emplace(*id, written_state(inv->mutation));
    }
    std::set<std::pair<std::uint8_t, std::uint64_t>> deleted;
    for (RelId r : deleted_rels_) deleted.insert({1, r.value});
    std::set<PropIdentity> seen;
    std::vector<bool> keep(pending_.size(), true);
    for (std::size_t i = pending_.size(); i-- > 0;) {
      const Mutation& m = pending_[i];
      if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
        deleted.insert({0, d->node.value});
      } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
        deleted.insert({1, d->rel.value});
      } else if (const auto id = prop_identity(m)) {
        if (deleted.contains({std::get<0>(*id), std::get<2>(*id)}) || !seen.insert(*id).second) keep[i] = false;
      }
    }
    net.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!keep[i]) continue;
      if (const auto id = prop_identity(pending_[i])) {
        const auto b = before.find(*id);
        if (b != before.end() && b->second == written_state(pending_[i])) continue;
      }
      net.push_back(pending_[i]);
    }
  }
  CommitOutcome out;
  if (on_commit_capture && !net.empty()) {
    // The before parts come from the undo entries: the old values are gone
    // from the stores by now.
    CommitCapture cap;
    std::set<PropIdentity> noted;
    for (std::size_t i = unit_mark_.undo_len; i < undo_log_.size(); ++i) {
      const UndoEntry& e = undo_log_[i];
      if (const auto* inv = std::get_if<UndoEntry::Inverse>(&e.v)) {
        const auto id = prop_identity(inv->mutation);
        if (!id || !noted.insert(*id).second) continue;
        cap.before_values.push_back(
            {std::get<0>(*id), PropKeyId(std::get<1>(*id)), std::get<2>(*id), written_state(inv->mutation)});
      } else if (const auto* nd = std::get_if<UndoEntry::NodeDeleted>(&e.v)) {
        for (const DeletedRelEntry& r : nd->rels) {
          cap.deleted_rel_rows.push_back({r.rel, r.start, r.end, r.type, {}});
          for (const PropertyEntry& p : r.properties) cap.deleted_rel_rows.back().props.emplace_back(p.key, p.value);
        }
        cap.deleted_node_rows.push_back({nd->labels, nd->node, {}});
        for (const PropertyEntry& p : nd->properties) cap.deleted_node_rows.back().props.emplace_back(p.key, p.value);
      } else if (const auto* rd = std::get_if<UndoEntry::RelDeleted>(&e.v)) {
        cap.deleted_rel_rows.push_back({rd->rel.rel, rd->rel.start, rd->rel.end, rd->rel.type, {}});
        for (const PropertyEntry& p : rd->rel.properties) cap.deleted_rel_rows.back().props.emplace_back(p.key, p.value);
      }
    }
    capture_changes(net, cap);
    out.capture.emplace(std::move(net), std::move(cap));
  }
  if (commit_log_ != nullptr) {
    const std::vector<MutationLoc> locs = QDB_TRY(commit_log_->append(net));
    if (!net.empty()) {
      out.appended = true;
      out.lsn = commit_log_->next_lsn() - 1;
    }
    if (options_.engine == StorageEngine::Hybrid) QDB_TRY(property_store_->install_commit(net, locs));
  }
  pending_.clear();
  return out;
}

Result<> Database::sync_after_commit(const CommitOutcome& outcome) {
  if (commit_log_ == nullptr || !outcome.appended) return {};
  if (commit_log_->durability() != Durability::Group) return {};
  if (defer_group_sync) {
    durability_barrier = std::max(durability_barrier.value_or(0), outcome.lsn);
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
  auto persisted = persist_commit();
  if (!persisted) {
    (void)rollback_unit();
    if (commit_log_ != nullptr) mark_storage_failed();
    return Unexpected(persisted.error());
  }
  const CommitOutcome outcome = std::move(*persisted);
  ++committed_version_;
  {
    std::lock_guard lock(pending_view_mu_);
    pending_view_cache_ = PendingViewCache{};
  }
  if (read_after_durable && outcome.appended && commit_log_ != nullptr &&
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
  if (snapshot_max_bytes) {
    while (versions_.bytes() > *snapshot_max_bytes && snapshots_.release_stale()) {
      horizon = reader_horizon();
      prune_versions(horizon);
    }
  }
  reclaim_deleted_ids();
  undo_log_.clear();
  nodes_to_check_.clear();
  unit_open_ = false;
  unit_has_view_ = false;
  if (on_commit_capture && outcome.capture) on_commit_capture(outcome.capture->first, outcome.capture->second);
  QDB_TRY(sync_after_commit(outcome));
  QDB_TRY(flush_paged_if_due());
  return {};
}

Result<> Database::apply_autocommit_mutation(Mutation m) {
  if (paged_ != nullptr) {
    if (auto e = paged_->take_scan_error()) {
      mark_storage_failed();
      return Unexpected(std::move(*e));
    }
  }
  if (storage_failed()) return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  if (commit_log_ != nullptr && commit_log_->watermark()->sync_error()) {
    return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  }
  if (read_only_replica) {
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
