// Restore from a dump, engine conversion and the in-place reopen that both
// end with. The contents are replaced inside the running object, so every
// holder of the database keeps a valid one.
//
// Durable order, and what a crash between the steps leaves:
// - RESIDENT and HYBRID: the new snapshot.qdb (the dump's own bytes, copied
//   while they are applied once) is published with a watermark at or above
//   the log's last LSN, so the old log's frames are skipped when
//   the directory reopens; only then is the log reset. A replica bootstrap,
//   whose image must start at watermark 0, publishes at the log's last LSN
//   first, resets the log, and then lowers the watermark to 0.
// - PAGED: the new store is built whole in "nimbrel.build" (durable before
//   anything else changes) and swapped in; storage.meta follows, then the
//   log reset. When the new store's watermark lies below the old log's last
//   LSN, the log is reset before the swap, so no old frame can ever be
//   replayed onto the new image.
// - Conversions write the whole database as snapshot.qdb first and switch
//   storage.meta next, or build "nimbrel.build" and swap it in; the old
//   engine's files go last.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "db/apply.h"
#include "db/change_feed.h"
#include "db/database.h"
#include "db/restore.h"
#include "db/contents.h"
#include "db/indexed_graph.h"
#include "db/open_directories.h"
#include "db/restore_runs.h"
#include "db/seed_log.h"
#include "index/index_kinds.h"
#include "paged/builder.h"
#include "paged/cache.h"
#include "paged/paged_graph.h"
#include "storage/confined_fs.h"
#include "storage/log_files.h"
#include "storage/log_format.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "storage/storage_meta.h"
#include "util/thread_name.h"
#include "util/worker_pool.h"
#include "store/property_maintenance.h"
#include "db/dumps.h"
#include "db/checkpoint.h"
#include "db/directory_files.h"

namespace qdb {

Restores::Restores(Database& db) : db_(db), guard_(db.guard_), c_(db.c_) {}
Restores Database::restores() { return Restores(*this); }
namespace {

constexpr ReleaseVersion kMetaRelease{2, 0, 0};

// --- a dump opened inside the dump root ----------------------------------------------

// One open dump shared by every reader the snapshot reader opens.
class SharedDumpFile final : public File {
 public:
  SharedDumpFile(std::shared_ptr<File> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file_->read_at(offset, out);
  }
  Result<> write_at(std::uint64_t, std::span<const std::uint8_t>) override { return read_only(); }
  Result<> append(std::span<const std::uint8_t>) override { return read_only(); }
  Result<> sync() override { return {}; }
  Result<std::uint64_t> size() const override { return file_->size(); }
  Result<> truncate(std::uint64_t) override { return read_only(); }

