// Units of work: beginning, recording, persisting, committing and rolling
// back, and the storage-failure guard in front of them.
#include "db/apply.h"
#include "db/change_feed.h"
#include "db/commit.h"
#include "db/database.h"
#include "db/contents.h"
#include "db/fresh_rel_applier.h"
#include "db/fresh_writes.h"
#include "db/read_versions.h"
#include "db/index_readers.h"
#include "paged/paged_graph.h"
#include "table/table_value.h"
#include "db/checkpoint.h"
#include "db/tables.h"
#include "db/unit_frame.h"

namespace qdb {
namespace {

bool is_table_summary(const Value& v) {
  if (!v.is(Value::Kind::Map)) return false;
  const Value* t = v.as_map().find("$qdbType");
  return t != nullptr && t->is(Value::Kind::String) && t->as_string() == "table";
}

bool is_table_mutation(const Mutation& m) {
  return m.index() >= Mutation::variant_of<Mutation::DefineTableSchema>() &&
         m.index() <= Mutation::variant_of<Mutation::DropTableType>();
}

// A relationship's property holds no table.
Result<> refuse_table_on_rel(const Value& v) {
  if (is_table_summary(v)) {
    return Unexpected(
        EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
  }
  if (v.is(Value::Kind::Table)) {
    return Unexpected(EngineError::query("a TABLE property belongs on a node, not a relationship"));
  }
  return {};
}

// The inverse of a one-step create's write, made in the undo log's own slot
// rather than built and moved in: the entry is the conversion's result.
template <class Op>
struct InverseOf {
  Op op;
  operator UndoEntry() && {
    return UndoEntry{UndoEntry::Variant(std::in_place_type<UndoEntry::Inverse>, std::move(op))};
  }
};

template <class Op>
void push_inverse(std::vector<UndoEntry>& log, Op op) {
  log.emplace_back(InverseOf<Op>{std::move(op)});
}

}  // namespace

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
  tables().apply_committed_purges();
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
  if (auto purged = tables().purge_dropped_tables(); !purged) {
    fmt::print(stderr, "dropped tables not purged in database '{}': {}\n", name_, purged.error().to_string());
  }
  return {};
}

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

Result<> Database::record_mutation(Mutation m) {
  c_->released_tables_.clear();
  if (c_->replaying_) return apply_autocommit_mutation(std::move(m));
  // A table change outside a unit commits in a unit of its own: its undo
  // entry is what keeps the row's earlier state for readers pinned before it.
  if (!c_->unit_open_ && is_table_mutation(m)) {
    return in_unit<void>([&]() -> Result<> { return apply_autocommit_mutation(std::move(m)); });
  }
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    if (s->value.is(Value::Kind::Table)) return tables().set_table_property(s->node, s->key, s->value.as_table());
    if (is_table_summary(s->value)) {
      const std::optional<Value> current = QDB_TRY(node_property(s->node, s->key));
      if (current && current->is(Value::Kind::Table)) return {};
      return Unexpected(
          EngineError::query("a table summary cannot be stored as a property; define a table with TABLE (...)"));
    }
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    QDB_TRY(refuse_table_on_rel(s->value));
  }
  // A write that replaces, removes or deletes a table's property drops the
  // table in the same unit.
  const bool may_release = !c_->tables_.is_empty() && (m.is<Mutation::SetNodeProp>() ||
                                                       m.is<Mutation::RemoveNodeProp>() || m.is<Mutation::DeleteNode>());
  if (!may_release) return apply_autocommit_mutation(std::move(m));
  return in_unit<void>([&]() -> Result<> {
    QDB_TRY(apply_autocommit_mutation(std::move(m)));
    return tables().drop_replaced_tables();
  });
}

FreshWrites::FreshWrites(Database& db) : db_(db), c_(db.c_) {}
FreshWrites Database::fresh_writes() { return FreshWrites(*this); }

Result<> FreshWrites::record_fresh_write(Mutation m, RelTypeId type) {
  using Kind = DatabaseContents::FreshWrite::Kind;
  DatabaseContents::FreshWrite fresh;
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    fresh = {Kind::NodeProp, s->node.value, s->key.value, {}};
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    fresh = {Kind::RelProp, s->rel.value, s->key.value, type};
  } else if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
    fresh = {Kind::Label, a->node.value, a->label.value, {}};
  } else {
    return db_.record_mutation(std::move(m));
  }
  // Only this write's own apply step may take it (apply.cpp); whatever
  // record_mutation applies on the way, or after a failure, reads as usual.
  c_->fresh_write_ = fresh;
  auto recorded = db_.record_mutation(std::move(m));
  c_->fresh_write_.reset();
  return recorded;
}

bool FreshWrites::takes_fresh_rels() const { return c_->unit_open_ && !c_->replaying_ && c_->paged_ != nullptr; }

void FreshWrites::store_properties(std::span<const std::pair<PropKeyId, Value>> properties, StoredProperties& out) {
  Applier stores(db_);
  for (const auto& [key, value] : properties) out.emplace_back(key.value, stores.stored_value(value));
}

