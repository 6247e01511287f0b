// The database's contents: their making and release, and the database's
// accessors of what they hold. Nothing here reaches another part of the
// database, so every component may call these without closing a circle.
#include <unistd.h>

#include <utility>

#include "db/contents.h"
#include "db/database.h"
#include "db/directory_files.h"

namespace qdb {

// Only the interner takes the argument; the other members start from their initialisers in the
// header. The index set references there bind into index_kinds_, so it has to stay declared before
// them.
DatabaseContents::DatabaseContents(bool intern_values) : interner_(intern_values) {}

// The body releases the stores by hand because members are destroyed only after it, too late for
// removing the directory. In the process that started the release thread, the jthread's own
// destructor joins it then.
DatabaseContents::~DatabaseContents() {
  // A fork's copy of the release thread: the thread ran in the parent, and
  // joining it here would wait forever.
  if (snapshot_release_ != nullptr && snapshot_release_pid_ != ::getpid()) (void)snapshot_release_.release();
  // The paged store must be closed before its scratch directory goes.
  graph_ = GraphStore();
  // The graph's attachment owned the paged graph, so this pointer would dangle after the
  // assignment above.
  paged_ = nullptr;
  // Users go before what they use: the log reader holds a bare pointer to the commit log, which
  // therefore goes last.
  property_store_.reset();
  log_reader_.reset();
  commit_log_.reset();
  // A destructor can't report an error, so a failed removal is ignored.
  if (scratch_dir_ && scratch_fs_) (void)remove_dir_if_present(*scratch_fs_, *scratch_dir_);
}

// Existence and node-key constraints don't count here; check_commit_constraints tests those over
// the touched nodes at commit.
bool Database::has_label_constraints() const {
  return !c_->constraints_.unique().empty() || !c_->constraints_.element_unique().empty() ||
         !c_->constraints_.group_unique().empty() || !c_->constraints_.node_property_types().empty();
}

// The caller gets a share of the record and can keep reading it after the settings are replaced.
std::shared_ptr<const CaptureSettings> Database::capture_settings() const { return c_->capture_settings_; }

const VectorIndexSet& Database::vector_indexes() const { return c_->vector_indexes_; }

VectorIndexSet& Database::vector_indexes() { return c_->vector_indexes_; }

// Without a commit log, persist_commit still builds the capture and clears the pending list, but
// appends nothing.
bool Database::is_durable() const { return c_->commit_log_ != nullptr; }

const GraphStore& Database::graph() const { return c_->graph_; }

const PropertyStore& Database::property_store() const { return *c_->property_store_; }

// Null when is_durable() is false; the contents keep ownership.
CommitLog* Database::commit_log() { return c_->commit_log_.get(); }

// Null when the database isn't paged.
const PagedGraph* Database::paged_graph() const { return c_->paged_; }
PagedGraph* Database::paged_graph() { return c_->paged_; }

const Versions& Database::versions() const { return c_->versions_; }

const HashIndexSet& Database::hash_indexes() const { return c_->hash_indexes_; }

const RangeIndexSet& Database::range_indexes() const { return c_->range_indexes_; }

const ElementIndexSet& Database::element_indexes() const { return c_->element_indexes_; }

const CompositeIndexSet& Database::composite_indexes() const { return c_->composite_indexes_; }

const CompositeRangeIndexSet& Database::composite_range_indexes() const { return c_->composite_range_indexes_; }

const FulltextIndexSet& Database::fulltext_indexes() const { return c_->fulltext_indexes_; }

const PointIndexSet& Database::point_indexes() const { return c_->point_indexes_; }
const IndexKindRegistry& Database::index_kinds() const { return c_->index_kinds_; }

const RelIndexSet& Database::rel_indexes() const { return c_->rel_indexes_; }

const ConstraintRegistry& Database::constraints() const { return c_->constraints_; }
const TableStore& Database::table_store() const { return c_->tables_; }

const std::set<PropKeyId>& Database::indexed_prop_keys() const { return c_->indexed_prop_keys_; }

SnapshotRegistry& Database::snapshots() { return c_->snapshots_; }

const UpdateStats& Database::stats() const { return c_->stats_; }

// Hands over the counts and zeroes them in one step, so a second call starts from empty stats.
UpdateStats Database::take_stats() { return std::exchange(c_->stats_, UpdateStats{}); }

std::uint64_t Database::committed_version() const { return c_->committed_version_; }

bool Database::unit_open() const { return c_->unit_open_; }

bool Database::unit_has_view() const { return c_->unit_has_view_; }

// persist_commit empties this list and may move it into the capture, so read it before then.
const std::vector<Mutation>& Database::pending() const { return c_->pending_; }

const std::vector<UndoEntry>& Database::undo_log() const { return c_->undo_log_; }

const std::optional<std::string>& Database::scratch_dir() const { return c_->scratch_dir_; }

bool Database::recording() const { return c_->unit_open_ && !c_->replaying_; }

// Order matters: net_effect takes a property's first inverse entry as its state before the unit.
// Writes taking 1 to 2 to 3 push inverses 1, then 2, and 1 is the one compared.
void Database::push_undo(UndoEntry e) { c_->undo_log_.push_back(std::move(e)); }

}  // namespace qdb