 private:
  Result<> read_only() const { return Unexpected(EngineError::io_errno(EBADF, path_)); }
  std::shared_ptr<File> file_;
  std::string path_;
};

// The file layer the snapshot reader sees for a confined dump: the one file
// opened when the path was checked, whatever name it asks for, and nothing
// else, so nothing swapped in after the checks can be read instead.
class DumpFileSystem final : public FileSystem {
 public:
  DumpFileSystem(std::shared_ptr<File> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::unique_ptr<File>> open(const std::string&, OpenMode mode, std::uint32_t) override {
    if (mode != OpenMode::Read) return refuse();
    return std::unique_ptr<File>(std::make_unique<SharedDumpFile>(file_, path_));
  }
  Result<> create_dir(const std::string&, std::uint32_t) override { return refuse(); }
  Result<> sync_dir(const std::string&) override { return refuse(); }
  Result<> rename(const std::string&, const std::string&) override { return refuse(); }
  Result<> remove(const std::string&) override { return refuse(); }
  Result<std::vector<std::string>> list(const std::string&) override { return refuse(); }
  Result<std::uint64_t> file_size(const std::string&) override { return file_->size(); }
  Result<EntryKind> entry_kind(const std::string&) override { return EntryKind::Regular; }
  Result<std::unique_ptr<FileLock>> lock(const std::string&) override { return refuse(); }
  Result<FileStatus> stat(const std::string&) override {
    FileStatus st;
    st.kind = EntryKind::Regular;
    st.size = QDB_TRY(file_->size());
    return st;
  }
  Result<std::string> canonical(const std::string&) override { return refuse(); }
  Result<std::shared_ptr<FileSystem>> beneath(const std::string&) override { return refuse(); }

 private:
  Unexpected refuse() const { return Unexpected(EngineError::io_errno(EROFS, path_)); }
  std::shared_ptr<File> file_;
  std::string path_;
};

// A refusal of the caller's restore path: its fault, told in its words and
// naming none of the server's directories.
template <class... A>
EngineError refused(fmt::format_string<A...> f, A&&... a) {
  return query_error("{}: {}", kClientPathErrorCode, fmt::format(f, std::forward<A>(a)...));
}

EngineError outside_root(std::string_view path) { return refused("restore path '{}' is outside the dump root", path); }

// The part of an absolute path below the base, when it lies there.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (base == "/") return rest;
  if (rest.empty()) return rest;
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

// The text of an error's operating-system cause, or its own text.
std::string cause(const EngineError& e) { return e.os_error() != 0 ? std::strerror(e.os_error()) : e.text(); }

// Why a confined open of the dump failed, in the words of the restore path.
EngineError refused_open(FileSystem& root, std::string_view path, const std::vector<std::string>& parts,
                         const EngineError& e) {
  if (is_os_error(e, EISDIR) || is_os_error(e, EINVAL)) {
    return refused("restore path '{}' is not a regular file", path);
  }
  if (is_os_error(e, ELOOP) || is_os_error(e, ENOTDIR)) {
    // The open refused the path as a whole; the component to blame is found
    // for the message.
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      prefix = path_join(prefix, parts[i]);
      const auto kind = root.entry_kind(prefix);
      if (!kind) break;
      if (*kind == EntryKind::Other) {
        return refused("restore path '{}' passes through the symbolic link '{}'; name the dump file inside the "
                       "dump root itself",
                       path, parts[i]);
      }
      if (*kind != EntryKind::Directory && i + 1 < parts.size()) {
        return refused("restore path '{}': '{}' is not a directory", path, parts[i]);
      }
    }
    if (is_os_error(e, ELOOP)) {
      return refused("restore path '{}' passes through a symbolic link; name the dump file inside the dump root itself",
                     path);
    }
  }
  return client_path_error(e, "restore path", path, "the dump root");
}

struct OpenedDump {
  std::shared_ptr<File> file;
  std::string path;  // as messages show it
  std::uint64_t size = 0;
};

// Opens `path` for reading inside the dump root: relative to it, or absolute
// under it. The file is reached through the file layer's confined view of
// the root (FileSystem::beneath), so neither ".." nor a symbolic link (a
// planted one included) can lead out, and the file read is the file
// checked.
Result<OpenedDump> open_in_dump_root(FileSystem& fs, const std::string& root, std::string_view path) {
  if (path.empty()) return Unexpected(refused("restore needs the path of a dump inside the dump root"));
  if (path.find('\0') != std::string_view::npos) return Unexpected(refused("restore path contains a NUL byte"));
  const auto resolved = fs.canonical(root);
  if (!resolved) {
    // Nothing to restore from yet (a database's backup directory is made by
    // its first dump): the caller's request names no dump.
    if (is_os_error(resolved.error(), ENOENT)) {
      return Unexpected(refused("restore path '{}': the dump root holds no dumps yet", path));
    }
    return Unexpected(EngineError::io(fmt::format("dump root {} cannot be opened: {}", root, cause(resolved.error()))));
  }
  const std::string& canonical = *resolved;
  std::string_view rel = path;
  if (path.front() == '/') {
    auto inside = below(path, root);
    if (!inside) inside = below(path, canonical);
    if (!inside) return Unexpected(outside_root(path));
    rel = *inside;
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t slash = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, slash - at);
    if (part == "..") return Unexpected(refused("restore path '{}' leaves the dump root through '..'", path));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return Unexpected(refused("restore path '{}' names the dump root, not a dump file", path));

  const std::shared_ptr<FileSystem> dir = QDB_TRY(fs.beneath(canonical));
  std::string inside;
  for (const std::string& part : parts) inside = path_join(inside, part);
  auto opened = dir->open(inside, OpenMode::Read);
  if (!opened) return Unexpected(refused_open(*dir, path, parts, opened.error()));
  OpenedDump out;
  out.file = std::shared_ptr<File>(std::move(*opened));
  out.path = path_join(canonical, inside);
  out.size = QDB_TRY(out.file->size());
  return out;
}

// --- contents a restore replaced ------------------------------------------------------

// Whether replaced contents hold only memory: no paged store or scratch
// directory, no log and no stream. Only those may go on another thread,
// since nothing else they own is shared with the new contents. A hybrid
// store only reads its values from the log: once the log has gone to the
// new contents, taking the store apart frees memory alone.
bool only_memory(const DatabaseContents& c) {
  return c.paged_ == nullptr && c.commit_log_ == nullptr && !c.scratch_dir_ && c.change_feed_ == nullptr &&
         c.stream_recovery_ == nullptr;
}

// Frees the contents a restore replaced on a thread of its own, off the
// restore's path: a resident store of millions of elements takes a while
// to take apart, and nothing reads it any more. One at a time: the next
// retirement waits for the last, so replaced stores never pile up.
class ContentsRetirer {
 public:
  // What is retired together goes in the order given.
  template <class... T>
  void retire(std::unique_ptr<T>... old) {
    state_.with([&](State& s) {
      if (s.worker != nullptr && s.pid != ::getpid()) {
        // A fork's copy of the handle: the thread ran in the parent, and
        // joining it here would wait forever.
        (void)s.worker.release();
      }
      s.worker.reset();  // joins
      s.pid = ::getpid();
      s.worker = std::make_unique<std::jthread>([... old = std::move(old)]() mutable {
        name_this_thread("qdb-retire");
        (old.reset(), ...);
      });
    });
  }

