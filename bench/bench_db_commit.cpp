// Units of work committed through the database, on a scratch directory of the
// real disk, against SQLite in WAL mode doing the same job with the same
// number of committers and a page cache as large as ours:
// - small units (one labelled node with two properties, one unit per commit)
//   on 1 and on 8 threads, each durability mode against the SQLite mode that
//   promises the same: sync and group durability (the commit is on stable
//   storage before it is acknowledged) against synchronous=FULL; buffered
//   durability (nothing synced at commit) against synchronous=OFF, and
//   against NORMAL, which in WAL mode syncs only at its checkpoints. Group
//   commit must give at least twice SQLite's commits per second at eight
//   committers, and one data sync must serve at least 0.9 of the committers
//   ("commits_per_sync", counted through the file layer);
// - the net-effect reduction of a unit that writes one property 10^4 times
//   (goal: under 1 ms), against the same last-write-wins reduction through a
//   std::unordered_map.
//
// Threads share the database the way the server does: one writer at a time
// behind a gate; with group durability a committer waits for the log outside
// the gate, so one data sync serves every committer queued. SQLite's eight
// threads share one connection behind the same kind of gate (eight
// connections of one file would only meet in its busy handler's sleeps).
// Every figure is the wall time of warm, repeated iterations.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/commit.h"
#include "db/database.h"
#include "paged/cache.h"
#include "storage/commit_log.h"
#include "store/graph.h"
#include "util/env.h"

namespace {

using namespace qdb;
using Clock = std::chrono::steady_clock;

QDB_BENCH_GOAL("commit_sync_1t", 1.0, "SQLite WAL synchronous=FULL");
QDB_BENCH_GOAL("commit_sync_8t", 1.0, "SQLite WAL synchronous=FULL");
QDB_BENCH_GOAL("commit_group_1t", 1.0, "SQLite WAL synchronous=FULL");
// Twice SQLite's commits per second: half its time.
QDB_BENCH_GOAL("commit_group_8t", 0.5, "SQLite WAL synchronous=FULL");
QDB_BENCH_GOAL("commit_nosync_1t", 1.0, "SQLite WAL synchronous=OFF");
QDB_BENCH_GOAL("commit_nosync_8t", 1.0, "SQLite WAL synchronous=OFF");
QDB_BENCH_GOAL("commit_nosync_normal_1t", 1.0, "SQLite WAL synchronous=NORMAL");
QDB_BENCH_GOAL("commit_nosync_normal_8t", 1.0, "SQLite WAL synchronous=NORMAL");
QDB_BENCH_COUNTER_GOAL("commit_group_8t/ours/", "commits_per_sync", 0.9 * 8, "0.9 x 8 committers");

constexpr int kCommitsPerIteration = 256;

std::string fresh_dir(const char* what) {
  static std::atomic<int> n{0};
  const std::string d = bench_scratch_dir() + "/" + what + std::to_string(n++);
  std::filesystem::remove_all(d);
  return d;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs one round of `commit` kCommitsPerIteration times over `threads`
// threads; its wall time.
template <class Commit>
double run_round(int threads, Commit& commit) {
  std::atomic<int> left{kCommitsPerIteration};
  const auto t = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) commit();
      });
    }
  }
  return seconds_since(t);
}

// An untimed warm-up round (files grown, caches filled, the first sync
// done), then `warmed()`, then one timed round per iteration.
template <class Commit, class Warmed>
void run_threads(benchmark::State& state, int threads, Commit&& commit, Warmed&& warmed) {
  run_round(threads, commit);
  warmed();
  std::int64_t commits = 0;
  for (auto _ : state) {
    state.SetIterationTime(run_round(threads, commit));
    commits += kCommitsPerIteration;
  }
  state.SetItemsProcessed(commits);
}

// --- ours ------------------------------------------------------------------------

