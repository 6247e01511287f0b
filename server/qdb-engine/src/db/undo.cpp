// Rolling back to a mark, and the catalog of named graph projections, whose
// changes an open unit undoes with the rest.
#include <algorithm>

#include "db/database.h"
#include "db/fresh_writes.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {

// Brings a deleted relationship back under its old id, so that undo entries still waiting further
// down the log can go on naming it. The relationship is created before its properties because each
// SetRelProp refers to it by that id.
Result<> Database::restore_deleted_rel(const DeletedRelEntry& entry) {
  QDB_TRY(apply_mutation(Mutation(Mutation::CreateRel{entry.rel, entry.type, entry.start, entry.end})));
  for (const PropertyEntry& p : entry.properties) {
    QDB_TRY(apply_mutation(Mutation(Mutation::SetRelProp{entry.rel, p.key, p.value})));
  }
  return {};
}

// Undoes what was recorded after the mark and leaves earlier work of the same unit in place. With
// undo_len 3 and five entries in the log, the fifth is undone first, then the fourth, and the loop
// stops at three.
Result<> Database::rollback_to_mark(const UndoMark& mark) {
  // The inverses below read the graph; a failure to make what an applier
  // held has dropped its entries already.
  (void)fresh_writes().finish_fresh_rels();
  ++c_->unit_epoch_;
  if (c_->pending_.size() > mark.pending_len) c_->pending_.erase(c_->pending_.begin() + static_cast<std::ptrdiff_t>(mark.pending_len), c_->pending_.end());
  const bool was_replaying = c_->replaying_;
  // While this is set, set_graph_projection records no undo entry. Otherwise restoring a
  // projection would push a new entry for the one just popped, and the loop would never get down
  // to the mark.
  c_->replaying_ = true;
  std::optional<EngineError> error;
  while (c_->undo_log_.size() > mark.undo_len) {
    UndoEntry e = std::move(c_->undo_log_.back());
    c_->undo_log_.pop_back();
    // After one failure the rest is dropped: undoing on top of a state that
    // is already wrong could only spread the damage.
    if (error) continue;
    Result<> r = std::visit(
        [&](auto& x) -> Result<> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, UndoEntry::NodeDeletionCount>) {
            // A previous count of zero means the node had no entry, so the entry is removed rather
            // than stored as zero.
            if (x.previous == 0) {
              c_->node_deletions_.erase(x.node);
            } else {
              c_->node_deletions_[x.node] = x.previous;
            }
            return {};
          } else if constexpr (std::is_same_v<T, UndoEntry::ProjectionChanged>) {
            set_graph_projection(x.name, std::move(x.previous));
            return {};
          } else if constexpr (std::is_same_v<T, UndoEntry::Inverse>) {
            QDB_TRY(apply_mutation(x.mutation));
            return {};
          } else if constexpr (std::is_same_v<T, UndoEntry::NodeDeleted>) {
            // The node comes first and its relationships last, since CreateRel names the node as
            // one of its ends.
            QDB_TRY(apply_mutation(Mutation(Mutation::CreateNode{x.node})));
            for (LabelId l : x.labels) QDB_TRY(apply_mutation(Mutation(Mutation::AddLabel{x.node, l})));
            for (const PropertyEntry& p : x.properties) {
              QDB_TRY(apply_mutation(Mutation(Mutation::SetNodeProp{x.node, p.key, p.value})));
            }
            for (const DeletedRelEntry& r : x.rels) QDB_TRY(restore_deleted_rel(r));
            return {};
          } else if constexpr (std::is_same_v<T, UndoEntry::RelDeleted>) {
            return restore_deleted_rel(x.rel);
          } else if constexpr (std::is_same_v<T, UndoEntry::TableRowsReplaced>) {
            Result<> put = {};
            x.rows.each([&](std::string_view pk, std::string_view row) {
              // The callback returns nothing to stop the walk with, so after the first failure it
              // skips the remaining rows and that error is the one kept.
              if (!put) return;
              auto r = apply_mutation(Mutation(Mutation::PutRow{x.table, ByteString(pk.begin(), pk.end()),
                                                                ByteString(row.begin(), row.end())}));
              if (!r) put = Unexpected(std::move(r.error()));
            });
            return put;
          } else {
            // A new kind of undo entry fails to compile here until it gets a branch of its own.
            static_assert(std::is_same_v<T, UndoEntry::TableChange>);
            c_->tables_.clear_drop_mark(x.table);
            return {};
          }
        },
        e.v);
    if (!r) error = std::move(r.error());
  }
  c_->replaying_ = was_replaying;
  // The definitions are cut only after the loop, because an inverse may still name a label, type,
  // key or schema first defined after the mark.
  c_->tables_.truncate_schema_defs(mark.table_schemas);
  c_->labels_.truncate(mark.labels);
  c_->rel_types_.truncate(mark.rel_types);
  c_->prop_keys_.truncate(mark.prop_keys);
  if (c_->paged_ != nullptr) {
    const std::pair<TokenKind, std::uint64_t> cuts[] = {
        {TokenKind::Label, mark.labels}, {TokenKind::RelType, mark.rel_types}, {TokenKind::PropKey, mark.prop_keys}};
    for (const auto& [kind, count] : cuts) {
      // The paged graph keeps its own token lists, which are cut to the same counts. A failure on
      // one kind does not keep the others from being cut, and an earlier error is not overwritten.
      if (c_->paged_->dictionary().tokens(kind).size() <= count) continue;
      if (auto r = c_->paged_->dictionary().truncate(kind, count); !r && !error) error = std::move(r.error());
    }
  }
  // The size checks matter: resize on a list already shorter than the mark would grow it with
  // default entries.
  if (c_->deleted_nodes_.size() > mark.deleted_nodes) c_->deleted_nodes_.resize(mark.deleted_nodes);
  if (c_->deleted_rels_.size() > mark.deleted_rels) c_->deleted_rels_.resize(mark.deleted_rels);
  if (c_->purges_at_commit_.size() > mark.purges_at_commit) c_->purges_at_commit_.resize(mark.purges_at_commit);
  // Staged properties are rolled back only when every step before succeeded.
  if (!error) {
    if (auto r = c_->property_store_->rollback_staged(c_->log_reader_.get()); !r) error = std::move(r.error());
  }
  // The state may be only partly undone here, so with a commit log the guard is marked failed as
  // well as the first error being returned.
  if (error) {
    if (c_->commit_log_ != nullptr) guard_.mark_failed();
    return Unexpected(std::move(*error));
  }
  return {};
}

// A null graph removes the name. The old graph is handed out of the callback, so if this was its
// last reference it is destroyed after `with` has returned.
void Database::set_graph_projection(const std::string& name, std::shared_ptr<const ProjectedGraph> graph) {
  std::shared_ptr<const ProjectedGraph> previous = c_->graph_projections_.with([&](GraphProjections& catalog) {
    std::shared_ptr<const ProjectedGraph> was;
    if (graph) {
      was = std::exchange(catalog[name], std::move(graph));
    } else if (auto it = catalog.find(name); it != catalog.end()) {
      was = std::move(it->second);
      catalog.erase(it);
    }
    return was;
  });
  // A name set for the first time records a null previous graph, and undoing that entry calls this
  // method with null, which erases the name again.
  if (c_->unit_open_ && !c_->replaying_) push_undo({UndoEntry::ProjectionChanged{name, std::move(previous)}});
}

// Returns a copy of the catalog that later changes don't alter; the graphs themselves are shared,
// not copied.
GraphProjections Database::graph_projections() const {
  return c_->graph_projections_.with([](const GraphProjections& catalog) { return catalog; });
}

}  // namespace qdb
