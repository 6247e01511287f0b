// The commit log and snapshots against the work they cannot avoid, on a
// scratch directory of the real disk:
// - sync-mode commits against a raw pwrite + fdatasync of the same frame, and
//   with 1, 8 and 64 committers against the raw fsync rate measured in the
//   same run;
// - group commit: the time per data sync against a raw fdatasync (the goal:
//   0.9 x commits-per-sync x the fsync rate), and commits per sync on 16
//   threads;
// - each mode against SQLite in WAL mode at the matching synchronous level
//   (sync/FULL, group/NORMAL, buffered/OFF);
// - buffered appends against pwrite bandwidth;
// - the frame checksum (FNV-1a) against XXH64 and memcpy;
// - recovery against a sequential read plus FNV-1a of the same bytes;
// - snapshot writing and streaming reading against cp + fsync of a file of
//   the same size, with the reader's heap high-water mark.
#include <fcntl.h>
#include <malloc.h>
#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#endif
#include <sqlite3.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "storage/commit_log.h"
#include "storage/log_format.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"

namespace {

using namespace qdb;
using Clock = std::chrono::steady_clock;

// Each goal's name is the part before /ours and /ref in the benchmarks registered further down, so
// renaming a benchmark means renaming its goal too.
QDB_BENCH_GOAL("wal_sync_commit", 1.2, "raw pwrite + fdatasync of the frame");
// Goals stated as a rate turn into a time ratio by taking the inverse: 0.9 of the fsync rate
// allows 1 / 0.9, about 1.11 times the reference's time per sync, and 0.7 of the pwrite bandwidth
// allows about 1.43 times its time.
QDB_BENCH_GOAL("wal_group_sync_16", 1.0 / 0.9, "raw fdatasync (0.9 x commits-per-sync x fsync rate)");
QDB_BENCH_GOAL("wal_buffered_append", 1.0 / 0.7, "pwrite of the same frames");
QDB_BENCH_GOAL("wal_recovery", 1.5, "sequential read + FNV-1a of the log");
QDB_BENCH_GOAL("wal_snapshot_write", 2.0, "cp + fsync of a file of the same size");
QDB_BENCH_GOAL("wal_snapshot_read", 2.0, "cp + fsync of a file of the same size");

// Gives a path at which nothing exists and leaves creating it to the caller. The counter is shared
// by all names, so two calls in a row give, say, raw0 and then cp1, and no two calls in a process
// return the same path. Whatever an earlier run left at that path is removed first.
std::string fresh_dir(const char* what) {
  static std::atomic<int> n{0};
  const std::string d = bench_scratch_dir() + "/" + what + std::to_string(n++);
  std::filesystem::remove_all(d);
  return d;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A unit of work of a typical size: a node and three properties.
std::vector<Mutation> unit(std::uint64_t i, std::size_t value_bytes = 64) {
  // Only the string property follows value_bytes; the other three mutations stay small, so a
  // caller sets the frame size through this one argument (64 by default, 200 for the recovery log,
  // 4000 for buffered appends).
  return {Mutation(Mutation::CreateNode{NodeId(i)}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(1), Value::string(std::string(value_bytes, 'v'))}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(2), Value::integer(static_cast<std::int64_t>(i))}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(3), Value::float64(1.5)})};
}

// The bytes of one frame of that unit, for the references.
std::vector<std::uint8_t> frame_bytes(std::size_t value_bytes = 64) {
  // Lets a real log write the unit and reads the result back, so the references write a frame of
  // the size the log itself produces and follow along if the frame format changes.
  const std::string d = fresh_dir("frame");
  auto log = *CommitLog::recover(posix_file_system(), d, Durability::Buffered);
  (void)log->append(unit(1, value_bytes));
  // A new log holds one segment header and then this single frame, so the active size less the
  // header is the length of the frame, and the read below starts just past the header.
  const std::uint64_t size = log->active_size() - kSegmentHeaderSize;
  auto f = *posix_file_system()->open(d + "/wal.log", OpenMode::Read);
  std::vector<std::uint8_t> b(size);
  (void)f->read_at(kSegmentHeaderSize, b);
  return b;
}