// The process's file layer, counting the data syncs of the commit log's
// files (wal.log and its sealed segments).
class CountedFile final : public File {
 public:
  CountedFile(std::unique_ptr<File> f, std::atomic<std::uint64_t>* syncs) : f_(std::move(f)), syncs_(syncs) {}
  Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) const override { return f_->read_at(o, out); }
  Result<> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override { return f_->write_at(o, d); }
  Result<> append(std::span<const std::uint8_t> d) override { return f_->append(d); }
  Result<> sync() override {
    count();
    return f_->sync();
  }
  Result<> data_sync() override {
    count();
    return f_->data_sync();
  }
  Result<std::uint64_t> size() const override { return f_->size(); }
  Result<> truncate(std::uint64_t n) override { return f_->truncate(n); }

 private:
  void count() {
    if (syncs_ != nullptr) syncs_->fetch_add(1, std::memory_order_relaxed);
  }
  std::unique_ptr<File> f_;
  std::atomic<std::uint64_t>* syncs_;
};

class CountingFileSystem final : public FileSystem {
 public:
  explicit CountingFileSystem(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}
  std::uint64_t log_syncs() const { return syncs_.load(std::memory_order_relaxed); }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms) override {
    std::unique_ptr<File> f = QDB_TRY(fs_->open(path, mode, perms));
    const std::string name = std::filesystem::path(path).filename().string();
    const bool log = name.starts_with("wal") && name.ends_with(".log");
    return std::unique_ptr<File>(std::make_unique<CountedFile>(std::move(f), log ? &syncs_ : nullptr));
  }
  Result<> create_dir(const std::string& p, std::uint32_t perms) override { return fs_->create_dir(p, perms); }
  Result<> sync_dir(const std::string& p) override { return fs_->sync_dir(p); }
  Result<> rename(const std::string& a, const std::string& b) override { return fs_->rename(a, b); }
  Result<> remove(const std::string& p) override { return fs_->remove(p); }
  Result<> remove_dir(const std::string& p) override { return fs_->remove_dir(p); }
  Result<std::vector<std::string>> list(const std::string& d) override { return fs_->list(d); }
  Result<std::uint64_t> file_size(const std::string& p) override { return fs_->file_size(p); }
  Result<EntryKind> entry_kind(const std::string& p) override { return fs_->entry_kind(p); }
  Result<std::unique_ptr<FileLock>> lock(const std::string& p) override { return fs_->lock(p); }
  Result<FileStatus> stat(const std::string& p) override { return fs_->stat(p); }
  Result<> rename_no_replace(const std::string& a, const std::string& b) override {
    return fs_->rename_no_replace(a, b);
  }
  Result<std::string> canonical(const std::string& p) override { return fs_->canonical(p); }
  Result<std::shared_ptr<FileSystem>> beneath(const std::string& d) override { return fs_->beneath(d); }

 private:
  std::shared_ptr<FileSystem> fs_;
  std::atomic<std::uint64_t> syncs_{0};
};

void ours_commits(benchmark::State& state, Durability durability, int threads) {
  const MapEnv env;  // the default engine
  DatabaseOptions o = DatabaseOptions::durable(fresh_dir("ours"), env);
  o.durability = durability;
  const auto fs = std::make_shared<CountingFileSystem>(posix_file_system());
  std::unique_ptr<Database> db = must(Database::open_with_options("bench", std::move(o), fs, env));
  {
    DatabaseSettings settings = db->settings();
    settings.defer_group_sync = true;
    db->set_settings(settings);
  }
  const std::shared_ptr<DurabilityWatermark> watermark = db->commit_log()->watermark();
  const std::vector<std::string> labels{"Person"};
  std::mutex gate;
  std::atomic<std::int64_t> next{0};
  std::uint64_t syncs_before = 0;
  std::int64_t commits_before = 0;
  run_threads(
      state, threads,
      [&] {
        const std::int64_t i = next.fetch_add(1, std::memory_order_relaxed);
        std::optional<std::uint64_t> wait;
        {
          std::lock_guard lock(gate);
          must(db->create_node(labels, {{"id", Value::integer(i)}, {"name", Value::string("person name")}}),
               "commit");
          wait = db->take_durability_barrier();
        }
        if (wait) must(watermark->make_durable(*wait), "durable wait");
      },
      [&] {
        syncs_before = fs->log_syncs();
        commits_before = next.load();
      });
  state.counters["nodes"] = static_cast<double>(db->graph().node_count());
  if (durability != Durability::Buffered) {
    const std::uint64_t syncs = fs->log_syncs() - syncs_before;
    state.counters["commits_per_sync"] =
        static_cast<double>(next.load() - commits_before) / static_cast<double>(std::max<std::uint64_t>(syncs, 1));
  }
}

