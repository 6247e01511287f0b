// Store replacement: the streaming restore of a paged database, the swap of
// a built store into "nimbrel", the exchange of a freshly opened database's
// contents into the running object, and compaction.
//
// Crash order of a swap: "nimbrel" becomes "nimbrel.old", "nimbrel.build"
// becomes "nimbrel", the directory is synced, then "nimbrel.old" goes. The
// open finishes or undoes whatever a crash interrupted: a lone
// "nimbrel.old" is renamed back, one beside "nimbrel" is removed, and a
// leftover "nimbrel.build" is removed.
#include <memory>

#include "db/database.h"
#include "db/open_directories.h"
#include "paged/paged_graph.h"
#include "storage/storage_meta.h"

namespace qdb {
namespace {

constexpr std::uint64_t kMaxCompactPasses = 64;
constexpr std::uint64_t kMaxReportedBytes = static_cast<std::uint64_t>(INT64_MAX);

bool present(FileSystem& fs, const std::string& path) {
  const auto k = fs.entry_kind(path);
  return k && *k != EntryKind::Missing;
}

Result<> remove_entry(FileSystem& fs, const std::string& path, int depth) {
  // A store is a few levels deep; anything deeper is not ours to walk.
  if (depth > 32) return Unexpected(EngineError::io(fmt::format("directory tree too deep to remove: {}", path)));
  const EntryKind kind = QDB_TRY(fs.entry_kind(path));
  switch (kind) {
    case EntryKind::Missing:
      return {};
    case EntryKind::Directory: {
      for (const std::string& name : QDB_TRY(fs.list(path))) QDB_TRY(remove_entry(fs, path_join(path, name), depth + 1));
      auto r = fs.remove_dir(path);
      if (!r && !is_os_error(r.error(), ENOENT)) return r;
      return {};
    }
    case EntryKind::Regular:
    case EntryKind::Other: {
      // unlink removes a symbolic link itself, never its target.
      auto r = fs.remove(path);
      if (!r && !is_os_error(r.error(), ENOENT)) return r;
      return {};
    }
  }
  return {};
}

std::uint64_t size_under(FileSystem& fs, const std::string& path, int depth) {
  if (depth > 32) return 0;
  const auto names = fs.list(path);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    const std::string child = path_join(path, name);
    const auto kind = fs.entry_kind(child);
    if (!kind) continue;
    std::uint64_t add = 0;
    if (*kind == EntryKind::Directory) {
      add = size_under(fs, child, depth + 1);
    } else if (*kind == EntryKind::Regular) {
      add = fs.file_size(child).value_or(0);
    }
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  return total;
}

}  // namespace

Result<> remove_dir_if_present(FileSystem& fs, const std::string& path) { return remove_entry(fs, path, 0); }

std::uint64_t directory_size(FileSystem& fs, const std::string& path) { return size_under(fs, path, 0); }

Result<> Database::reopen_store_after_restore(const std::string& dir, const std::string& built) {
  QDB_TRY(finish_background_flush(true));
  // The old store's files are renamed below: nothing may hold them open.
  graph_ = GraphStore();
  paged_ = nullptr;
  label_index_ = InMemoryLabelIndex();
  const std::string live = path_join(dir, "nimbrel");
  const std::string old = path_join(dir, "nimbrel.old");
  QDB_TRY(remove_dir_if_present(*fs_, old));
  if (present(*fs_, live)) QDB_TRY(fs_->rename(live, old));
  QDB_TRY(fs_->rename(built, live));
  // The new store must be the durable "nimbrel" before the log that the old
  // one needed can be reset.
  QDB_TRY(fs_->sync_dir(dir));
  QDB_TRY(remove_dir_if_present(*fs_, old));
  if (scratch_dir_) {
    (void)remove_dir_if_present(*fs_, *scratch_dir_);
    scratch_dir_.reset();
  }
  return {};
}

Result<> Database::paged_streaming_restore(const SnapshotSource& source, bool bootstrap) {
  const std::string& dir = *options_.path;
  const std::uint64_t last = commit_log_ != nullptr ? commit_log_->next_lsn() - 1 : 0;
  const std::uint64_t floor = bootstrap ? 0 : last;
  auto built = bulk_build_paged(dir, floor, [&](const MutationSink& sink) -> Result<> {
    QDB_TRY(source.visit(sink));
    return {};
  });
  if (!built) {
    // A dump that failed part-way leaves nothing behind.
    (void)remove_dir_if_present(*fs_, path_join(dir, "nimbrel.build"));
    return Unexpected(std::move(built.error()));
  }
  const std::optional<ChangeStreamOptions> stream = change_stream_options();
  if (stream) QDB_TRY(disable_change_stream());
  if (auto r = reopen_after_restore(dir, *built, floor + 1); !r) {
    mark_storage_failed();
    return r;
  }
  restart_change_stream(stream);
  return {};
}

void Database::restart_change_stream(const std::optional<ChangeStreamOptions>& options) {
  if (!options) return;
  if (auto r = enable_change_stream(*options); !r) change_stream_error_ = r.error().to_string();
}

void Database::swap_in_place(std::unique_ptr<Database> fresh) {
  // Every field is either taken from the fresh contents below or kept from
  // the running object on purpose; a new field must be placed in one of the
  // two groups before this size is raised.
  static_assert(sizeof(Database) == 5288,
                "Database gained or lost a field: decide in swap_in_place whether a restore keeps it from the "
                "running object or takes it from the reopened contents, then update this size");
  Database& n = *fresh;
  const std::uint64_t generation = restore_generation_ + 1;

  // The running contents go first, in the destructor's order: the paged
  // store before its scratch directory, the log after the stores reading it.
  graph_ = GraphStore();
  paged_ = nullptr;
  property_store_.reset();
  log_reader_.reset();
  commit_log_.reset();
  if (scratch_dir_) (void)remove_tree_if_present(*scratch_dir_);
  scratch_dir_.reset();
  if (lease_ && lease_ != n.lease_) release_open_directory(*lease_);
  lease_.reset();

  algorithm_words_[0] = n.algorithm_words_[0];
  algorithm_words_[1] = n.algorithm_words_[1];
  node_deletions_ = std::move(n.node_deletions_);
  graph_projections_ = std::move(n.graph_projections_);
  name_ = std::move(n.name_);
  labels_ = std::move(n.labels_);
  rel_types_ = std::move(n.rel_types_);
  prop_keys_ = std::move(n.prop_keys_);
  graph_ = std::move(n.graph_);
  paged_ = std::exchange(n.paged_, nullptr);
  hash_indexes_ = std::move(n.hash_indexes_);
  range_indexes_ = std::move(n.range_indexes_);
  composite_indexes_ = std::move(n.composite_indexes_);
  composite_range_indexes_ = std::move(n.composite_range_indexes_);
  element_indexes_ = std::move(n.element_indexes_);
  rel_indexes_ = std::move(n.rel_indexes_);
  fulltext_indexes_ = std::move(n.fulltext_indexes_);
  point_indexes_ = std::move(n.point_indexes_);
  indexed_prop_keys_ = std::move(n.indexed_prop_keys_);
  capture_settings_ = std::move(n.capture_settings_);
  label_index_ = std::move(n.label_index_);
  constraints_ = std::move(n.constraints_);
  interner_ = std::move(n.interner_);
  commit_log_ = std::move(n.commit_log_);
  log_reader_ = std::move(n.log_reader_);
  property_store_ = std::move(n.property_store_);
  options_ = std::move(n.options_);
  lease_ = std::exchange(n.lease_, std::nullopt);
  pending_ = std::move(n.pending_);
  undo_log_ = std::move(n.undo_log_);
  versions_ = std::move(n.versions_);
  recent_commits_ = std::move(n.recent_commits_);
  {
    std::lock_guard lock(pending_view_mu_);
    pending_view_cache_ = std::move(n.pending_view_cache_);
  }
  deleted_nodes_ = std::move(n.deleted_nodes_);
  deleted_rels_ = std::move(n.deleted_rels_);
  nodes_to_check_ = std::move(n.nodes_to_check_);
  commit_user_ = std::move(n.commit_user_);
  commit_metadata_ = std::move(n.commit_metadata_);
  released_tables_ = std::move(n.released_tables_);
  scratch_dir_ = std::exchange(n.scratch_dir_, std::nullopt);
  fs_ = n.fs_;
  committed_version_ = n.committed_version_;
  unit_epoch_ = n.unit_epoch_;
  unit_mark_ = n.unit_mark_;
  stats_ = n.stats_;
  skip_paged_schema_ = n.skip_paged_schema_;
  unit_open_ = n.unit_open_;
  unit_has_view_ = n.unit_has_view_;
  replaying_ = n.replaying_;
  storage_failed_.store(n.storage_failed(), std::memory_order_release);
  settings_.read_only_replica = n.settings_.read_only_replica;
  durability_barrier_ = n.durability_barrier_;
  nimbrel_trace_ = n.nimbrel_trace_;
  flush_policy_ = n.flush_policy_;
  vector_indexes_ = std::move(n.vector_indexes_);
  index_repairs_ = std::move(n.index_repairs_);
  stream_recovery_ = std::move(n.stream_recovery_);
  // The caller stopped the running stream before the reopen and starts it
  // again over the new contents.
  change_stream_ = std::move(n.change_stream_);
  // The registry of the old contents goes with them: a snapshot taken
  // before the swap sees another generation and releases nothing here.
  std::destroy_at(&snapshots_);
  std::construct_at(&snapshots_);
  restore_generation_ = generation;

  // Kept from the running object: the settings but read_only_replica,
  // on_commit_capture, the shared dump_slot_ and open_dump_views_ cells (the
  // fresh ones are dropped with `fresh`), stream_settings,
  // change_stream_error_ and the clock.
}

Result<std::pair<std::uint64_t, std::uint64_t>> Database::compact() {
  QDB_TRY(check_storage_healthy());
  if (unit_open_) return Unexpected(query_error("cannot compact while a transaction or statement unit is open"));
  const auto measure = [&]() -> std::uint64_t {
    return options_.path ? std::min(directory_size(*fs_, *options_.path), kMaxReportedBytes) : 0;
  };
  const std::uint64_t before = measure();
  QDB_TRY(checkpoint());
  if (options_.engine == StorageEngine::Paged && paged_ != nullptr) {
    QDB_TRY(paged_->publish_full());
    QDB_TRY(paged_->collect_after_publish());
  } else if (options_.engine == StorageEngine::Hybrid) {
    for (std::uint64_t pass = 0; pass < kMaxCompactPasses && commit_log_ != nullptr; ++pass) {
      const std::uint64_t len = commit_log_->active_size();
      QDB_TRY(checkpoint());
      if (commit_log_ == nullptr || commit_log_->active_size() >= len) break;
    }
  }
  return std::pair{before, measure()};
}

}  // namespace qdb
