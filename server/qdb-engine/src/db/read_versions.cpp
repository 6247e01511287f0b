// The versions readers outside a unit see: the before-states a commit keeps
// for older readers, the pending view of an open explicit unit, and the read
// versions and contexts readers take.
#include <algorithm>

#include "db/contents.h"
#include "db/database.h"
#include "db/read_versions.h"

namespace qdb {
namespace {

// An inverse carries the value to put back, which is exactly what an older reader should see.
// Changing 30 to 31 leaves a set of 30, recorded as 30; a first write leaves a removal, recorded
// as no value. Other mutations record nothing.
void record_property(Versions& v, std::uint64_t version, const Mutation& inverse) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&inverse.op)) {
    v.record(version, VersionKey::node_property(s->node, s->key), VersionState::property(s->value));
  } else if (const auto* s = std::get_if<Mutation::RemoveNodeProp>(&inverse.op)) {
    v.record(version, VersionKey::node_property(s->node, s->key), VersionState::property(std::nullopt));
  } else if (const auto* s = std::get_if<Mutation::SetRelProp>(&inverse.op)) {
    v.record(version, VersionKey::rel_property(s->rel, s->key), VersionState::property(s->value));
  } else if (const auto* s = std::get_if<Mutation::RemoveRelProp>(&inverse.op)) {
    v.record(version, VersionKey::rel_property(s->rel, s->key), VersionState::property(std::nullopt));
  }
}

// A view of the same bytes, not a copy, so it must not outlive the ByteString.
std::string_view text_of(const ByteString& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A table row's inverse names the row before the change: the old row to put
// back, or a deletion where the key had none.
bool record_table_row(Versions& v, std::uint64_t version, const Mutation& inverse) {
  // The result tells record_changes whether the mutation was a row change; only on false does it
  // try the property kinds.
  if (const auto* p = std::get_if<Mutation::PutRow>(&inverse.op)) {
    v.record_table_row(version, p->table, text_of(p->pk), std::make_shared<const std::vector<std::uint8_t>>(p->row));
    return true;
  }
  if (const auto* d = std::get_if<Mutation::DeleteRow>(&inverse.op)) {
    v.record_table_row(version, d->table, text_of(d->pk), std::nullopt);
    return true;
  }
  return false;
}

void record_deleted_rel(Versions& v, std::uint64_t version, const DeletedRelEntry& r) {
  // The deletion took the properties along with the relationship, so both are recorded from the
  // undo entry, which still holds them.
  v.record(version, VersionKey::rel(r.rel), VersionState::relationship(RelRecord{r.start, r.end, r.type}));
  for (const PropertyEntry& p : r.properties) {
    v.record(version, VersionKey::rel_property(r.rel, p.key), VersionState::property(p.value));
  }
}

// The states before the changes the entries undo, each entity's first one
// counting, recorded under the version.
void record_changes(Versions& v, std::uint64_t version, std::span<const UndoEntry> entries, const GraphStore& graph) {
  // Walked oldest first because the first state counts. If a unit sets a value from 1 to 2 and
  // then to 3, the inverses hold 1, then 2, and 1 is the state before the unit.
  for (const UndoEntry& e : entries) {
    if (const auto* inv = std::get_if<UndoEntry::Inverse>(&e.v)) {
      const Mutation& m = inv->mutation;
      if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
        // The meaning flips: an inverse that adds the label undoes a removal, so the node had the
        // label before.
        v.record(version, VersionKey::node_label(a->node, a->label), VersionState::label(true));
      } else if (const auto* r = std::get_if<Mutation::RemoveLabel>(&m.op)) {
        v.record(version, VersionKey::node_label(r->node, r->label), VersionState::label(false));
      } else if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
        // Undoing by deletion means the node was created by this change, so before it there was
        // none.
        v.record(version, VersionKey::node(d->node), VersionState::node(false));
      } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
        std::optional<std::pair<NodeId, NodeId>> ends;
        // The inverse holds just the id, so the ends come from the graph as it stands now. When
        // the lookup fails, the state is recorded without ends and no error is raised.
        if (auto rec = graph.rel_record(d->rel)) ends = std::pair(rec->source, rec->target);
        v.record(version, VersionKey::rel(d->rel), VersionState::relationship(std::nullopt), ends);
      } else if (!record_table_row(v, version, m)) {
        record_property(v, version, m);
      }
    } else if (const auto* nd = std::get_if<UndoEntry::NodeDeleted>(&e.v)) {
      v.record(version, VersionKey::node(nd->node), VersionState::node(true));
      for (LabelId l : nd->labels) v.record(version, VersionKey::node_label(nd->node, l), VersionState::label(true));
      for (const PropertyEntry& p : nd->properties) {
        v.record(version, VersionKey::node_property(nd->node, p.key), VersionState::property(p.value));
      }
      for (const DeletedRelEntry& r : nd->rels) record_deleted_rel(v, version, r);
    } else if (const auto* rd = std::get_if<UndoEntry::RelDeleted>(&e.v)) {
      record_deleted_rel(v, version, rd->rel);
    } else if (const auto* rr = std::get_if<UndoEntry::TableRowsReplaced>(&e.v)) {
      rr->rows.each([&](std::string_view pk, std::string_view old) {
        v.record_table_row(version, rr->table, pk, std::make_shared<const std::vector<std::uint8_t>>(old.begin(), old.end()));
      });
    }
  }
}

}  // namespace

