// Dumps and backups: the whole database as a snapshot file (watermark 0),
// taken while it stays open and writers go on. Written to a path under the
// dump root, into the backup directory for a client to fetch, returned as
// bytes, or as a replica's starting image.
//
// Every dump reads through a registered view: elements as of the view's
// version, with an open unit's uncommitted changes hidden (exclusive or not),
// tokens only as far as the view's elements can name them. A file dump runs
// the view once, batch by batch, counting as it writes, so memory stays one
// batch whatever the database's size and no writer between two passes can
// make them disagree; the database is reached anew for every batch.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "db/database.h"
#include "db/dumps.h"
#include "db/read_versions.h"
#include "db/contents.h"
#include "db/dump_paths.h"
#include "query/parallel/query_control.h"
#include "storage/codec.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot.h"
#include "store/property_store.h"
#include "util/mutex.h"
#include "util/thread_name.h"

namespace qdb {

Dumps::Dumps(Database& db) : db_(db), guard_(db.guard_), c_(db.c_) {}
Dumps Database::dumps() { return Dumps(*this); }

MutationProducer all_mutations_producer(Database& db) {
  return [&db](const MutationSink& sink) { return db.dumps().stream_all_mutations(sink); };
}

namespace {

constexpr std::uint64_t kDumpBatch = 1024;
constexpr auto kBusyRetry = std::chrono::milliseconds(5);

// Index and constraint definitions: what a view captures as its schema.
bool is_graph_schema(const Mutation& m) { return m.index() >= 13 && m.index() <= 44; }

EngineError no_directory_error() {
  return query_error("qdb.dumpToBackup needs a durable database: this one has no storage directory");
}

// The streamed file dump over a held view, which is released whatever the
// outcome. Gives the file's length.
Result<std::uint64_t> write_view(const DatabaseAccessor& reach, DumpView& view, DumpPlace& place) {
  Result<std::uint64_t> written = [&]() -> Result<std::uint64_t> {
    std::uint64_t estimate = 0;
    QDB_TRY(reach([&](Database& db) -> Result<> {
      estimate = dump_count_estimate(db, view.node_bound, view.rel_bound, view.schema.size());
      return {};
    }));
    return write_snapshot_streamed(place.fs(), place.name(), 0, estimate, [&](const MutationSink& sink) {
      return Dumps::stream_dump_view(reach, view, sink);
    });
  }();
  (void)reach([&](Database& db) -> Result<> {
    db.dumps().end_read_snapshot(view);
    return {};
  });
  return written;
}

}  // namespace

// A node and a label or two each, its relationships and its schema, a few
// properties apiece: the writer leaves room for a count of that width, and a
// miss costs one move of the file's bytes.
std::uint64_t dump_count_estimate(const Database& db, std::uint64_t node_bound, std::uint64_t rel_bound,
                                  std::uint64_t schema) {
  const std::uint64_t tokens = db.label_tokens().size() + db.rel_type_tokens().size() + db.prop_key_tokens().size();
  return tokens + schema + 5 * node_bound + 3 * rel_bound;
}

DatabaseAccessor Dumps::self_access() {
  return [&db = db_](const std::function<Result<>(Database&)>& step) { return step(db); };
}

Result<DumpView> Dumps::take_dump_view(const DatabaseAccessor& reach, bool exclusive) {
  for (;;) {
    std::optional<DumpView> got;
    QDB_TRY(reach([&](Database& db) -> Result<> {
      got = QDB_TRY(db.dumps().begin_dump_view(exclusive));
      if (!got) return {};
      const bool in_unit = db.c_->unit_has_view_;
      // The pending view hides an open unit's elements, but its schema
      // changes are already in the live index sets the view's schema was
      // read from.
      if (in_unit && std::any_of(db.c_->pending_.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min<std::uint64_t>(db.c_->unit_mark_.pending_len,
                                                                                  db.c_->pending_.size())),
                                 db.c_->pending_.end(), is_graph_schema)) {
        db.dumps().end_read_snapshot(*got);
        return Unexpected(
            query_error("a dump cannot start while an open transaction changes the schema; commit it or roll it back"));
      }
      // While a unit is open nothing else commits, so every committed element
      // names only tokens defined before the unit began.
      got->token_bounds = std::array<std::uint64_t, 3>{
          in_unit ? db.c_->unit_mark_.labels : db.c_->labels_.size(),
          in_unit ? db.c_->unit_mark_.rel_types : db.c_->rel_types_.size(),
          in_unit ? db.c_->unit_mark_.prop_keys : db.c_->prop_keys_.size(),
      };
      return {};
    }));
    if (got) return std::move(*got);
    QDB_TRY(poll_query_control());
    std::this_thread::sleep_for(kBusyRetry);
  }
}

