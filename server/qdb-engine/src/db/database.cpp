#include "db/database.h"
#include "db/change_feed.h"
#include "db/contents.h"
#include "query/gds/control/run_control.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "db/open_directories.h"
#include "db/paged_attachment.h"
#include "db/restore_runs.h"
#include "db/seed_log.h"
#include "index/spatial_index.h"
#include "paged/cache.h"
#include "paged/manifest.h"
#include "paged/paged_graph.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "storage/storage_meta.h"
#include "store/property_maintenance.h"
#include "db/checkpoint.h"
#include "db/legacy_migration.h"
#include "db/directory_files.h"
#include "db/replay.h"

namespace qdb {
namespace {

constexpr std::uint64_t kDefaultPinBytes = 268435456;

std::atomic<std::uint64_t> g_scratch_seq{0};

// QDB_PIN_BYTES: an unsigned decimal with an optional leading "+".
std::uint64_t pin_budget(const Env& env) {
  const auto v = env.get("QDB_PIN_BYTES");
  if (!v || v->empty()) return kDefaultPinBytes;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultPinBytes;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPinBytes;
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return kDefaultPinBytes;
    }
  }
  return n;
}

bool exists(FileSystem& fs, const std::string& path) {
  const auto k = fs.entry_kind(path);
  return k && *k != EntryKind::Missing;
}

const char* token_kind_label(TokenKind k) {
  switch (k) {
    case TokenKind::Label:
      return "Label";
    case TokenKind::RelType:
      return "RelType";
    case TokenKind::PropKey:
      return "PropKey";
  }
  return "?";
}

// The commit log as the property store's seeding sees it.
class SeedLog final : public PropertyLog {
 public:
  SeedLog(CommitLog& log, const RecordReader& records) : log_(log), records_(records) {}
  std::uint64_t active_len() const override { return log_.active_size(); }
  Result<> seal_active() override { return log_.seal_active(); }
  Result<std::vector<MutationLoc>> append(const std::vector<Mutation>& mutations) override {
    return log_.append(mutations);
  }
  Result<std::vector<MutationLoc>> append_encoded(SetRecordFrame& frame) override { return log_.append_encoded(frame); }
  // A frame goes at the end of wal.log, unless its records need a newer
  // segment format, which seals wal.log first.
  std::optional<FramePlace> next_frame_at(const SetRecordFrame& frame) const override {
    if (frame.version() > log_.version()) return std::nullopt;
    return FramePlace{log_.segment_id(), log_.active_size()};
  }
  Result<> replay_sealed(PropertyStore&) override {
    return Unexpected(EngineError::internal("seeding a property store never replays the sealed segments"));
  }
  const RecordReader& records() const override { return records_; }

 private:
  CommitLog& log_;
  const RecordReader& records_;
};

}  // namespace

Result<> seed_hybrid_values(PropertyStore& store, CommitLog& log, const RecordReader& records) {
  if (store.fallback().empty()) return {};
  SeedLog seed(log, records);
  QDB_TRY(seed_into_log(store, seed));
  return {};
}

Result<std::unique_ptr<PropertyStore>> seed_hybrid_from_resident(const PropertyStore& from, std::string log_dir,
                                                                 std::uint64_t cache_capacity, bool shapes,
                                                                 CommitLog& log, const RecordReader& records,
                                                                 TableSeedRecords* ahead) {
  SeedLog seed(log, records);
  return hybrid_seeded_from_resident(from, std::move(log_dir), cache_capacity, shapes, seed, ahead);
}

Result<Mutation> CommitLogRecordReader::read_record(const RecordLoc& loc) const {
  const std::shared_ptr<File> file = QDB_TRY(log_->segment_handle(loc.segment_id));
  return CommitLog::read_mutation_record(*file, loc);
}

Database::Database(std::string name, DatabaseOptions options, std::optional<std::string> lease,
                   std::shared_ptr<FileSystem> fs)
    : name_(std::move(name)),
      options_(std::move(options)),
      lease_(std::move(lease)),
      fs_(std::move(fs)),
      gds_jobs_(std::make_shared<GdsJobState>()),
      c_(std::make_unique<DatabaseContents>(options_.intern_values &&
                                            (!options_.path || options_.engine == StorageEngine::Resident))) {
  std::optional<std::string> log_dir;
  if (options_.engine == StorageEngine::Hybrid && options_.path) log_dir = options_.path;
  c_->property_store_ =
      std::make_unique<PropertyStore>(std::move(log_dir), options_.property_cache_bytes, options_.property_shapes);
}