// A FileSystem that counts data syncs, to tell how many commits one served.
class CountingFs final : public FileSystem {
 public:
  // Atomic because committer threads may sync while others run. It counts from construction on, so
  // the benchmarks take a value before the work and use the difference.
  std::atomic<std::uint64_t> syncs{0};

  // Every file opened through this wrapper shares the one counter, so the count covers all
  // segments of a log and not just the first.
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms) override {
    auto f = QDB_TRY(base_->open(path, mode, perms));
    return std::unique_ptr<File>(std::make_unique<CountingFile>(std::move(f), syncs));
  }
  Result<> create_dir(const std::string& p, std::uint32_t perms) override { return base_->create_dir(p, perms); }
  Result<> sync_dir(const std::string& p) override { return base_->sync_dir(p); }
  Result<> rename(const std::string& a, const std::string& b) override { return base_->rename(a, b); }
  Result<> remove(const std::string& p) override { return base_->remove(p); }
  Result<std::vector<std::string>> list(const std::string& d) override { return base_->list(d); }
  Result<std::uint64_t> file_size(const std::string& p) override { return base_->file_size(p); }
  Result<EntryKind> entry_kind(const std::string& p) override { return base_->entry_kind(p); }
  Result<std::unique_ptr<FileLock>> lock(const std::string& p) override { return base_->lock(p); }

 private:
  class CountingFile final : public File {
   public:
    // Keeps a reference to the counter inside the CountingFs, which must therefore outlive its
    // files. The benchmarks declare the file system before the log, so the log is destroyed first.
    CountingFile(std::unique_ptr<File> f, std::atomic<std::uint64_t>& n) : f_(std::move(f)), n_(n) {}
    Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) const override { return f_->read_at(o, out); }
    Result<> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override { return f_->write_at(o, d); }
    Result<> append(std::span<const std::uint8_t> d) override { return f_->append(d); }
    // A full sync passes through uncounted; commits_per_sync is about data syncs alone.
    Result<> sync() override { return f_->sync(); }
    Result<> data_sync() override {
      ++n_;
      return f_->data_sync();
    }
    Result<std::uint64_t> size() const override { return f_->size(); }
    Result<> truncate(std::uint64_t l) override { return f_->truncate(l); }

   private:
    std::unique_ptr<File> f_;
    std::atomic<std::uint64_t>& n_;
  };
  std::shared_ptr<FileSystem> base_ = posix_file_system();
};

// Raw pwrite + fdatasync of `frame` `n` times, appended to one file that
// grows as a log does: the floor of a synced append.
double raw_synced_appends(const std::vector<std::uint8_t>& frame, int n) {
  // The file, its descriptor and the write offset are static, so all calls carry on in one growing
  // file, whichever benchmark makes them, and the descriptor stays open for the life of the
  // process.
  static const std::string path = fresh_dir("raw") + ".bin";
  static const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  static off_t at = 0;
  if (fd < 0) std::abort();
  // Checked once per call and before the clock starts, so the cost of truncating is never timed.
  // The file can pass 64 MiB by the frames of one call.
  if (at > (off_t{64} << 20)) {  // keep it from filling the disk, as a seal would
    if (::ftruncate(fd, 0) != 0 || ::fdatasync(fd) != 0) std::abort();
    at = 0;
  }
  const auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    // A short write aborts as an error does: a partly written frame would make the reference look
    // cheaper than it is.
    if (::pwrite(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) std::abort();
    at += static_cast<off_t>(frame.size());
    if (::fdatasync(fd) != 0) std::abort();
  }
  return seconds_since(t);
}

// Shared by the log's runs and their references, so the time of one iteration covers the same
// number of commits on both sides.
constexpr int kCommitsPerIteration = 200;