void Dumps::end_read_snapshot(DumpView& view) {
  // After an in-place restore the registry belongs to the new contents.
  if (db_.restore_generation_ == view.restore_generation) c_->snapshots_.release_version(view.version);
  db_.open_dump_views_->fetch_sub(1);
  if (view.exclusive) db_.dump_slot_->exchange(false);
  view.schema = {};
}

Result<> Dumps::dump_view_tokens(const DumpView& view, const MutationSink& sink) const {
  if (!view.token_bounds) return dump_tokens(sink);
  const auto& bound = *view.token_bounds;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(bound[0], c_->labels_.size()); ++i) {
    QDB_TRY(sink(Mutation(Mutation::DefineLabel{c_->labels_.name(static_cast<std::uint32_t>(i))})));
  }
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(bound[1], c_->rel_types_.size()); ++i) {
    QDB_TRY(sink(Mutation(Mutation::DefineRelType{c_->rel_types_.name(static_cast<std::uint32_t>(i))})));
  }
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(bound[2], c_->prop_keys_.size()); ++i) {
    QDB_TRY(sink(Mutation(Mutation::DefinePropKey{c_->prop_keys_.name(static_cast<std::uint32_t>(i))})));
  }
  return {};
}

DumpReadContext Dumps::dump_read_context(const DumpView& view) const {
  DumpReadContext ctx;
  // Taken anew for every batch: the open unit may have moved on.
  std::shared_ptr<const Versions> pending = db_.read_versions().pending_view();
  if (pending && pending->empty()) pending.reset();
  const bool use_versions = view.version < c_->committed_version_ && !c_->versions_.empty();
  if (use_versions || pending) ctx.filter = DumpFilter{view.version, std::move(pending)};
  return ctx;
}

Result<> Dumps::check_dump_still_valid(const DumpView& view) {
  QDB_TRY(db_.check_storage_healthy());
  if (db_.restore_generation_ != view.restore_generation) {
    return Unexpected(query_error("the database was restored while the dump was running; run the dump again"));
  }
  return {};
}

Result<> Dumps::stream_dump_view(const DatabaseAccessor& reach, const DumpView& view, const MutationSink& sink) {
  QDB_TRY(reach([&](Database& db) -> Result<> {
    QDB_TRY(db.dumps().check_dump_still_valid(view));
    return db.dumps().dump_view_tokens(view, sink);
  }));
  for (std::uint64_t first = 0; first < view.node_bound;) {
    const std::uint64_t end = first + std::min(kDumpBatch, view.node_bound - first);
    QDB_TRY(poll_query_control());
    QDB_TRY(reach([&](Database& db) -> Result<> {
      QDB_TRY(db.dumps().check_dump_still_valid(view));
      return db.dumps().dump_nodes(db.dumps().dump_read_context(view), first, end, sink);
    }));
    first = end;
  }
  for (std::uint64_t first = 0; first < view.rel_bound;) {
    const std::uint64_t end = first + std::min(kDumpBatch, view.rel_bound - first);
    QDB_TRY(poll_query_control());
    QDB_TRY(reach([&](Database& db) -> Result<> {
      QDB_TRY(db.dumps().check_dump_still_valid(view));
      return db.dumps().dump_rels(db.dumps().dump_read_context(view), first, end, sink);
    }));
    first = end;
  }
  QDB_TRY(poll_query_control());
  return reach([&](Database& db) -> Result<> {
    QDB_TRY(db.dumps().check_dump_still_valid(view));
    QDB_TRY(dump_table_store(db.table_store(), sink));
    for (const Mutation& m : view.schema) QDB_TRY(sink(m));
    // A paged read may have failed quietly into the error slot: an image
    // missing that element must not be published.
    return db.dumps().check_dump_still_valid(view);
  });
}