// --- SQLite ------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* prop = nullptr;

  explicit Sqlite(const char* synchronous) {
    const std::string path = fresh_dir("sqlite") + ".db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::abort();
    }
    // A page cache as large as ours (a negative cache_size is in KiB).
    const std::uint64_t cache_kib = must(PageCache::shared(), "page cache")->capacity() / 1024;
    const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA cache_size=-") +
                              std::to_string(cache_kib) + "; PRAGMA synchronous=" + synchronous +
                              "; CREATE TABLE node(id INTEGER PRIMARY KEY, label TEXT NOT NULL);"
                              "  CREATE TABLE prop(node INTEGER NOT NULL, key TEXT NOT NULL, value,"
                              "    PRIMARY KEY(node, key)) WITHOUT ROWID;";
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    prepare("BEGIN", &begin);
    prepare("COMMIT", &commit);
    prepare("INSERT INTO node(id, label) VALUES (?, 'Person')", &node);
    prepare("INSERT INTO prop(node, key, value) VALUES (?, ?, ?)", &prop);
  }
  ~Sqlite() {
    for (sqlite3_stmt* s : {begin, commit, node, prop}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void prepare(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v2(db, sql, -1, out, nullptr) != SQLITE_OK) std::abort();
  }
  static void run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  // One node row and its two property rows in one transaction.
  void unit(std::int64_t id) {
    run(begin);
    sqlite3_bind_int64(node, 1, id);
    run(node);
    sqlite3_bind_int64(prop, 1, id);
    sqlite3_bind_text(prop, 2, "id", -1, SQLITE_STATIC);
    sqlite3_bind_int64(prop, 3, id);
    run(prop);
    sqlite3_bind_text(prop, 2, "name", -1, SQLITE_STATIC);
    sqlite3_bind_text(prop, 3, "person name", -1, SQLITE_STATIC);
    run(prop);
    run(commit);
  }
};

void sqlite_commits(benchmark::State& state, const char* synchronous, int threads) {
  Sqlite s(synchronous);
  std::mutex gate;
  std::atomic<std::int64_t> next{0};
  run_threads(
      state, threads,
      [&] {
        const std::int64_t i = next.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(gate);
        s.unit(i);
      },
      [] {});
}

void commit_sync_1t_ours(benchmark::State& s) { ours_commits(s, Durability::Sync, 1); }
void commit_sync_1t_ref(benchmark::State& s) { sqlite_commits(s, "FULL", 1); }
void commit_sync_8t_ours(benchmark::State& s) { ours_commits(s, Durability::Sync, 8); }
void commit_sync_8t_ref(benchmark::State& s) { sqlite_commits(s, "FULL", 8); }
void commit_group_1t_ours(benchmark::State& s) { ours_commits(s, Durability::Group, 1); }
void commit_group_1t_ref(benchmark::State& s) { sqlite_commits(s, "FULL", 1); }
void commit_group_8t_ours(benchmark::State& s) { ours_commits(s, Durability::Group, 8); }
void commit_group_8t_ref(benchmark::State& s) { sqlite_commits(s, "FULL", 8); }