// --- sync mode ---------------------------------------------------------------

// kCommitsPerIteration commits on `threads` committers sharing the writer
// lock, as a database's units of work do.
void run_commits(benchmark::State& state, Durability mode, int threads) {
  auto fs = std::make_shared<CountingFs>();
  auto log = *CommitLog::recover(fs, fresh_dir("commits"), mode);
  std::mutex writer;
  std::uint64_t commits = 0;
  // Taken after recover, so data syncs made while opening the log are not charged to the commits.
  const std::uint64_t syncs_before = fs->syncs;
  double total = 0;
  for (auto _ : state) {
    // fetch_sub returns the value before the subtraction, so the values 200 down to 1 each admit
    // one commit and exactly 200 are made whatever the number of threads. Every thread then takes
    // one value of zero or less and leaves: with 8 threads the counter ends at -8.
    std::atomic<int> left{kCommitsPerIteration};
    const auto t = Clock::now();
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          std::uint64_t lsn;
          {
            // Reading next_lsn and appending have to happen under one lock. Otherwise another
            // committer could append in between, and lsn would name that one's frame instead of
            // this one's.
            std::lock_guard lock(writer);
            lsn = log->next_lsn();
            if (!log->append(unit(lsn))) std::abort();
          }
          // Waits outside the writer lock, so that other committers can append in the meantime and
          // have their frames covered by the same sync. Under the lock, each group commit would
          // wait alone. In the other modes a commit counts as finished when append returns.
          if (mode == Durability::Group && !log->watermark()->make_durable(lsn)) std::abort();
        }
      });
    }
    // Destroying the jthreads joins them, so the clock is read only after the last commit has
    // finished. Starting and joining the threads is part of the measured time.
    pool.clear();
    const double s = seconds_since(t);
    total += s;
    state.SetIterationTime(s);
    commits += kCommitsPerIteration;
  }
  const double syncs = static_cast<double>(fs->syncs - syncs_before);
  // Commits per second divided by commits per sync is the rate of syncs, which group_efficiency
  // compares with the raw rate. For example, 16000 commits/s at 8 commits per sync are 2000
  // syncs/s; against a raw rate of 2000 that gives 16000 / (8 * 2000) = 1.0.
  state.counters["commits_per_s"] = static_cast<double>(commits) / total;
  // The lower bound of one keeps the division defined when no data sync was made, as can happen in
  // buffered mode; the counter then equals the number of commits.
  state.counters["commits_per_sync"] = static_cast<double>(commits) / std::max(1.0, syncs);
  // The disk's raw rate, measured now, beside the run.
  const double raw_rate = 100 / raw_synced_appends(frame_bytes(), 100);
  state.counters["raw_fsync_per_s"] = raw_rate;
  // 1.0 when every data sync costs exactly a raw one.
  state.counters["group_efficiency"] =
      (static_cast<double>(commits) / total) / (state.counters["commits_per_sync"] * raw_rate);
  state.SetItemsProcessed(static_cast<std::int64_t>(commits));
}

void wal_sync_commit_ours(benchmark::State& state) { run_commits(state, Durability::Sync, 1); }
// Manual time takes only what SetIterationTime reports, so opening the log and measuring the raw
// rate afterwards stay out of the result.
BENCHMARK(wal_sync_commit_ours)->Name("wal_sync_commit/ours")->UseManualTime()->Unit(benchmark::kMillisecond);