Database::~Database() {
  // A clean close of a paged database writes what the log holds past the
  // last generation into a new one and resets the log, so the folder keeps
  // nothing to replay. The flush's own ordering keeps a crash during it
  // safe: the log goes only once the generation is on disk. A failure marks
  // the storage failed and leaves the log whole.
  bool flushed = false;
  if (options_.flush_at_close && c_ && c_->opened_ && c_->paged_ != nullptr && c_->commit_log_ != nullptr &&
      options_.path && options_.engine == StorageEngine::Paged && !settings_.read_only_replica &&
      !guard_.failed() && !c_->unit_open_ && !c_->paged_->reopen_required() &&
      stream_seam().change_feed_caught_up()) {
    flushed = static_cast<bool>(checkpoints().checkpoint());
  }
  // A clean close records how far the log is durable; a failed one leaves
  // the next open to judge the log by its frames alone.
  if (!flushed && c_ && c_->commit_log_ != nullptr && !guard_.failed()) {
    (void)c_->commit_log_->record_durable_end();
  }
  // Packs a reader still held at the last flush's collection would otherwise
  // stay on disk until the next flush, which a closed store never gets. Only
  // an idle graph is collected: a flush in flight owns the page store's writer.
  if (c_ && c_->opened_ && c_->paged_ != nullptr && options_.path && !guard_.failed() &&
      !c_->paged_->reopen_required() && !c_->paged_->flush_running() && !c_->paged_->flush_finished()) {
    (void)c_->paged_->store()->collect_garbage();
  }
  c_.reset();
  if (lease_) release_open_directory(*lease_);
}

Result<std::unique_ptr<Database>> Database::open_with_options(std::string_view name, DatabaseOptions options,
                                                              std::shared_ptr<FileSystem> fs, const Env& env) {
  if (options.compaction_min_stale_percent > 100) {
    return Unexpected(query_error("compaction_min_stale_percent must be between 0 and 100, got {}",
                                  options.compaction_min_stale_percent));
  }
  if (!options.path) return open(std::string(name), std::move(options), std::nullopt, std::move(fs), env);
  QDB_TRY(fs->create_dirs(*options.path));
  const std::string canonical = QDB_TRY(fs->canonical(*options.path));
  std::string lease = QDB_TRY(register_open_directory(canonical));
  auto meta = StorageMeta::read(*fs, canonical);
  if (!meta) {
    release_open_directory(lease);
    return Unexpected(meta.error());
  }
  if (*meta) {
    if (auto ok = check_format_release(**meta); !ok) {
      release_open_directory(lease);
      return Unexpected(ok.error());
    }
    options.engine = (*meta)->engine;
  } else if (options.engine == StorageEngine::Paged && has_data_without_paged_store(*fs, canonical)) {
    options.engine = StorageEngine::Hybrid;
  }
  options.path = canonical;
  return open(std::string(name), std::move(options), std::move(lease), std::move(fs), env);
}