Result<RelId> FreshWrites::record_fresh_rel(RelTypeId type, NodeId source, NodeId target,
                                            std::span<std::pair<PropKeyId, Value>> properties) {
  if (!takes_fresh_rels() || properties.size() > kFreshRelKeys) {
    return Unexpected(corrupt("a relationship made in one step needs an open unit over a paged graph"));
  }
  c_->released_tables_.clear();
  for (const auto& [key, value] : properties) QDB_TRY(refuse_table_on_rel(value));
  QDB_TRY(db_.check_writable());
  Applier stores(db_);
  for (const auto& [key, value] : properties) QDB_TRY(stores.check_rel_property_type(type, key, value));
  const bool indexed = std::ranges::any_of(
      properties, [&](const auto& p) { return c_->index_kinds_.indexes_rel_property(type, p.first); });
  // An index reads the graph as it takes a value: made here, after what the
  // applier holds.
  if (indexed) QDB_TRY(finish_fresh_rels());
  StoredProperties stored;
  store_properties(properties, stored);
  const std::span<std::pair<std::uint32_t, Value>> stored_span = stored.span();
  const auto failed = [&](EngineError e) {
    db_.note_write_failure(e);
    return Unexpected(std::move(e));
  };
  FreshRelApplier* applier = indexed ? nullptr : c_->fresh_rel_applier_;
  const FreshRelApplier::Marks marks{c_->undo_log_.size(), c_->pending_.size()};
  RelId id;
  if (applier != nullptr) {
    id = c_->graph_.take_attached_rel_id();
  } else {
    auto made = c_->graph_.create_attached_rel(RelRecord{source, target, type}, stored_span);
    if (!made) return failed(std::move(made.error()));
    id = *made;
  }
  // As the mutations one by one push them: the creation's inverse first.
  push_inverse(c_->undo_log_, Mutation::DeleteRel{id});
  for (const auto& [key, value] : properties) push_inverse(c_->undo_log_, Mutation::RemoveRelProp{id, key});
  ++c_->stats_.relationships_created;
  c_->stats_.properties_set += properties.size();
  for (const auto& [key, value] : properties) {
    if (!indexed || !c_->index_kinds_.indexes_rel_property(type, key)) continue;
    if (auto taken = c_->index_kinds_.rel_property_changed(id, type, key, std::nullopt, std::optional<Value>(value));
        !taken) {
      return failed(std::move(taken.error()));
    }
  }
  if (c_->commit_log_ != nullptr) {
    c_->pending_.emplace_back(Mutation::CreateRel{id, type, source, target});
    for (auto& [key, value] : properties) c_->pending_.emplace_back(Mutation::SetRelProp{id, key, std::move(value)});
  }
  if (applier != nullptr) applier->add({id.value, type.value, source.value, target.value}, stored_span, marks);
  return id;
}

bool FreshWrites::takes_fresh_nodes() const { return takes_fresh_rels() && !db_.has_label_constraints(); }

bool FreshWrites::takes_fresh_node_value(const Value& v) { return !v.is(Value::Kind::Table) && !is_table_summary(v); }

Result<NodeId> FreshWrites::record_fresh_node(std::span<const LabelId> labels,
                                              std::span<std::pair<PropKeyId, Value>> properties) {
  if (!takes_fresh_nodes() || labels.size() > kFreshNodeLabels || properties.size() > kFreshRelKeys) {
    return Unexpected(corrupt("a node made in one step needs an open unit over a paged graph"));
  }
  QDB_TRY(finish_fresh_rels());  // the ids and the dictionary are the graph's
  c_->released_tables_.clear();
  QDB_TRY(db_.check_writable());
  StoredProperties stored;
  store_properties(properties, stored);
  auto made = c_->graph_.create_attached_node(labels, stored.span());
  if (!made) {
    db_.note_write_failure(made.error());
    return Unexpected(std::move(made.error()));
  }
  const NodeId id = *made;
  // As the mutations one by one push them: the creation's inverse first.
  push_inverse(c_->undo_log_, Mutation::DeleteNode{id});
  for (LabelId label : labels) push_inverse(c_->undo_log_, Mutation::RemoveLabel{id, label});
  for (const auto& [key, value] : properties) {
    push_inverse(c_->undo_log_, Mutation::RemoveNodeProp{id, key});
  }
  c_->nodes_to_check_.add(id);
  ++c_->stats_.nodes_created;
  c_->stats_.labels_added += labels.size();
  c_->stats_.properties_set += properties.size();
  // Key by key, as the writes one by one reach the indexes: each sees the
  // properties written before it (a composite index the tuple so far), and
  // the first refusal is the one those writes meet.
  if (std::ranges::any_of(properties, [&](const auto& p) { return c_->indexed_prop_keys_.contains(p.first); })) {
    std::array<LabelId, kFreshNodeLabels> sorted;
    std::ranges::copy(labels, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(labels.size()));
    const std::span<const LabelId> held_labels(sorted.data(), labels.size());
    InlineVec<PropertyEntry, kFreshRelKeys> entries;
    const std::optional<Value> none;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      entries.emplace_back(properties[i].first, properties[i].second);
      if (!c_->indexed_prop_keys_.contains(properties[i].first)) continue;
      NodeProperties so_far(entries.span());
      const std::optional<Value> now(properties[i].second);
      if (auto taken = c_->index_kinds_.node_property_changed(
              NodePropertyChange{id, held_labels, properties[i].first, none, now, so_far});
          !taken) {
        db_.note_write_failure(taken.error());
        return Unexpected(std::move(taken.error()));
      }
    }
  }
  if (c_->commit_log_ != nullptr) {
    c_->pending_.emplace_back(Mutation::CreateNode{id});
    for (LabelId label : labels) c_->pending_.emplace_back(Mutation::AddLabel{id, label});
    for (auto& [key, value] : properties) c_->pending_.emplace_back(Mutation::SetNodeProp{id, key, std::move(value)});
  }
  return id;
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

void StreamSeam::set_tx_metadata(std::optional<std::string> user, std::optional<Value> metadata) {
  // Only the change stream's records carry them. They stay for every later
  // commit until the next call: one statement may commit many units (CALL
  // ... IN TRANSACTIONS), and its caller sets them once before it.
  if (!c_->change_feed_) return;
  c_->commit_user_ = std::move(user);
  c_->commit_metadata_ = std::move(metadata);
}

}  // namespace qdb