// Binds to the database's own contents pointer, not to a copy, so this object must not outlive the
// database.
ReadVersions::ReadVersions(Database& db) : db_(db), c_(db.c_) {}
ReadVersions Database::read_versions() { return ReadVersions(*this); }

std::pair<std::uint64_t, std::uint64_t> ReadVersions::begin_read_snapshot() {
  const std::uint64_t version = db_.settings_.read_after_durable ? durable_read_version() : c_->committed_version_;
  // Under the shared access no commit runs, so every node and relationship
  // the version holds already has an id below these.
  return {version, c_->snapshots_.register_handle(version, {db_.node_id_bound(), db_.rel_id_bound()})};
}

// The newest version whose commit is durable. recent_commits_ must ascend by log position, as the
// search is binary. With (100, 5), (140, 6) and (180, 7), a durable position of 150 stops at 180
// and gives 6, and one of 90 gives 4. A commit exactly at the durable position counts as durable.
std::uint64_t ReadVersions::durable_read_version() const {
  if (c_->recent_commits_.empty() || c_->commit_log_ == nullptr) return c_->committed_version_;
  const std::uint64_t durable = c_->commit_log_->watermark()->durable_lsn();
  const auto it = std::upper_bound(c_->recent_commits_.begin(), c_->recent_commits_.end(), durable,
                                   [](std::uint64_t lsn, const auto& p) { return lsn < p.first; });
  if (it == c_->recent_commits_.end()) return c_->committed_version_;
  return it->second - 1;
}

std::shared_ptr<const Versions> ReadVersions::pending_view() const {
  // Null when the open unit offers no view or has added nothing past its mark, so readers then see
  // just the committed state.
  if (!c_->unit_has_view_ || c_->undo_log_.size() <= c_->unit_mark_.undo_len) return nullptr;
  // Readers build it once per state of the unit; the lock keeps two readers
  // from building it at once.
  auto cache = c_->pending_view_cache_.lock();
  // Length alone is not enough: entries could be undone and as many others pushed, so the epoch
  // has to match as well.
  if (cache->view && cache->epoch == c_->unit_epoch_ && cache->undo_len == c_->undo_log_.size()) return cache->view;
  // A new object each time, never a change to the cached one, since earlier readers may still hold
  // that view.
  auto view = std::make_shared<Versions>();
  // Starts at the unit's mark: with a mark of 4 and 7 entries, entries 4 to 6 are recorded.
  record_changes(*view, kPendingCommit,
                 std::span<const UndoEntry>(c_->undo_log_).subspan(static_cast<std::size_t>(c_->unit_mark_.undo_len)), c_->graph_);
  *cache = DatabaseContents::PendingViewCache{c_->unit_epoch_, c_->undo_log_.size(), view};
  return view;
}

void Database::record_versions_at_commit(std::uint64_t version, std::size_t undo_from) {
  // Has to run while the undo log still holds the commit's entries. The clamp turns a start past
  // the end into an empty span, as subspan must not begin beyond the size.
  record_changes(c_->versions_, version, std::span<const UndoEntry>(c_->undo_log_).subspan(std::min(undo_from, c_->undo_log_.size())),
                 c_->graph_);
}

ReadContext ReadVersions::read_context(std::uint64_t version, std::shared_ptr<const Versions> pending) const {
  ReadContext ctx;
  // A snapshot is needed only when the version is behind the committed one and before-states are
  // kept; otherwise the current graph already is that version. The bounds are those registered by
  // begin_read_snapshot, and they mark off ids allocated later.
  if (version < c_->committed_version_ && !c_->versions_.empty()) {
    ctx.snapshot = version;
    const SnapshotIdBounds bounds = c_->snapshots_.id_bounds(version);
    ctx.node_bound = bounds.nodes;
    ctx.rel_bound = bounds.rels;
  }
  // An empty view is dropped, so the context carries a pending view only when it has something to
  // show.
  if (pending && !pending->empty()) ctx.pending = std::move(pending);
  return ctx;
}

ViewSources ReadVersions::view_sources() const {
  // The members are plain pointers into the database and own nothing. Over a paged graph the label
  // index is passed as null, so a reader must check it before use.
  return ViewSources{&c_->graph_,
                     &c_->versions_,
                     c_->property_store_.get(),
                     c_->paged_ == nullptr ? &c_->label_index_ : nullptr,
                     c_->log_reader_.get(),
                     c_->paged_};
}

}  // namespace qdb