Result<> Database::open_paged_store(const Env& env, const RestoreRuns* runs) {
  std::string dir;
  if (options_.path) {
    dir = path_join(*options_.path, "nimbrel");
    const std::string old = path_join(*options_.path, "nimbrel.old");
    bool changed = false;
    if (exists(*fs_, old)) {
      if (exists(*fs_, dir)) {
        QDB_TRY(remove_dir_if_present(*fs_, old));
      } else {
        QDB_TRY(fs_->rename(old, dir));
      }
      changed = true;
    }
    const std::string build = path_join(*options_.path, "nimbrel.build");
    if (exists(*fs_, build)) {
      QDB_TRY(remove_dir_if_present(*fs_, build));
      changed = true;
    }
    // The rename and the removals must survive a crash before anything
    // builds on them.
    if (changed) QDB_TRY(fs_->sync_dir(*options_.path));
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    dir = path_join(base, fmt::format("qdb-nimbrel-mem-{}-{}", ::getpid(),
                                      g_scratch_seq.fetch_add(1, std::memory_order_relaxed)));
    (void)remove_dir_if_present(*fs_, dir);
    QDB_TRY(fs_->create_dirs(dir));
    c_->scratch_dir_ = dir;
    c_->scratch_fs_ = fs_;
  }
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<PageCache> cache = QDB_TRY(PageCache::shared());
  std::unique_ptr<PagedGraph> graph =
      QDB_TRY(PagedGraph::open(fs_, dir, std::move(cache), kGraphManifestKeep, kGraphMaxPackPages));
  // An open that found CURRENT naming a manifest that is not there says
  // which generation it took instead; the log check below refuses it if the
  // log lacks anything the lost one held.
  if (const auto& fell_back = graph->store()->open_fallback()) {
    fmt::print(stderr, "database '{}': {}\n", name_, *fell_back);
  }
  QDB_TRY(graph->store()->pin_stores(pin_budget(env)));
  // Pinning republishes the generation; the graph must read the pinned one.
  graph->set_view(graph->store()->reader());

  for (TokenKind kind : {TokenKind::Label, TokenKind::RelType, TokenKind::PropKey}) {
    TokenTable& table = kind == TokenKind::Label ? c_->labels_ : kind == TokenKind::RelType ? c_->rel_types_ : c_->prop_keys_;
    const TokenTable& stored = graph->dictionary().tokens(kind);
    for (std::uint64_t id = 0; id < stored.size(); ++id) {
      const std::uint32_t got = QDB_TRY(table.intern(stored.name(static_cast<std::uint32_t>(id))));
      if (got != id) return Unexpected(corrupt("paged {} token {} reopened as {}", token_kind_label(kind), id, got));
    }
  }
  std::vector<Mutation> schema = graph->schema().mutations;
  const auto schema_clock = std::chrono::steady_clock::now();
  c_->paged_ = graph.get();
  c_->graph_ = QDB_TRY(GraphStore::attach_paged(std::make_unique<PagedAttachment>(std::move(graph))));
  // Vector indexes keep their vectors and graphs in the page store, so the
  // schema below finds them there instead of refilling them.
  // The callbacks hold the paged graph, not this object: a restore moves the
  // set into the running database and drops this one.
  PagedGraph* const paged = c_->paged_;
  vector_index_reset(c_->vector_indexes_, [paged] { return paged->store()->reader(); });
  c_->vector_indexes_.set_scan_error_sink([paged](const EngineError& e) { paged->note_scan_error(e); });
  // Spatial indexes keep their boxes in the page store as well.
  SpatialIndexSet& spatial = *c_->index_kinds_.find_set<SpatialIndexSet>();
  spatial.spatial_index_attach([paged] { return paged->store()->reader(); });
  spatial.set_scan_error_sink([paged](const EngineError& e) { paged->note_scan_error(e); });
  // The tables as the last flush left them; the log replays what came after.
  c_->tables_ = QDB_TRY(TableStore::open(paged->store()->reader()));
  const auto store_ms = std::chrono::duration_cast<std::chrono::milliseconds>(schema_clock - started).count();

  c_->replaying_ = true;
  c_->skip_paged_schema_ = true;
  c_->fill_runs_ = runs != nullptr && runs->usable() ? runs : nullptr;
  // Index sets the restore filled while it built the store are taken whole,
  // for the same schema.
  const bool prefilled = c_->fill_runs_ != nullptr && c_->fill_runs_->take_prefilled(schema, c_->index_kinds_);
  if (prefilled) {
    refresh_indexed_keys();
    collect_index_repairs();
  }
  for (const Mutation& m : prefilled ? std::span<const Mutation>() : std::span<const Mutation>(schema)) {
    if (auto r = apply_mutation(m); !r) {
      c_->replaying_ = false;
      c_->skip_paged_schema_ = false;
      c_->fill_runs_ = nullptr;
      return Unexpected(r.error());
    }
  }
  c_->replaying_ = false;
  c_->skip_paged_schema_ = false;
  c_->fill_runs_ = nullptr;
  if (env.get("QDB_NIMBREL_TRACE")) {
    const auto total_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "nimbrel open: store %lld ms, schema (%zu declarations, index rebuild) %lld ms\n",
                 static_cast<long long>(store_ms), schema.size(), static_cast<long long>(total_ms - store_ms));
  }
  c_->graph_.rebuild_free_lists();
  return {};
}