namespace {

// The walk's worker threads at most, and the batches in flight per worker:
// a walk holds at most that many batches' bytes ahead of the sink.
constexpr unsigned kWalkThreads = 4;
constexpr std::uint64_t kBatchesPerWalker = 2;

// The walk's worker threads here: two of the machine's are left to the
// file's writer and its checksum, and a machine that small walks on one.
unsigned walk_threads() {
  static const unsigned n = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 2 ? std::min(kWalkThreads, hw - 2) : 0u;
  }();
  return n;
}

// What one batch gave, kept until the sink takes it in order: runs of
// encoded mutations, each maybe followed by one given one by one.
struct WalkPiece {
  struct Step {
    std::size_t end = 0;  // the run is bytes [previous end, end)
    std::uint64_t count = 0;
    std::optional<Mutation> one;
  };
  ByteBuf bytes;
  std::vector<Step> steps;
  Result<> read;

  MutationSink sink() {
    return MutationSink(
        [this](Mutation m) -> Result<> {
          steps.push_back(Step{bytes.size(), 0, std::move(m)});
          return {};
        },
        [this](std::span<const std::uint8_t> run, std::uint64_t count) -> Result<> {
          bytes.append(run.data(), run.size());
          steps.push_back(Step{bytes.size(), count, std::nullopt});
          return {};
        });
  }
  // Hands the batch to `out` as the walk gave it, then its read's outcome.
  Result<> replay(const MutationSink& out) {
    std::size_t at = 0;
    for (Step& s : steps) {
      if (s.end > at || s.count != 0) {
        QDB_TRY(out.encoded(std::span<const std::uint8_t>(bytes.data() + at, s.end - at), s.count));
      }
      at = s.end;
      if (s.one) QDB_TRY(out(std::move(*s.one)));
    }
    return std::exchange(read, Result<>{});
  }
  void clear() {
    bytes.clear();
    steps.clear();
  }
};

// Which batches are claimed, which are ready and how far the sink got. A
// batch's piece belongs to the worker that claimed it until it is marked
// ready, then to the calling thread until it is handed on.
struct WalkQueue {
  std::uint64_t next = 0;
  std::uint64_t handed = 0;
  std::vector<bool> ready;  // by slot: batch % slots
  bool stop = false;
};

}  // namespace

std::uint64_t Dumps::threaded_batches(const DumpView& view) const {
  // Only a resident store read directly is known to bear concurrent reads:
  // every read there is of memory nothing changes while the walk runs.
  const bool direct = c_->paged_ == nullptr && c_->property_store_ != nullptr && !c_->property_store_->is_hybrid() &&
                      !dump_read_context(view).filter;
  const std::uint64_t batches =
      (view.node_bound + kDumpBatch - 1) / kDumpBatch + (view.rel_bound + kDumpBatch - 1) / kDumpBatch;
  return direct && walk_threads() > 0 && batches >= 2 * kWalkThreads ? batches : 0;
}

Result<> Dumps::dump_batch(const DumpView& view, std::uint64_t batch, const MutationSink& sink) const {
  const std::uint64_t node_batches = (view.node_bound + kDumpBatch - 1) / kDumpBatch;
  if (batch < node_batches) {
    const std::uint64_t first = batch * kDumpBatch;
    return dump_nodes(DumpReadContext{}, first, std::min(first + kDumpBatch, view.node_bound), sink);
  }
  const std::uint64_t first = (batch - node_batches) * kDumpBatch;
  return dump_rels(DumpReadContext{}, first, std::min(first + kDumpBatch, view.rel_bound), sink);
}