void wal_sync_commit_ref(benchmark::State& state) {
  const auto frame = frame_bytes();
  for (auto _ : state) state.SetIterationTime(raw_synced_appends(frame, kCommitsPerIteration));
  state.SetItemsProcessed(state.iterations() * kCommitsPerIteration);
}
BENCHMARK(wal_sync_commit_ref)->Name("wal_sync_commit/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

void wal_sync_committers(benchmark::State& state) {
  run_commits(state, Durability::Sync, static_cast<int>(state.range(0)));
}
BENCHMARK(wal_sync_committers)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

void wal_group_committers(benchmark::State& state) {
  run_commits(state, Durability::Group, static_cast<int>(state.range(0)));
}
BENCHMARK(wal_group_committers)->Arg(1)->Arg(8)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- group commit: one data sync per batch ----------------------------------

// The time per data sync while 16 committers keep the log busy.
void wal_group_sync_16_ours(benchmark::State& state) {
  // Works like run_commits in group mode, but reports time per data sync instead of time per batch
  // of commits, which makes it comparable with a single raw fdatasync.
  auto fs = std::make_shared<CountingFs>();
  auto log = *CommitLog::recover(fs, fresh_dir("group"), Durability::Group);
  std::mutex writer;
  std::uint64_t commits = 0, syncs = 0;
  for (auto _ : state) {
    const std::uint64_t before = fs->syncs;
    // Four times the usual batch, 800 commits, so that an iteration spans more syncs when 16
    // committers share them.
    std::atomic<int> left{kCommitsPerIteration * 4};
    const auto t = Clock::now();
    std::vector<std::jthread> pool;
    for (int i = 0; i < 16; ++i) {
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          std::uint64_t lsn;
          {
            std::lock_guard lock(writer);
            lsn = log->next_lsn();
            if (!log->append(unit(lsn))) std::abort();
          }
          if (!log->watermark()->make_durable(lsn)) std::abort();
        }
      });
    }
    pool.clear();
    const std::uint64_t n = fs->syncs - before;
    // The reported time is the elapsed time divided by the syncs made in it: 800 commits served by
    // 100 syncs in 50 ms count as 500 microseconds. The lower bound of one avoids dividing by
    // zero.
    state.SetIterationTime(seconds_since(t) / static_cast<double>(std::max<std::uint64_t>(1, n)));
    syncs += n;
    commits += kCommitsPerIteration * 4;
  }
  state.counters["commits_per_sync"] = static_cast<double>(commits) / static_cast<double>(std::max<std::uint64_t>(1, syncs));
}
BENCHMARK(wal_group_sync_16_ours)->Name("wal_group_sync_16/ours")->UseManualTime()->Unit(benchmark::kMicrosecond);

void wal_group_sync_16_ref(benchmark::State& state) {
  const auto frame = frame_bytes();
  // Averages 20 write-and-sync pairs per iteration, to give the time of one, the same unit as the
  // log's side.
  for (auto _ : state) state.SetIterationTime(raw_synced_appends(frame, 20) / 20);
}
BENCHMARK(wal_group_sync_16_ref)->Name("wal_group_sync_16/ref")->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- against SQLite in WAL mode ---------------------------------------------

// kCommitsPerIteration single-row inserts of the same payload, each its own
// transaction.
void sqlite_commits(benchmark::State& state, const char* synchronous) {
  const std::string path = fresh_dir("sqlite") + ".db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // The journal mode, the synchronous level and the table are all set up before the loop, and
  // manual time leaves them out of the measurement.
  const std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + synchronous +
                              "; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);";
  if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?, ?)", -1, &insert, nullptr);
  const auto payload = frame_bytes();
  std::int64_t k = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    for (int i = 0; i < kCommitsPerIteration; ++i) {
      // The key keeps counting across iterations, because the table does too and a repeated
      // primary key would make the insert fail.
      sqlite3_bind_int64(insert, 1, ++k);
      // SQLITE_STATIC makes SQLite use the caller's buffer without copying it, so payload has to
      // stay alive and unchanged while it is bound. It lives until after the statement is
      // finalized.
      sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      // No BEGIN is issued, so SQLite commits each insert by itself when the step completes.
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A statement that has run must be reset before new values can be bound to it in the next
      // round.
      sqlite3_reset(insert);
    }
    state.SetIterationTime(seconds_since(t));
  }
  // The statement goes before the connection: sqlite3_close refuses to close a connection that
  // still has unfinalized statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kCommitsPerIteration);
}