Result<> Database::open_durable_state() {
  const std::string& dir = *options_.path;
  const std::string snapshot_path = path_join(dir, "snapshot.qdb");

  // The backup of an interrupted legacy migration is settled first.
  QDB_TRY(legacy_migrator().settle_legacy_backup());

  std::uint64_t watermark = 0;
  std::uint64_t snapshot_mutations = 0;
  // The snapshot's bytes, checked whole before any mutation is applied, and
  // its header once parsed; the mutations go to the stores as they are
  // decoded, never held as a list.
  std::optional<std::vector<std::uint8_t>> snapshot_bytes;
  std::optional<SnapshotInfo> snap;
  // The base files the open was told are not there: a paged store's
  // CURRENT, and a snapshot (which a paged store may not have taken over
  // yet). The first names a missing base in messages.
  std::vector<std::string> unread;
  const bool hybrid = options_.engine == StorageEngine::Hybrid;
  if (c_->paged_ != nullptr && c_->paged_->store()->snapshot()->manifest.generation == 0) {
    unread.push_back(path_join(c_->paged_->store()->dir(), std::string(kCurrentFile)));
  }
  ReplayBase base{0, snapshot_path, false};
  if (c_->paged_ != nullptr && c_->paged_->store()->snapshot()->manifest.generation != 0) {
    watermark = c_->paged_->watermark();
    const std::uint64_t generation = c_->paged_->store()->snapshot()->manifest.generation;
    const auto& fell_back = c_->paged_->store()->open_fallback();
    base = ReplayBase{watermark,
                      fell_back ? fmt::format("page-store generation {} ({})", generation, *fell_back)
                                : fmt::format("page-store generation {} named by {}", generation,
                                              path_join(c_->paged_->store()->dir(), "CURRENT")),
                      true};
    c_->replaying_ = true;
  } else {
    if (auto bytes = fs_->read_file(snapshot_path); bytes) {
      snapshot_bytes = std::move(*bytes);
    } else if (!is_os_error(bytes.error(), ENOENT)) {
      return Unexpected(std::move(bytes.error()));
    } else {
      // Checked before the log's recovery, whose refusals would call it missing.
      QDB_TRY(confirm_missing(*fs_, snapshot_path));
      unread.push_back(snapshot_path);
    }
    if (!unread.empty()) base.name = unread.front();
    c_->replaying_ = true;
    if (snapshot_bytes) {
      auto parsed = parse_snapshot_body(*snapshot_bytes, [&](Mutation m) -> Result<> {
        ++snapshot_mutations;
        if (auto applied = apply_mutation(m); !applied) return Unexpected(applied.error());
        // A hybrid store holds a snapshot's values as committed values
        // without a record until they are seeded into the log below.
        if (hybrid) QDB_TRY(c_->property_store_->apply_unlogged(m));
        return {};
      });
      if (!parsed) {
        c_->replaying_ = false;
        return Unexpected(std::move(parsed.error()));
      }
      snap = *parsed;
      watermark = snap->watermark;
      base = ReplayBase{watermark, snapshot_path, true};
    }
  }

  // Before the log is recovered, which may write: a base that something
  // installed is never replaced by an empty one.
  if (!base.exists && options_.base_required_by) {
    c_->replaying_ = false;
    return Unexpected(corrupt("{} records a base state installed in this directory, and {}, which holds it, is "
                              "missing: nothing was changed; restore it or the database from a backup",
                              *options_.base_required_by, unread.empty() ? snapshot_path : unread.front()));
  }

  // A legacy log, or the backup of one, goes into the base state before
  // the segmented log is opened over it.
  auto legacy = legacy_migrator().migrate_legacy_log(watermark);
  if (!legacy) {
    c_->replaying_ = false;
    return Unexpected(legacy.error());
  }
  if (legacy->watermark != watermark) {
    base = ReplayBase{legacy->watermark, fmt::format("{} migrated from the legacy log", snapshot_path), true};
  }
  watermark = legacy->watermark;
  if (legacy->snapshot_written) std::erase(unread, snapshot_path);

  auto log = CommitLog::recover(fs_, dir, options_.durability,
                                LogBase{watermark, base.exists ? std::string() : base.name});
  if (!log) {
    c_->replaying_ = false;
    return Unexpected(log.error());
  }
  if (legacy->migrated && watermark == UINT64_MAX) {
    c_->replaying_ = false;
    return Unexpected(corrupt("legacy WAL migration LSN exhausted"));
  }
  c_->commit_log_ = std::move(*log);
  c_->log_reader_ = std::make_shared<CommitLogRecordReader>(c_->commit_log_.get());
  c_->property_store_->set_log_reader(c_->log_reader_);
  // Deletions replayed into the paged store free their slots there, as the
  // original run's reclaim did after its commit.
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(true);
  Result<> recovering = stream_seam().begin_stream_recovery();
  auto replayed = recovering ? replay_commit_log(*c_->commit_log_, *this, base, hybrid) : recovering;
  if (c_->paged_ != nullptr) c_->paged_->set_free_ids_on_delete(false);
  c_->replaying_ = false;
  QDB_TRY(std::move(replayed));
  // What comes next (seeding, a flush, the page store's leftovers, the
  // next checkpoint's snapshot) builds on those files being gone.
  for (const std::string& path : unread) QDB_TRY(confirm_missing(*fs_, path));
  if (watermark == UINT64_MAX) return Unexpected(corrupt("snapshot WAL watermark exhausted"));
  if (watermark >= c_->commit_log_->next_lsn()) c_->commit_log_->raise_next_lsn(watermark + 1);
  if (hybrid) QDB_TRY(seed_hybrid_values(*c_->property_store_, *c_->commit_log_, *c_->log_reader_));
  // The oldest snapshot format is replaced by the current one, with the
  // same contents and watermark.
  if (snap && snap->version == 2 && !legacy->snapshot_written) {
    const SnapshotContents old = QDB_TRY(parse_snapshot_bytes(*snapshot_bytes));
    QDB_TRY(write_snapshot_tmp(*fs_, snapshot_path, old.mutations, watermark));
  }
  snapshot_bytes.reset();
  legacy_migrator().remove_legacy_backup();
  // The log agrees with the page store's generation: what an unfinished
  // install left beyond it is garbage now, not a newer generation.
  if (c_->paged_ != nullptr) QDB_TRY(c_->paged_->store()->discard_leftovers());
  // A paged store filled from the snapshot takes over as the base once it
  // is flushed; until then the snapshot must stay.
  if (c_->paged_ != nullptr && snapshot_mutations > 0) {
    QDB_TRY(checkpoints().flush_paged_now());
    (void)fs_->remove(snapshot_path);
    (void)fs_->sync_dir(dir);
  }
  c_->graph_.rebuild_free_lists();
  return {};
}