 private:
  struct State {
    std::unique_ptr<std::jthread> worker;
    pid_t pid = 0;
  };
  Mutex<State> state_;
};

ContentsRetirer& retirer() {
  static ContentsRetirer r;
  return r;
}

// Replaced contents that hold only memory are retired off the restore's
// path, with what else the restore is done with after them; others go
// here and now, in the order their destructor keeps.
template <class... T>
void drop_replaced(std::unique_ptr<DatabaseContents> old, std::unique_ptr<T>... also) {
  if (old != nullptr && !only_memory(*old)) old.reset();
  if (old == nullptr && ((also == nullptr) && ...)) return;
  retirer().retire(std::move(old), std::move(also)...);
}

using HeldFiles = std::vector<std::unique_ptr<File>>;

// The old snapshot and log files a restore unlinks, held open until they
// are retired: the last close of an unlinked file frees its blocks and
// cached pages (tens of milliseconds for a log of seeded values), which is
// then done off the restore's path. A file that cannot be opened is only
// not held.
std::unique_ptr<HeldFiles> hold_replaced_files(FileSystem& fs, const std::string& snapshot,
                                               const std::string& log_dir) {
  auto held = std::make_unique<HeldFiles>();
  const auto hold = [&](const std::string& path) {
    if (auto f = fs.open(path, OpenMode::Read)) held->push_back(std::move(*f));
  };
  hold(snapshot);
  hold(path_join(log_dir, kActiveLogName));
  if (auto ids = list_sealed_segments(fs, log_dir)) {
    for (std::uint64_t id : *ids) hold(path_join(log_dir, sealed_segment_name(id)));
  }
  return held;
}

// Removes snapshot.qdb once storage.meta names PAGED: before that, a crash
// reopens the old engine, which needs it.
Result<> drop_snapshot_file(FileSystem& fs, const std::string& dir) {
  if (auto r = fs.remove(path_join(dir, "snapshot.qdb")); !r && !is_os_error(r.error(), ENOENT)) return r;
  return fs.sync_dir(dir);
}

}  // namespace

// --- restore -----------------------------------------------------------------------

Result<> Restores::restore(std::string_view path) {
  if (db_.settings_.read_only_replica) return Unexpected(EngineError::read_only("a replica is restored with ALTER DATABASE … RESYNC"));
  QDB_TRY(db_.checkpoints().finish_background_flush(true));
  if (c_->unit_open_) return Unexpected(query_error("cannot restore while a transaction or statement is open"));
  std::string root;
  if (db_.options_.dump_root) {
    root = *db_.options_.dump_root;
  } else if (db_.options_.path) {
    root = path_join(*db_.options_.path, "backup");
  } else {
    return Unexpected(query_error("qdb.restore needs a dump root: this database has no storage directory and "
                                  "no dump_root is set"));
  }
  const OpenedDump dump = QDB_TRY(open_in_dump_root(*db_.fs_, root, path));
  return restore_source(SnapshotSource::file(std::make_shared<DumpFileSystem>(dump.file, dump.path), std::string(path)), dump.size,
                        false);
}

Result<> Restores::restore_from(const std::string& path, bool bootstrap) {
  if (c_->unit_open_) return Unexpected(query_error("cannot restore while a transaction or statement is open"));
  const std::uint64_t size = QDB_TRY(db_.fs_->file_size(path));
  return restore_source(SnapshotSource::file(db_.fs_, path), size, bootstrap);
}

Result<> Restores::restore_from_bytes(std::vector<std::uint8_t> bytes) {
  if (db_.settings_.read_only_replica) return Unexpected(EngineError::read_only("a replica is restored with ALTER DATABASE … RESYNC"));
  if (c_->unit_open_) return Unexpected(query_error("cannot restore while a transaction or statement is open"));
  QDB_TRY(db_.checkpoints().finish_background_flush(true));
  const std::uint64_t size = bytes.size();
  return restore_source(SnapshotSource::bytes(std::move(bytes)), size, false);
}

Result<> Restores::restore_source(const SnapshotSource& source, std::uint64_t size, bool bootstrap) {
  // A directory whose state is already in doubt is not built upon.
  QDB_TRY(guard_.check(c_->paged_, c_->commit_log_.get()));
  if (db_.options_.path && db_.options_.engine == StorageEngine::Paged && c_->paged_ != nullptr) {
    return paged_streaming_restore(source, bootstrap);
  }
  return restore_in_memory(source, size, bootstrap);
}

Result<> Restores::restore_in_memory(const SnapshotSource& source, std::uint64_t size, bool bootstrap) {
  if (size > db_.settings_.in_memory_restore_max_bytes) {
    return Unexpected(query_error("dump of {} bytes is larger than the {} bytes a restore into the {} engine may hold "
                                  "in memory; restore it into a PAGED database",
                                  size, db_.settings_.in_memory_restore_max_bytes,
                                  db_.options_.path ? storage_engine_name(db_.options_.engine) : "volatile"));
  }
  const Env& env = Env::process();
  // The whole dump is applied once, to contents of their own, so a dump
  // that fails to parse or to apply leaves this database untouched. A
  // durable database's staging holds what its reopen would: resident stores
  // with this database's settings.
  const DatabaseOptions& options = db_.options_;
  DatabaseOptions staging_options = options;
  if (options.path) {
    staging_options.path.reset();
    staging_options.engine = StorageEngine::Resident;
    staging_options.intern_values = options.intern_values && options.engine == StorageEngine::Resident;
  }
  std::unique_ptr<Database> staging = QDB_TRY(Database::open(db_.name_, staging_options, std::nullopt, db_.fs_, env));
  // The dump has the snapshot's layout: while it is read, its bytes become
  // the new snapshot.qdb, stamped past every frame of this database's log
  // so that none of them can ever be replayed onto it.
  std::optional<SnapshotCopy> copy;
  std::uint64_t last = 0;
  std::string snapshot_path;
  if (options.path) {
    if (c_->commit_log_ == nullptr) return Unexpected(corrupt("durable database {} has no commit log", db_.name_));
    const CommitLog& log = *c_->commit_log_;
    // A log cut below its recorded end still had those LSNs.
    last = std::max(log.next_lsn() == 0 ? 0 : log.next_lsn() - 1, log.recorded_end().value_or(0));
    snapshot_path = path_join(*options.path, "snapshot.qdb");
    copy.emplace(*db_.fs_, snapshot_path, last);
  }
  // Applied raw, as the open applies a snapshot: ids as the dump gives them,
  // no undo entries, no capture.
  staging->c_->replaying_ = true;
  staging->c_->adopt_values_ = true;
  staging->c_->intern_later_ = true;
  staging->c_->graph_.begin_bulk_load();
  // An element's properties come side by side: they are applied together,
  // in place when the batch holds the whole run, else gathered across the
  // seam between batches.
  std::vector<Mutation> carried;
  auto apply_carried = [&]() -> Result<> {
    if (carried.empty()) return {};
    auto applied = Applier(*staging).apply_prop_run(carried);
    carried.clear();
    return applied;
  };
  // A node comes with its labels side by side: in resident stores, while no
  // index covers a key (a dump's indexes come last), it is inserted with all
  // of them at once, as AddLabel one by one would leave it.
  std::vector<LabelId> labels;
  auto create_labelled = [&](std::span<const Mutation> run) -> Result<> {
    DatabaseContents& sc = *staging->c_;
    if (run.size() < 2 || sc.paged_ != nullptr || !sc.indexed_prop_keys_.empty()) {
      for (const Mutation& m : run) QDB_TRY(staging->apply_mutation(m));
      return {};
    }
    const NodeId node = run.front().as<Mutation::CreateNode>().node;
    labels.clear();
    for (const Mutation& m : run.subspan(1)) labels.push_back(m.as<Mutation::AddLabel>().label);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    NodeSlot slot = NodeSlot::live();
    slot.labels = LabelList::of(labels);
    QDB_TRY(sc.graph_.insert_node(node, std::move(slot)));
    for (LabelId l : labels) sc.label_index_.add(l, node);
    return {};
  };
  // A relationship comes with its properties side by side: in resident
  // stores it is inserted straight into the graph, then its values are set
  // as a run.
  auto create_with_props = [&](const Mutation::CreateRel& c, std::span<const Mutation> sets) -> Result<> {
    DatabaseContents& sc = *staging->c_;
    if (sc.paged_ != nullptr) {
      QDB_TRY(staging->apply_mutation(Mutation(Mutation::CreateRel{c})));
    } else {
      QDB_TRY(sc.graph_.insert_rel(c.rel, RelRecord{c.start, c.end, c.type}));
    }
    return Applier(*staging).apply_prop_run(sets);
  };
  // Index and constraint definitions are held until a mutation of another
  // kind comes or the dump ends (where a dump lists them): there, the
  // relationship lists are attached beside them while the indexes fill,
  // which read no list. Consecutive definitions of distinct index
  // kinds fill side by side too: a kind writes only its own set, and a fill
  // only reads the graph and the values. The answer is the first error in
  // the dump's order; what a failure leaves goes with the staging.
  std::vector<Mutation> definitions;
  std::vector<SecondaryIndexKind*> kinds;
  std::vector<Result<>> filled;
  auto apply_definitions = [&]() -> Result<> {
    DatabaseContents& sc = *staging->c_;
    const bool side_by_side =
        sc.replaying_ && sc.paged_ == nullptr && sc.fill_runs_ == nullptr && !staging->recording();
    Result<> applied;
    for (std::size_t i = 0; i < definitions.size() && applied;) {
      kinds.clear();
      while (side_by_side && i + kinds.size() < definitions.size()) {
        SecondaryIndexKind* kind = sc.index_kinds_.claimant(definitions[i + kinds.size()]);
        if (kind == nullptr || std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) break;
        kinds.push_back(kind);
      }
      if (kinds.size() < 2) {
        if (auto r = staging->apply_mutation(definitions[i]); !r) applied = Unexpected(std::move(r.error()));
        ++i;
        continue;
      }
      Applier(*staging).intern_staged_values();
      const DatabaseIndexedGraph graph(*staging);
      filled.assign(kinds.size(), Result<>{});
      const auto fill = [&](std::size_t k) { filled[k] = kinds[k]->apply(definitions[i + k], graph); };
      {
        PoolPass pass(WorkerPool::shared(), kinds.size() - 1, [&](std::size_t k) { fill(k + 1); });
        for (std::size_t k = pass.granted() + 1; k < kinds.size(); ++k) fill(k);
        fill(0);
      }
      staging->refresh_indexed_keys();
      staging->collect_index_repairs();
      for (Result<>& r : filled) {
        if (!r) {
          applied = std::move(r);
          break;
        }
      }
      i += kinds.size();
    }
    definitions.clear();
    return applied;
  };
  // The end of the run that starts at batch[i]: the mutations after it that
  // `more` accepts.
  const auto run_end = [](std::span<const Mutation> batch, std::size_t i, auto&& more) {
    std::size_t end = i + 1;
    while (end < batch.size() && more(batch[end])) ++end;
    return end;
  };
  auto visited = source.visit_ahead([&](std::span<Mutation> batch) -> Result<> {
    for (std::size_t i = 0; i < batch.size();) {
      if (!definitions.empty() && !batch[i].defines_index_or_constraint()) QDB_TRY(apply_definitions());
      if (const auto* create = std::get_if<Mutation::CreateRel>(&batch[i].op)) {
        QDB_TRY(apply_carried());
        std::size_t end = run_end(batch, i, [&](const Mutation& m) {
          const auto* set = std::get_if<Mutation::SetRelProp>(&m.op);
          return set != nullptr && set->rel == create->rel;
        });
        // A run that may go on in the next batch is left to the seam's
        // gathering below.
        if (end == batch.size()) end = i + 1;
        QDB_TRY(create_with_props(*create, batch.subspan(i + 1, end - i - 1)));
        i = end;
        continue;
      }
      if (const auto* create = std::get_if<Mutation::CreateNode>(&batch[i].op)) {
        QDB_TRY(apply_carried());
        const std::size_t end = run_end(batch, i, [&](const Mutation& m) {
          const auto* add = std::get_if<Mutation::AddLabel>(&m.op);
          return add != nullptr && add->node == create->node;
        });
        QDB_TRY(create_labelled(batch.subspan(i, end - i)));
        i = end;
        continue;
      }
      const std::optional<ElementRef> owner = batch[i].set_owner();
      if (!owner) {
        QDB_TRY(apply_carried());
        if (batch[i].defines_index_or_constraint() && staging->c_->graph_.bulk_loading()) {
          definitions.push_back(std::move(batch[i]));
        } else {
          QDB_TRY(staging->apply_mutation(batch[i]));
        }
        ++i;
        continue;
      }
      const std::size_t end = run_end(batch, i, [&](const Mutation& m) { return m.set_owner() == owner; });
      if (!carried.empty() && carried.front().set_owner() != owner) QDB_TRY(apply_carried());
      if (carried.empty() && end < batch.size()) {
        QDB_TRY(Applier(*staging).apply_prop_run(batch.subspan(i, end - i)));
      } else {
        std::move(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.begin() + static_cast<std::ptrdiff_t>(end),
                  std::back_inserter(carried));
        if (end < batch.size()) QDB_TRY(apply_carried());
      }
      i = end;
    }
    return {};
  }, copy ? &*copy : nullptr);
  // What came before a failure goes first, as it would have one by one.
  if (auto applied = apply_carried(); !applied) visited = Unexpected(std::move(applied.error()));
  if (!visited) {
    if (auto applied = apply_definitions(); !applied) visited = Unexpected(std::move(applied.error()));
  }
  if (!visited) {
    staging->c_->replaying_ = false;
    return Unexpected(std::move(visited.error()));
  }
  // A hybrid store's values are final once adopted (the definitions still
  // to come only read them): they are encoded as log records (checksummed
  // for the LSNs the reset log gives them) while the definitions are
  // applied, the snapshot published and the log reset; only their logging
  // must wait for the last two.
  const std::uint64_t watermark = bootstrap ? 0 : last;
  std::optional<TableSeedRecords> seed_records;
  if (options.path && options.engine == StorageEngine::Hybrid) {
    Applier(*staging).intern_staged_values();
    seed_records.emplace(*staging->c_->property_store_, watermark + 1);
  }
  Result<> attached;
  {
    // The attach runs on a thread of its own rather than the pool's, so
    // that its parts get pool threads too; without one, or with no
    // definitions, it follows them here.
    std::jthread attach;
    if (!definitions.empty()) {
      try {
        attach = std::jthread([&] {
          name_this_thread("qdb-attach");
          attached = staging->c_->graph_.finish_bulk_load();
        });
      } catch (const std::system_error&) {
      }
    }
    auto applied = apply_definitions();
    if (attach.joinable()) attach.join();
    staging->c_->replaying_ = false;
    QDB_TRY(std::move(applied));
  }
  QDB_TRY(std::move(attached));
  QDB_TRY(staging->c_->graph_.finish_bulk_load());
  Applier(*staging).intern_staged_values();
  staging->c_->adopt_values_ = false;
  staging->c_->graph_.rebuild_free_lists();
  staging->refresh_indexed_keys();
  if (!options.path) {
    drop_replaced(std::move(c_));
    swap_in_place(std::move(staging));
    return {};
  }

  // From here on the live database is taken apart: a failure leaves it
  // failed, and the directory reopens from what the steps left.
  const std::shared_ptr<ChangeFeed> stream = QDB_TRY(db_.stream_seam().stop_change_feed());
  std::unique_ptr<HeldFiles> replaced_files = hold_replaced_files(*db_.fs_, snapshot_path, c_->commit_log_->dir());
  auto published = [&]() -> Result<> {
    QDB_TRY(copy->publish());
    QDB_TRY(c_->commit_log_->reset(watermark + 1));
    // A replica's image starts at watermark 0, lowered only once no frame
    // of the old log is left to replay onto it.
    if (watermark < last) QDB_TRY(restamp_snapshot(*db_.fs_, snapshot_path, watermark));
    return {};
  }();
  if (!published) {
    guard_.mark_failed();
    return Unexpected(std::move(published.error()));
  }
  // The staged contents are what the reopen would read back: they take over
  // this database's emptied log and its directory. A hybrid store keeps its
  // values in the log: they move to a store over the directory and are
  // seeded into the log, as an open seeds a snapshot's.
  Database& n = *staging;
  CommitLog& log = *c_->commit_log_;
  auto reader = std::make_shared<CommitLogRecordReader>(&log);
  std::unique_ptr<PropertyStore> seeded_from;
  if (options.engine == StorageEngine::Hybrid) {
    auto values = [&]() -> Result<std::unique_ptr<PropertyStore>> {
      std::unique_ptr<PropertyStore> store =
          QDB_TRY(seed_hybrid_from_resident(*n.c_->property_store_, *options.path, options.property_cache_bytes,
                                            options.property_shapes, log, *reader, &*seed_records));
      store->set_log_reader(reader);
      return store;
    }();
    seed_records.reset();
    if (!values) {
      guard_.mark_failed();
      return Unexpected(std::move(values.error()));
    }
    // The resident store the values were seeded from holds only memory:
    // it is retired with the replaced contents.
    seeded_from = std::exchange(n.c_->property_store_, std::move(*values));
  }
  n.c_->commit_log_ = std::move(c_->commit_log_);
  n.c_->log_reader_ = std::move(reader);
  n.c_->property_store_->set_log_reader(n.c_->log_reader_);
  n.options_ = options;
  n.lease_ = std::exchange(db_.lease_, std::nullopt);
  n.settings_.read_only_replica = db_.settings_.read_only_replica;
  n.nimbrel_trace_ = db_.nimbrel_trace_;
  drop_replaced(std::move(c_), std::move(seeded_from), std::move(replaced_files));
  swap_in_place(std::move(staging));
  db_.stream_seam().restart_change_feed(stream);
  return {};
}

namespace {

// What the dry run of a dump's index definitions reads: a graph of no nodes.
class NoNodesGraph final : public IndexedGraph {
 public:
  Result<std::vector<NodeId>> nodes_with_label(LabelId) const override { return std::vector<NodeId>{}; }
  Result<std::optional<Value>> node_property(NodeId, PropKeyId) const override { return std::optional<Value>(); }
  Result<std::vector<PropertyEntry>> node_properties(NodeId) const override { return std::vector<PropertyEntry>{}; }
  Result<std::vector<RelId>> rels_of_type(RelTypeId) const override { return std::vector<RelId>{}; }
  Result<std::optional<Value>> rel_property(RelId, PropKeyId) const override { return std::optional<Value>(); }
};

}  // namespace

Result<> Restores::paged_streaming_restore(const SnapshotSource& source, bool bootstrap) {
  const std::string& dir = *db_.options_.path;
  const std::uint64_t last = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  const std::uint64_t floor = bootstrap ? 0 : last;
  // What the reopen's index fills need is kept as the dump passes.
  RestoreRuns runs(kRestoreRunBytes);
  // The indexes the dump defines are filled from the runs on a pool thread
  // while the store's lists and pages are built, when their fills need
  // nothing else (RestoreRuns::prefill_indexes).
  std::vector<Mutation> schema;
  const std::function<void(std::size_t)> prefill = [&](std::size_t) { runs.prefill_indexes(schema); };
  std::optional<PoolPass<std::function<void(std::size_t)>>> prefilling;
  // The decoded batches go to the builder as they are, no mutation moved
  // or wrapped on the way.
  auto built = bulk_build_paged(dir, floor, [&](BulkBuilder& builder) -> Result<> {
    // The dump's index definitions are applied as read to index sets of
    // their own over no nodes: one its kind refuses (a name already covering
    // another property, say) refuses the restore before the store that the
    // reopen would fail on replaces the database's.
    const IndexKindRegistry declared = standard_index_kinds();
    const NoNodesGraph no_nodes;
    QDB_TRY(source.visit_ahead([&](std::span<Mutation> batch) -> Result<> {
      for (const Mutation& m : batch) {
        if (declared.claimant(m) != nullptr) QDB_TRY(declared.apply(m, no_nodes));
        runs.note(m);
        QDB_TRY(builder.apply(m));
      }
      return {};
    }));
    runs.finish();
    schema = builder.graph().schema().mutations;
    if (runs.usable() && !schema.empty()) prefilling.emplace(WorkerPool::shared(), 1, prefill);
    return {};
  });
  if (prefilling) {
    prefilling->wait();
    if (prefilling->granted() == 0 && built) prefill(0);
  }
  if (!built) {
    // A dump that failed part-way leaves nothing behind.
    (void)remove_dir_if_present(*db_.fs_, path_join(dir, "nimbrel.build"));
    return Unexpected(std::move(built.error()));
  }
  const std::shared_ptr<ChangeFeed> stream = QDB_TRY(db_.stream_seam().stop_change_feed());
  if (auto r = reopen_after_restore(dir, *built, floor + 1, &runs); !r) {
    guard_.mark_failed();
    return r;
  }
  db_.stream_seam().restart_change_feed(stream);
  return {};
}

Result<std::string> Restores::bulk_build_paged(const std::string& dir, std::uint64_t floor,
                                               const MutationProducer& producer) {
  return bulk_build_paged(dir, floor, [&](BulkBuilder& builder) -> Result<> {
    return producer([&](Mutation m) -> Result<> { return builder.apply(m); });
  });
}

Result<std::string> Restores::bulk_build_paged(const std::string& dir, std::uint64_t floor,
                                               const std::function<Result<>(BulkBuilder&)>& feed) {
  const std::string build = path_join(dir, "nimbrel.build");
  QDB_TRY(remove_dir_if_present(*db_.fs_, build));
  std::shared_ptr<PageCache> cache = QDB_TRY(PageCache::shared());
  std::unique_ptr<PagedGraph> graph =
      QDB_TRY(PagedGraph::open(db_.fs_, build, std::move(cache), kGraphManifestKeep, kGraphMaxPackPages));
  std::unique_ptr<BulkBuilder> builder = QDB_TRY(BulkBuilder::create(
      std::move(graph), db_.fs_, path_join(build, "sort"), kRestoreBatchBytes, kRestoreRunRecords));
  QDB_TRY(feed(*builder));
  graph = QDB_TRY(builder->build(floor));
  graph.reset();
  // The store is complete and durable before anything depends on it.
  QDB_TRY(db_.fs_->sync_dir(build));
  return build;
}

Result<> Restores::build_paged_store(const std::string& dir, const MutationProducer& producer, std::uint64_t floor,
                                     CommitLog& log) {
  auto built = bulk_build_paged(dir, floor, producer);
  if (!built) {
    (void)remove_dir_if_present(*db_.fs_, path_join(dir, "nimbrel.build"));
    return Unexpected(std::move(built.error()));
  }
  const std::uint64_t last = log.next_lsn() == 0 ? 0 : log.next_lsn() - 1;
  const bool reset_first = floor < last;
  if (reset_first) QDB_TRY(log.reset(floor + 1));
  QDB_TRY(reopen_store_after_restore(dir, *built));
  QDB_TRY(StorageMeta::write(*db_.fs_, dir, StorageEngine::Paged, kMetaRelease));
  QDB_TRY(drop_snapshot_file(*db_.fs_, dir));
  if (!reset_first) QDB_TRY(log.reset(floor + 1));
  return {};
}

Result<> Restores::reopen_after_restore(const std::string& dir, const std::string& built, std::uint64_t next_lsn,
                                        const RestoreRuns* runs) {
  QDB_TRY(db_.checkpoints().finish_background_flush(true));
  const std::uint64_t last = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  const bool reset_first = c_->commit_log_ != nullptr && next_lsn - 1 < last;
  if (reset_first) {
    // The new store lies below frames of the old log: the log goes first.
    // What the old store still needed from it is flushed into it before,
    // where the paged flush can.
    QDB_TRY(db_.checkpoints().flush_paged_now());
    QDB_TRY(c_->commit_log_->reset(next_lsn));
  }
  QDB_TRY(reopen_store_after_restore(dir, built));
  QDB_TRY(StorageMeta::write(*db_.fs_, dir, StorageEngine::Paged, kMetaRelease));
  db_.options_.engine = StorageEngine::Paged;
  QDB_TRY(drop_snapshot_file(*db_.fs_, dir));
  if (c_->commit_log_ != nullptr && !reset_first) QDB_TRY(c_->commit_log_->reset(next_lsn));
  QDB_TRY(reopen_in_place(StorageEngine::Paged, runs));
  return db_.checkpoints().checkpoint();
}

Result<> Restores::reopen_in_place(StorageEngine engine, const RestoreRuns* runs) {
  DatabaseOptions o = db_.options_;
  o.engine = engine;
  c_->property_store_ = std::make_unique<PropertyStore>(std::nullopt, 0, db_.options_.property_shapes);
  c_->log_reader_.reset();
  c_->commit_log_.reset();
  c_->graph_ = GraphStore();
  c_->paged_ = nullptr;
  std::optional<std::string> lease = std::exchange(db_.lease_, std::nullopt);
  std::unique_ptr<Database> fresh =
      QDB_TRY(Database::open_restored(db_.name_, std::move(o), std::move(lease), db_.fs_, Env::process(), runs));
  // What is left of the old contents (their indexes, the last handles of the
  // replaced store's removed files) holds only memory by now: it goes off
  // the restore's path.
  drop_replaced(std::move(c_));
  swap_in_place(std::move(fresh));
  return {};
}

// --- engine conversion -------------------------------------------------------------

Result<std::optional<std::string>> Restores::upgrade_to_paged(bool take_backup) {
  if (!db_.options_.path || db_.options_.engine == StorageEngine::Paged || db_.settings_.read_only_replica) return std::nullopt;
  std::optional<std::string> backup;
  if (take_backup) {
    const std::uint64_t seconds = db_.clock_->wall_nanos() / 1000000000;
    const std::string name =
        fmt::format("pre-upgrade-{}-{}.qdb", storage_engine_setting_name(db_.options_.engine), seconds);
    backup = QDB_TRY(db_.dumps().dump_to_backup_named(name));
  }
  QDB_TRY(convert_engine(StorageEngine::Paged));
  return backup;
}

Result<bool> Restores::convert_engine(StorageEngine target) {
  QDB_TRY(guard_.check(c_->paged_, c_->commit_log_.get()));
  if (c_->change_feed_ && target != db_.options_.engine) {
    return Unexpected(query_error("turn the change stream off before changing the storage engine"));
  }
  if (c_->unit_open_) return Unexpected(query_error("cannot change storage engine while a transaction or statement is open"));
  QDB_TRY(db_.checkpoints().finish_background_flush(true));
  if (!c_->pending_.empty() || !c_->undo_log_.empty()) {
    guard_.mark_failed();
    return Unexpected(corrupt("storage engine change found work outside an open unit"));
  }
  if (!db_.options_.path) {
    if (target == StorageEngine::Hybrid) {
      return Unexpected(query_error("the Hybrid storage engine requires a durable database directory"));
    }
    return false;
  }
  const std::string dir = *db_.options_.path;
  if (target == db_.options_.engine) {
    QDB_TRY(StorageMeta::write(*db_.fs_, dir, target, kMetaRelease));
    return false;
  }
  if (target == StorageEngine::Paged) {
    QDB_TRY(convert_to_paged(dir));
    return true;
  }
  if (db_.options_.engine == StorageEngine::Paged) {
    QDB_TRY(convert_from_paged(target));
    return true;
  }
  QDB_TRY(convert_through_snapshot(target));
  return true;
}

Result<> Restores::convert_to_paged(const std::string& dir) {
  const std::uint64_t floor = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  auto built = bulk_build_paged(dir, floor, all_mutations_producer(db_));
  if (!built) {
    (void)remove_dir_if_present(*db_.fs_, path_join(dir, "nimbrel.build"));
    return Unexpected(std::move(built.error()));
  }
  if (auto r = reopen_after_restore(dir, *built, floor + 1); !r) {
    guard_.mark_failed();
    return r;
  }
  return {};
}

Result<> Restores::convert_from_paged(StorageEngine target) {
  QDB_TRY(convert_through_snapshot(target));
  (void)remove_dir_if_present(*db_.fs_, path_join(*db_.options_.path, "nimbrel"));
  return {};
}

// The database written whole as snapshot.qdb at the log's last LSN, then
// storage.meta switched, the log reset and the directory reopened with the
// target engine, whose open builds its stores from the snapshot. The image
// is streamed, never held whole.
Result<> Restores::convert_through_snapshot(StorageEngine target) {
  const std::string dir = *db_.options_.path;
  const StorageEngine current = db_.options_.engine;
  const std::uint64_t watermark = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  const std::uint64_t estimate = dump_count_estimate(db_, db_.node_id_bound(), db_.rel_id_bound(), 0);
  if (auto w = write_snapshot_streamed(*db_.fs_, path_join(dir, "snapshot.qdb"), watermark, estimate,
                                       all_mutations_producer(db_));
      !w) {
    guard_.mark_failed();
    return Unexpected(std::move(w.error()));
  }
  if (auto w = StorageMeta::write(*db_.fs_, dir, target, kMetaRelease); !w) {
    // Only a record still naming the current engine leaves this database
    // what the directory opens as.
    auto back = StorageMeta::load_checked(*db_.fs_, dir);
    if (!back || !*back || **back != current) guard_.mark_failed();
    return Unexpected(std::move(w.error()));
  }
  if (c_->commit_log_ != nullptr) {
    if (auto r = c_->commit_log_->reset(watermark + 1); !r) {
      guard_.mark_failed();
      return r;
    }
  }
  if (auto r = reopen_in_place(target); !r) {
    guard_.mark_failed();
    return r;
  }
  return {};
}


}  // namespace qdb