Result<std::optional<SnapshotMeasure>> Dumps::measure_dump_view_threaded(const DumpView& view) {
  const std::uint64_t batches = threaded_batches(view);
  if (batches == 0) return std::nullopt;
  SnapshotMeasure total;
  const MutationSink here = measuring_sink(total);
  QDB_TRY(check_dump_still_valid(view));
  QDB_TRY(dump_view_tokens(view, here));
  // The calling thread measures beside the workers; each sums its own.
  const unsigned workers = walk_threads();
  std::vector<SnapshotMeasure> parts(workers + 1);
  std::vector<Result<>> failures(workers + 1);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  auto measure = [&](unsigned part) {
    const MutationSink into = measuring_sink(parts[part]);
    for (std::uint64_t batch = next++; batch < batches && !failed.load(std::memory_order_relaxed); batch = next++) {
      if (auto r = dump_batch(view, batch, into); !r) {
        failures[part] = std::move(r);
        failed = true;
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    try {
      for (unsigned i = 1; i <= workers; ++i) {
        threads.emplace_back([&measure, i] {
          name_this_thread(fmt::format("qdb-ckpt-size-{}", i));
          measure(i);
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads to spare: those started and this one measure.
    }
    measure(0);
  }
  for (Result<>& r : failures) QDB_TRY(std::move(r));
  for (const SnapshotMeasure& p : parts) total.add(p);
  QDB_TRY(poll_query_control());
  QDB_TRY(check_dump_still_valid(view));
  QDB_TRY(dump_table_store(db_.table_store(), here));
  for (const Mutation& m : view.schema) QDB_TRY(here(m));
  QDB_TRY(check_dump_still_valid(view));
  return total;
}

Result<> Dumps::stream_dump_view_threaded(const DumpView& view, const MutationSink& sink) {
  const std::uint64_t batches = threaded_batches(view);
  if (batches == 0 || !sink.takes_encoded()) return stream_dump_view(self_access(), view, sink);

  QDB_TRY(check_dump_still_valid(view));
  QDB_TRY(dump_view_tokens(view, sink));
  const unsigned workers = walk_threads();
  const std::uint64_t slots = workers * kBatchesPerWalker;
  std::vector<WalkPiece> pieces(slots);
  Mutex<WalkQueue> queue;
  queue.with([&](WalkQueue& q) { q.ready.assign(slots, false); });
  std::condition_variable changed;
  auto read_batch = [&](std::uint64_t batch, const MutationSink& into) { return dump_batch(view, batch, into); };
  auto walk = [&] {
    for (;;) {
      std::uint64_t batch = 0;
      {
        auto q = queue.lock();
        q.wait(changed, [&](WalkQueue& s) { return s.stop || s.next >= batches || s.next < s.handed + slots; });
        if (q->stop || q->next >= batches) return;
        batch = q->next++;
      }
      WalkPiece& piece = pieces[batch % slots];
      piece.read = read_batch(batch, piece.sink());
      queue.with([&](WalkQueue& q) { q.ready[batch % slots] = true; });
      changed.notify_all();
    }
  };
  // Stopped and joined on every way out, before the pieces they fill go.
  struct Walkers {
    Mutex<WalkQueue>& queue;
    std::condition_variable& changed;
    std::vector<std::jthread> threads;
    ~Walkers() {
      queue.with([](WalkQueue& q) { q.stop = true; });
      changed.notify_all();
      threads.clear();
    }
  } walkers{queue, changed, {}};
  try {
    for (unsigned i = 0; i < workers; ++i) {
      walkers.threads.emplace_back([&walk, i] {
        name_this_thread(fmt::format("qdb-ckpt-walk-{}", i));
        walk();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads to spare: those started do the walk, or this one alone.
  }
  for (std::uint64_t batch = 0; batch < batches; ++batch) {
    WalkPiece& piece = pieces[batch % slots];
    if (walkers.threads.empty()) {
      piece.read = read_batch(batch, piece.sink());
    } else {
      auto q = queue.lock();
      q.wait(changed, [&](WalkQueue& s) { return bool(s.ready[batch % slots]); });
    }
    QDB_TRY(poll_query_control());
    QDB_TRY(check_dump_still_valid(view));
    QDB_TRY(piece.replay(sink));
    piece.clear();
    queue.with([&](WalkQueue& q) {
      q.ready[batch % slots] = false;
      q.handed = batch + 1;
    });
    changed.notify_all();
  }
  QDB_TRY(poll_query_control());
  QDB_TRY(check_dump_still_valid(view));
  QDB_TRY(dump_table_store(db_.table_store(), sink));
  for (const Mutation& m : view.schema) QDB_TRY(sink(m));
  return check_dump_still_valid(view);
}

Result<> Dumps::check_dump_target(std::string_view path) {
  QDB_TRY(db_.check_storage_healthy());
  QDB_TRY(place_dump(*db_.fs_, db_.options_.dump_root, db_.options_.path, path));
  return {};
}

Result<> Dumps::dump_to_path(std::string_view path) {
  QDB_TRY(db_.check_storage_healthy());
  DumpPlace place = QDB_TRY(place_dump(*db_.fs_, db_.options_.dump_root, db_.options_.path, path));
  const DatabaseAccessor reach = self_access();
  DumpView view = QDB_TRY(take_dump_view(reach, false));
  QDB_TRY(write_view(reach, view, place));
  return {};
}

Result<> Dumps::write_dump_file(const DatabaseAccessor& reach, std::string_view path) {
  std::optional<std::string> root;
  std::optional<std::string> dir;
  std::shared_ptr<FileSystem> fs;
  QDB_TRY(reach([&](Database& db) -> Result<> {
    QDB_TRY(db.check_storage_healthy());
    root = db.options_.dump_root;
    dir = db.options_.path;
    fs = db.fs_;
    return {};
  }));
  // The directories are made outside the database's gate.
  DumpPlace place = QDB_TRY(place_dump(*fs, root, dir, path));
  DumpView view = QDB_TRY(take_dump_view(reach, false));
  QDB_TRY(write_view(reach, view, place));
  return {};
}

Result<std::vector<std::uint8_t>> Dumps::dump_bytes() { return dump_bytes(self_access()); }

Result<std::vector<std::uint8_t>> Dumps::dump_bytes(const DatabaseAccessor& reach) {
  std::uint64_t limit = 0;
  QDB_TRY(reach([&](Database& db) -> Result<> {
    QDB_TRY(db.check_storage_healthy());
    limit = db.settings_.max_dump_bytes;
    return {};
  }));
  DumpView view = QDB_TRY(take_dump_view(reach, false));
  auto too_large = [&] {
    return query_error(
        "the dump is larger than {} bytes, the most qdb.dump() returns in memory; write it to a file with "
        "qdb.dump(path) or qdb.dumpToBackup()",
        limit);
  };
  std::vector<Mutation> list;
  // The image is the header, the count and the encoded mutations; the count
  // is left out of the running total and checked on the image itself.
  std::uint64_t bytes = kSnapshotHeaderSize;
  ByteBuf scratch;
  Result<> streamed = stream_dump_view(reach, view, [&](Mutation m) -> Result<> {
    scratch.clear();
    encode_mutation(scratch, m);
    if (__builtin_add_overflow(bytes, scratch.size(), &bytes) || bytes > limit) return Unexpected(too_large());
    if (scratch.capacity() > (std::size_t{1} << 20)) scratch = ByteBuf();
    list.push_back(std::move(m));
    return {};
  });
  (void)reach([&](Database& db) -> Result<> {
    db.dumps().end_read_snapshot(view);
    return {};
  });
  QDB_TRY(std::move(streamed));
  std::vector<std::uint8_t> image = encode_mutations(list, 0);
  if (image.size() > limit) return Unexpected(too_large());
  return image;
}

Result<BackupDump> Dumps::dump_to_backup() { return dump_to_backup(self_access()); }

namespace {

// The backup directory's place for a new hand-over file, with the stale ones
// pruned, once the database passed its checks.
Result<DumpPlace> new_backup_place(const DatabaseAccessor& reach, bool follower) {
  std::optional<std::string> dir;
  std::shared_ptr<FileSystem> fs;
  QDB_TRY(reach([&](Database& db) -> Result<> {
    if (follower) {
      QDB_TRY(db.check_replication_enabled());
      if (!db.change_feed()) return Unexpected(db.missing_stream_error());
    }
    if (!db.options().path) return Unexpected(no_directory_error());
    QDB_TRY(db.check_storage_healthy());
    dir = db.options().path;
    fs = db.file_system();
    return {};
  }));
  // The directories are made outside the database's lock.
  DumpPlace place = QDB_TRY(place_backup_dump(*fs, *dir, next_backup_dump_name()));
  prune_stale_dumps(place, kStaleDumpAge);
  return place;
}

}  // namespace

Result<BackupDump> Dumps::dump_to_backup(const DatabaseAccessor& reach) {
  DumpPlace place = QDB_TRY(new_backup_place(reach, false));
  DumpView view = QDB_TRY(take_dump_view(reach, false));
  QDB_TRY(write_view(reach, view, place));
  const std::uint64_t size = QDB_TRY(place.fs().file_size(place.name()));
  return BackupDump{place.path(), size};
}

Result<ReplicationSnapshot> Dumps::replication_snapshot() { return replication_snapshot(self_access()); }

Result<ReplicationSnapshot> Dumps::replication_snapshot(const DatabaseAccessor& reach) {
  return write_replication_snapshot(reach, true);
}

Result<ReplicationSnapshot> Dumps::write_replication_snapshot(const DatabaseAccessor& reach, bool switches) {
  DumpPlace place = QDB_TRY(new_backup_place(reach, switches));
  DumpView view = QDB_TRY(take_dump_view(reach, true));
  ReplicationSnapshot out;
  out.stream_position = view.stream_position;
  out.lsn = view.last_lsn;
  // A replica must never start ahead of what this instance keeps after a
  // crash: whatever the durability mode, the log is durable through the
  // view's LSN before the image exists.
  std::shared_ptr<DurabilityWatermark> watermark;
  QDB_TRY(reach([&](Database& db) -> Result<> {
    if (db.c_->commit_log_ != nullptr) watermark = db.c_->commit_log_->watermark();
    return {};
  }));
  if (watermark && view.last_lsn > 0) {
    if (auto durable = watermark->make_durable(view.last_lsn); !durable) {
      (void)reach([&](Database& db) -> Result<> {
        db.dumps().end_read_snapshot(view);
        return {};
      });
      return Unexpected(std::move(durable.error()));
    }
  }
  QDB_TRY(write_view(reach, view, place));
  out.bytes = QDB_TRY(place.fs().file_size(place.name()));
  out.path = place.path();
  return out;
}

Result<std::string> Dumps::resolve_backup_dump(std::string_view path) const {
  return qdb::resolve_backup_dump(*db_.fs_, db_.options_.path, path);
}

Result<DumpChunk> Dumps::read_dump_chunk(std::string_view path, std::uint64_t offset, std::uint64_t length) const {
  return qdb::read_dump_chunk(*db_.fs_, db_.options_.path, path, offset, length);
}

Result<> Dumps::delete_backup_dump(std::string_view path) const {
  return qdb::delete_backup_dump(*db_.fs_, db_.options_.path, path);
}

Result<std::string> Dumps::dump_to_backup_named(std::string_view name) {
  if (!db_.options_.path) {
    return Unexpected(query_error("a dump into the backup directory needs a durable database: this one has no storage directory"));
  }
  DumpPlace place = QDB_TRY(place_backup_dump(*db_.fs_, *db_.options_.path, name));
  const DatabaseAccessor reach = self_access();
  DumpView view = QDB_TRY(take_dump_view(reach, false));
  QDB_TRY(write_view(reach, view, place));
  return place.path();
}

}  // namespace qdb