Result<std::unique_ptr<Database>> Database::open(std::string name, DatabaseOptions options,
                                                 std::optional<std::string> lease, std::shared_ptr<FileSystem> fs,
                                                 const Env& env) {
  return open_restored(std::move(name), std::move(options), std::move(lease), std::move(fs), env, nullptr);
}

Result<std::unique_ptr<Database>> Database::open_restored(std::string name, DatabaseOptions options,
                                                          std::optional<std::string> lease,
                                                          std::shared_ptr<FileSystem> fs, const Env& env,
                                                          const RestoreRuns* runs) {
  std::unique_ptr<Database> db(new Database(std::move(name), std::move(options), std::move(lease), std::move(fs)));
  db->nimbrel_trace_ = env.get("QDB_NIMBREL_TRACE").has_value();
  if (db->options_.engine == StorageEngine::Paged) QDB_TRY(db->open_paged_store(env, runs));
  if (db->options_.path) {
    QDB_TRY(db->open_durable_state());
    QDB_TRY(StorageMeta::write(*db->fs_, *db->options_.path, db->options_.engine, ReleaseVersion{2, 0, 0}));
    db->stream_seam().open_change_stream();
  }
  db->refresh_indexed_keys();
  db->c_->opened_ = true;
  return db;
}

}  // namespace qdb