void wal_vs_sqlite_full_ours(benchmark::State& state) { run_commits(state, Durability::Sync, 1); }
// The same run as wal_sync_commit/ours, registered under another name to stand beside a different
// reference.
BENCHMARK(wal_vs_sqlite_full_ours)->Name("wal_sync_vs_sqlite_full/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
void wal_vs_sqlite_full_ref(benchmark::State& state) { sqlite_commits(state, "FULL"); }
BENCHMARK(wal_vs_sqlite_full_ref)->Name("wal_sync_vs_sqlite_full/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

// Group commit is durable at commit, SQLite's NORMAL in WAL mode is not: it
// syncs only at checkpoints. Eight committers share our syncs.
void wal_vs_sqlite_normal_ours(benchmark::State& state) { run_commits(state, Durability::Group, 8); }
BENCHMARK(wal_vs_sqlite_normal_ours)->Name("wal_group8_vs_sqlite_normal/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
void wal_vs_sqlite_normal_ref(benchmark::State& state) { sqlite_commits(state, "NORMAL"); }
BENCHMARK(wal_vs_sqlite_normal_ref)->Name("wal_group8_vs_sqlite_normal/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

void wal_vs_sqlite_off_ours(benchmark::State& state) { run_commits(state, Durability::Buffered, 1); }
BENCHMARK(wal_vs_sqlite_off_ours)->Name("wal_buffered_vs_sqlite_off/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
void wal_vs_sqlite_off_ref(benchmark::State& state) { sqlite_commits(state, "OFF"); }
BENCHMARK(wal_vs_sqlite_off_ref)->Name("wal_buffered_vs_sqlite_off/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

// --- buffered bandwidth ------------------------------------------------------

constexpr int kBufferedFrames = 4096;
// 4096 frames with a string of 4000 bytes each make about 15.6 MiB of values per iteration, so
// copying and checksumming bytes weighs more here than the fixed cost of a frame.
constexpr std::size_t kBufferedValue = 4000;

void wal_buffered_append_ours(benchmark::State& state) {
  std::vector<std::vector<Mutation>> units;
  // The units are built ahead and reused in turn, so the timed loop measures append and not the
  // making of mutations.
  for (int i = 0; i < 16; ++i) units.push_back(unit(static_cast<std::uint64_t>(i), kBufferedValue));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Each iteration starts with an empty log in a new directory, and both opening and deleting it
    // happen with the timer stopped.
    state.PauseTiming();
    const std::string d = fresh_dir("buffered");
    auto log = *CommitLog::recover(posix_file_system(), d, Durability::Buffered);
    state.ResumeTiming();
    for (int i = 0; i < kBufferedFrames; ++i) {
      if (!log->append(units[static_cast<std::size_t>(i) % units.size()])) std::abort();
    }
    state.PauseTiming();
    bytes += log->active_size();
    // Closes the log before its directory is removed, while the timer is still stopped.
    log.reset();
    std::filesystem::remove_all(d);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Wall-clock time is used so that time spent blocked in the kernel counts as well as CPU time.
BENCHMARK(wal_buffered_append_ours)->Name("wal_buffered_append/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void wal_buffered_append_ref(benchmark::State& state) {
  const auto frame = frame_bytes(kBufferedValue);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_dir("pwrite") + ".bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    state.ResumeTiming();
    off_t at = 0;
    for (int i = 0; i < kBufferedFrames; ++i) {
      if (::pwrite(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) std::abort();
      at += static_cast<off_t>(frame.size());
    }
    state.PauseTiming();
    bytes += static_cast<std::uint64_t>(at);
    ::close(fd);
    ::unlink(path.c_str());
    // The timer has to run again before the body ends, since the library stops it itself after the
    // last iteration.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(wal_buffered_append_ref)->Name("wal_buffered_append/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- frame checksum ----------------------------------------------------------

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // A xorshift generator with a fixed start: every call with the same n gives the same bytes, so
  // the checksum and its references work on equal input. The start must not be zero, as shifts and
  // xors of zero stay zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

void wal_checksum_ours(benchmark::State& state) {
  const auto b = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fnv1a64(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(wal_checksum_ours)->Name("wal_checksum_vs_xxh64/ours")->Arg(64)->Arg(65536);
// Registered a second time so that each of the two references, XXH64 and memcpy, has a partner
// under its own name.
BENCHMARK(wal_checksum_ours)->Name("wal_checksum_vs_memcpy/ours")->Arg(64)->Arg(65536);

void wal_checksum_xxh64(benchmark::State& state) {
  const auto b = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(b.data(), b.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(wal_checksum_xxh64)->Name("wal_checksum_vs_xxh64/ref")->Arg(64)->Arg(65536);

void wal_checksum_memcpy(benchmark::State& state) {
  const auto b = random_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(b.size());
  for (auto _ : state) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(wal_checksum_memcpy)->Name("wal_checksum_vs_memcpy/ref")->Arg(64)->Arg(65536);

// --- recovery ----------------------------------------------------------------

// A log of 64 MiB of ordinary frames, built once; recovery of it is scaled
// to a gigabyte by the bytes counter.
const std::string& recovery_log() {
  // Built on first use by whichever recovery benchmark runs first, then shared, so both sides read
  // the same bytes.
  static const std::string dir = [] {
    const std::string d = fresh_dir("recovery");
    auto log = *CommitLog::recover(posix_file_system(), d, Durability::Buffered);
    std::uint64_t i = 0;
    while (log->log_bytes() < (std::uint64_t{64} << 20)) {
      if (!log->append(unit(i++, 200))) std::abort();
      // Seals the active segment every 100000 units, about 19 MiB of string values, so recovery
      // has several segments to go through. The counter was already raised above, so no seal
      // happens before the first unit.
      if (i % 100000 == 0 && !log->seal_active()) std::abort();
    }
    // Brings the data to disk now, so that writing it back does not run into the timings. The log
    // object is destroyed when the lambda returns, before anything recovers the directory.
    if (!log->sync_active()) std::abort();
    return d;
  }();
  return dir;
}

void wal_recovery_ours(benchmark::State& state) {
  const std::string& d = recovery_log();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The log is destroyed at the end of each pass, so the time includes closing it, and the next
    // pass opens the same directory again.
    auto log = CommitLog::recover(posix_file_system(), d, Durability::Group);
    if (!log) std::abort();
    bytes += (*log)->log_bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(wal_recovery_ours)->Name("wal_recovery/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void wal_recovery_ref(benchmark::State& state) {
  const std::string& d = recovery_log();
  std::vector<std::string> files;
  // The files are listed once, outside the timed loop, and in no particular order. That is enough
  // here, because the hash stands for work done and is compared with nothing.
  for (const auto& e : std::filesystem::directory_iterator(d)) files.push_back(e.path().string());
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t h = kFnvOffsetBasis;
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        // The hash runs on across blocks and files, and DoNotOptimize uses its final value, so the
        // compiler cannot drop the hashing.
        h = fnv1a64_update(h, std::span(buf.data(), static_cast<std::size_t>(n)));
        bytes += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(wal_recovery_ref)->Name("wal_recovery/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- snapshots ---------------------------------------------------------------

constexpr std::uint64_t kSnapshotNodes = 300000;

// A producer of a database-like image: nodes with labels and a few
// properties, about 64 MiB.
Result<> produce_image(const MutationSink& sink) {
  // Emits four mutations per node, 1,200,000 in all. Both callers announce this number as
  // kSnapshotNodes * 4, so adding or removing a mutation here means changing that factor in both
  // places.
  for (std::uint64_t i = 0; i < kSnapshotNodes; ++i) {
    QDB_TRY(sink(Mutation(Mutation::CreateNode{NodeId(i)})));
    QDB_TRY(sink(Mutation(Mutation::AddLabel{NodeId(i), LabelId(static_cast<std::uint32_t>(i % 4))})));
    // These strings make up most of the image: 300000 * 180 bytes is about 51.5 MiB.
    QDB_TRY(sink(Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(1), Value::string(std::string(180, 'n'))})));
    QDB_TRY(sink(Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(2), Value::integer(static_cast<std::int64_t>(i))})));
  }
  return {};
}

const std::string& snapshot_file() {
  // Written once on first use; it is the input of the reader benchmark and the source that
  // cp_fsync copies.
  static const std::string path = [] {
    const std::string p = fresh_dir("snap") + ".qdb";
    if (!write_snapshot(*posix_file_system(), p, 1, kSnapshotNodes * 4, produce_image)) std::abort();
    return p;
  }();
  return path;
}

void wal_snapshot_write_ours(benchmark::State& state) {
  // Every iteration writes to the same path, so from the second one on the snapshot replaces an
  // existing file.
  const std::string target = fresh_dir("snapw") + ".qdb";
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes += *write_snapshot(*posix_file_system(), target, 1, kSnapshotNodes * 4, produce_image);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(wal_snapshot_write_ours)->Name("wal_snapshot_write/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

// cp + fsync: read the file in 1 MiB blocks, write a copy, fsync it.
void cp_fsync(benchmark::State& state) {
  // Fetched before the loop, so building the snapshot on first use is not timed.
  const std::string& src = snapshot_file();
  const std::string dst = fresh_dir("cp") + ".qdb";
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC makes each iteration write the whole copy again from an empty file.
    const int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
      bytes += static_cast<std::uint64_t>(n);
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(cp_fsync)->Name("wal_snapshot_write/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
// One copy routine serves as the reference for both writing and reading snapshots, so a snapshot
// read is held against a copy that also writes and syncs.
BENCHMARK(cp_fsync)->Name("wal_snapshot_read/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
#ifdef QDB_MIMALLOC
  // The process's allocator: glibc's counters see none of its memory.
  std::size_t committed = 0;
  // The sixth output is the memory committed at present, and the ones passed as null are not
  // wanted. Committed memory is counted in whole pages, so this figure is coarser than glibc's.
  mi_process_info(nullptr, nullptr, nullptr, nullptr, nullptr, &committed, nullptr, nullptr);
  return committed;
#else
  const struct mallinfo2 m = ::mallinfo2();
  // glibc counts blocks it maps directly with mmap apart from those in its arenas, so large
  // buffers appear only when both fields are added.
  return m.uordblks + m.hblkhd;
#endif
}

void wal_snapshot_read_ours(benchmark::State& state) {
  const std::string& path = snapshot_file();
  std::uint64_t bytes = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    // Taken anew in each pass, so memory held before the read is not charged to the reader.
    const std::size_t base = heap_in_use();
    std::uint64_t n = 0;
    auto r = read_snapshot(*posix_file_system(), path, [&](Mutation m) -> Result<> {
      benchmark::DoNotOptimize(m);
      // Samples the heap at every 4096th mutation, since asking each time would slow the read
      // being timed; 1,200,000 mutations give 292 samples. The min guards the unsigned
      // subtraction: with a base of 10 MiB and 8 MiB in use it computes 8 - 8 = 0 instead of
      // wrapping to a huge value.
      if (++n % 4096 == 0) peak = std::max(peak, heap_in_use() - std::min(base, heap_in_use()));
      return {};
    });
    if (!r) std::abort();
    // Throughput is reckoned on the size of the file, as in the copy it is compared with, and not
    // on the size of the decoded mutations.
    bytes += *posix_file_system()->file_size(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The highest sample over all iterations, not an average; dividing by 1048576 turns bytes into
  // MiB.
  state.counters["reader_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(wal_snapshot_read_ours)->Name("wal_snapshot_read/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