// Neither side syncs at commit: OFF never syncs, NORMAL (in WAL mode) syncs
// only at its checkpoints, as our buffered log leaves syncing to its
// periodic syncer.
void commit_nosync_1t_ours(benchmark::State& s) { ours_commits(s, Durability::Buffered, 1); }
void commit_nosync_1t_ref(benchmark::State& s) { sqlite_commits(s, "OFF", 1); }
void commit_nosync_8t_ours(benchmark::State& s) { ours_commits(s, Durability::Buffered, 8); }
void commit_nosync_8t_ref(benchmark::State& s) { sqlite_commits(s, "OFF", 8); }
void commit_nosync_normal_1t_ref(benchmark::State& s) { sqlite_commits(s, "NORMAL", 1); }
void commit_nosync_normal_8t_ref(benchmark::State& s) { sqlite_commits(s, "NORMAL", 8); }

#define QDB_COMMIT_BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
QDB_COMMIT_BENCH(commit_sync_1t_ours, "commit_sync_1t/ours");
QDB_COMMIT_BENCH(commit_sync_1t_ref, "commit_sync_1t/ref");
QDB_COMMIT_BENCH(commit_sync_8t_ours, "commit_sync_8t/ours");
QDB_COMMIT_BENCH(commit_sync_8t_ref, "commit_sync_8t/ref");
QDB_COMMIT_BENCH(commit_group_1t_ours, "commit_group_1t/ours");
QDB_COMMIT_BENCH(commit_group_1t_ref, "commit_group_1t/ref");
QDB_COMMIT_BENCH(commit_group_8t_ours, "commit_group_8t/ours");
QDB_COMMIT_BENCH(commit_group_8t_ref, "commit_group_8t/ref");
QDB_COMMIT_BENCH(commit_nosync_1t_ours, "commit_nosync_1t/ours");
QDB_COMMIT_BENCH(commit_nosync_1t_ref, "commit_nosync_1t/ref");
QDB_COMMIT_BENCH(commit_nosync_8t_ours, "commit_nosync_8t/ours");
QDB_COMMIT_BENCH(commit_nosync_8t_ref, "commit_nosync_8t/ref");
QDB_COMMIT_BENCH(commit_nosync_1t_ours, "commit_nosync_normal_1t/ours");
QDB_COMMIT_BENCH(commit_nosync_normal_1t_ref, "commit_nosync_normal_1t/ref");
QDB_COMMIT_BENCH(commit_nosync_8t_ours, "commit_nosync_normal_8t/ours");
QDB_COMMIT_BENCH(commit_nosync_normal_8t_ref, "commit_nosync_normal_8t/ref");

// --- net effect of one property written 10^4 times -----------------------------------

constexpr int kWrites = 10000;

struct RepeatedWrites {
  std::vector<Mutation> pending;
  std::vector<UndoEntry> undo;
  RepeatedWrites() {
    const NodeId n(7);
    const PropKeyId k(3);
    for (int i = 0; i < kWrites; ++i) {
      pending.emplace_back(Mutation::SetNodeProp{n, k, Value::integer(i + 1)});
      undo.push_back(UndoEntry{UndoEntry::Inverse{i == 0 ? Mutation(Mutation::RemoveNodeProp{n, k})
                                                         : Mutation(Mutation::SetNodeProp{n, k, Value::integer(i)})}});
    }
  }
};

void net_effect_10k_ours(benchmark::State& state) {
  const RepeatedWrites w;
  for (auto _ : state) {
    NetEffect e = net_effect(w.pending, w.undo, {});
    if (e.mutations.size() != 1) std::abort();
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(net_effect_10k_ours)->Name("net_effect_10k/ours")->Unit(benchmark::kMicrosecond);

// The least the job takes: the last write of each (node, key) kept in a hash
// map, then copied out.
void net_effect_10k_ref(benchmark::State& state) {
  const RepeatedWrites w;
  for (auto _ : state) {
    std::unordered_map<std::uint64_t, std::size_t> last;
    last.reserve(16);
    for (std::size_t i = 0; i < w.pending.size(); ++i) {
      const auto& s = std::get<Mutation::SetNodeProp>(w.pending[i].op);
      last.insert_or_assign(s.node.value << 32 | s.key.value, i);
    }
    std::vector<Mutation> out;
    for (const auto& [key, i] : last) out.push_back(w.pending[i]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(net_effect_10k_ref)->Name("net_effect_10k/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
