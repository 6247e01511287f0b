// The statement side of a Bolt session over 127.0.0.1, each against a
// reference doing the same job in the same run:
// - PULL of 70,000 held rows against msgpack-c encoding the same rows and
//   write(2)-ing them to a loopback socket in 64 KiB pieces;
// - PULL of a deferred result read in batches of 16,384 rows (65,536 rows,
//   each evaluated at PULL) against the same msgpack + write(2);
// - BEGIN, CREATE, COMMIT under sync durability against one SQLite
//   transaction (WAL, synchronous=FULL);
// - a dump into the backup folder against dd writing as many bytes with
//   conv=fsync; the dump's peak memory growth is reported beside it.
// The RUN of each pulled result is left out of the timing: the pulls alone
// are measured. The clients only walk the chunk headers, as the reference's
// reader only counts bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <msgpack.hpp>

#include "bench_ratio.h"
#include "bolt_bench_client.h"
#include "bolt/message.h"
#include "server/bolt_server.h"

namespace {

using qdb::bolt::BoltValue;
namespace bolt = qdb::bolt;
using qdb::bench::connect_port;
using qdb::bench::handshake_bytes;
using qdb::bench::hello_message;
using qdb::bench::send_all;

// The pulls have no goal: their ratio shows what Bolt framing and, for the
// deferred result, the projection at PULL cost over bare encoding.
QDB_BENCH_GOAL("sync_commit", 1.5, "SQLite WAL synchronous=FULL");
QDB_BENCH_GOAL("dump_to_backup", 2.0, "dd bs=1M conv=fsync");

constexpr std::int64_t kHeldRows = 70000;
constexpr std::int64_t kDeferredRows = 65536;

class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd) {}
  // The next message's bytes (de-chunked).
  std::string_view next() {
    message_.clear();
    for (;;) {
      const std::uint16_t len = static_cast<std::uint16_t>(byte() << 8 | byte());
      if (len == 0) {
        if (message_.empty()) continue;  // a NOOP
        return message_;
      }
      take(len);
    }
  }
  // The signature of the next message (its struct's tag).
  std::uint8_t signature() {
    const std::string_view m = next();
    return m.size() >= 2 ? static_cast<std::uint8_t>(m[1]) : 0;
  }
  // Records until the closing answer; its signature and whether it said
  // has_more (a one-entry map).
  std::uint64_t drain(std::uint8_t& last) {
    std::uint64_t records = 0;
    for (;;) {
      const std::uint8_t s = signature();
      if (s != bolt::kRecord) {
        last = s;
        return records;
      }
      ++records;
    }
  }
  BoltValue value() {
    const std::string_view m = next();
    struct Source {
      std::string_view bytes;
      bolt::IoResult<> read_exact(void* out, std::size_t n) {
        if (n > bytes.size()) return std::unexpected(bolt::IoError::eof());
        std::memcpy(out, bytes.data(), n);
        bytes.remove_prefix(n);
        return {};
      }
    };
    std::string chunked;
    chunked.push_back(static_cast<char>(m.size() >> 8));
    chunked.push_back(static_cast<char>(m.size() & 0xFF));
    chunked.append(m);
    chunked.append("\0\0", 2);
    Source src{chunked};
    auto v = bolt::read_bolt_message(src, UINT64_MAX);
    if (!v) std::abort();
    return std::move(*v);
  }

 private:
  std::uint8_t byte() {
    if (at_ == end_) fill();
    return static_cast<std::uint8_t>(buf_[at_++]);
  }
  void take(std::size_t n) {
    while (n > 0) {
      if (at_ == end_) fill();
      const std::size_t k = std::min(n, end_ - at_);
      message_.append(buf_ + at_, k);
      at_ += k;
      n -= k;
    }
  }
  void fill() {
    const ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
    if (r <= 0) std::abort();
    at_ = 0;
    end_ = static_cast<std::size_t>(r);
  }
  int fd_;
  char buf_[1 << 16];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::string message_;
};

struct BoltConn {
  explicit BoltConn(int port) : fd(connect_port(port)), reader(fd) {
    send_all(fd, handshake_bytes());
    char v[4];
    for (std::size_t got = 0; got < 4;) {
      const ssize_t r = ::recv(fd, v + got, 4 - got, 0);
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
    send({hello_message()});
    expect(bolt::kSuccess);
  }
  ~BoltConn() { ::close(fd); }
  static BoltValue msg(std::uint8_t sig, BoltValue::List fields = {}) { return BoltValue::structure(sig, std::move(fields)); }
  static BoltValue run_msg(const std::string& q) {
    return msg(bolt::kRun, {BoltValue::string(q), BoltValue::map({}), BoltValue::map({})});
  }
  static BoltValue pull_all() { return msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}); }
  void send(std::initializer_list<BoltValue> messages) {
    std::string out;
    for (const BoltValue& m : messages) bolt::write_chunked_message(m, out);
    send_all(fd, out);
  }
  void expect(std::uint8_t sig) {
    if (reader.signature() != sig) std::abort();
  }
  // RUN and PULL of everything, records drained.
  std::uint64_t run(const std::string& q) {
    send({run_msg(q), pull_all()});
    expect(bolt::kSuccess);
    std::uint8_t last = 0;
    const std::uint64_t n = reader.drain(last);
    if (last != bolt::kSuccess) std::abort();
    return n;
  }
  int fd;
  ChunkReader reader;
};

struct Server : qdb::bench::BenchServer {
  Server(std::string_view tag, const std::function<void(qdb::server::ServerSettings&)>& customize)
      : BenchServer("session", tag, customize) {}
};

// ---- the reference of both pulls: msgpack-c and write(2) ----

// A loopback connection whose far end a thread drains, counting bytes.
struct Drain {
  Drain() {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    reader = std::thread([this, lfd] {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(lfd);
      char buf[1 << 16];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        received.fetch_add(static_cast<std::uint64_t>(n));
        received.notify_one();
      }
      ::close(fd);
    });
    fd = connect_port(ntohs(a.sin_port));
  }
  ~Drain() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    reader.join();
  }
  void put(const msgpack::sbuffer& buf) {
    send_all(fd, std::string_view(buf.data(), buf.size()));
    written += buf.size();
  }
  // Encodes n one-integer rows, writing every 64 KiB, and waits for the
  // reader to have them all.
  void rows(std::int64_t n) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    for (std::int64_t i = 0; i < n; ++i) {
      pk.pack_array(1);
      pk.pack(i);
      if (buf.size() >= 65536) {
        put(buf);
        buf.clear();
      }
    }
    put(buf);
    for (std::uint64_t seen = received.load(); seen < written; seen = received.load()) received.wait(seen);
  }
  int fd = -1;
  std::uint64_t written = 0;
  std::atomic<std::uint64_t> received{0};
  std::thread reader;
};

// ---- PULL of held rows ----

void BM_pull_held_ours(benchmark::State& state) {
  static Server server("held", [](qdb::server::ServerSettings&) {});
  BoltConn c(server.port);
  const std::string q = fmt::format("UNWIND range(1, {}) AS i RETURN i", kHeldRows);
  for (auto _ : state) {
    state.PauseTiming();
    c.send({BoltConn::run_msg(q)});
    c.expect(bolt::kSuccess);
    state.ResumeTiming();
    c.send({BoltConn::pull_all()});
    std::uint8_t last = 0;
    if (c.reader.drain(last) != static_cast<std::uint64_t>(kHeldRows) || last != bolt::kSuccess) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kHeldRows);
}
BENCHMARK(BM_pull_held_ours)->Name("pull_70k_held_rows/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_pull_held_ref(benchmark::State& state) {
  Drain d;
  for (auto _ : state) d.rows(kHeldRows);
  state.SetItemsProcessed(state.iterations() * kHeldRows);
}
BENCHMARK(BM_pull_held_ref)->Name("pull_70k_held_rows/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- PULL of a deferred result ----

void BM_pull_deferred_ours(benchmark::State& state) {
  static Server server("deferred", [](qdb::server::ServerSettings& s) {
    s.snapshot_reads = false;
    s.stream_min_rows = 4096;
  });
  static const bool filled = [] {
    BoltConn c(server.port);
    c.run(fmt::format("UNWIND range(1, {}) AS i CREATE (:D {{i: i}})", kDeferredRows));
    return true;
  }();
  (void)filled;
  BoltConn c(server.port);
  const std::uint64_t before = server.server->state()->metrics.results_deferred.load();
  for (auto _ : state) {
    state.PauseTiming();
    c.send({BoltConn::run_msg("MATCH (d:D) RETURN d.i AS i")});
    c.expect(bolt::kSuccess);
    state.ResumeTiming();
    c.send({BoltConn::pull_all()});
    std::uint8_t last = 0;
    if (c.reader.drain(last) != static_cast<std::uint64_t>(kDeferredRows) || last != bolt::kSuccess) std::abort();
  }
  // Every iteration's result was deferred, not held.
  if (server.server->state()->metrics.results_deferred.load() - before != static_cast<std::uint64_t>(state.iterations())) {
    std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kDeferredRows);
}
BENCHMARK(BM_pull_deferred_ours)->Name("pull_deferred_16k_batches/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_pull_deferred_ref(benchmark::State& state) {
  Drain d;
  for (auto _ : state) d.rows(kDeferredRows);
  state.SetItemsProcessed(state.iterations() * kDeferredRows);
}
BENCHMARK(BM_pull_deferred_ref)->Name("pull_deferred_16k_batches/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- sync COMMIT ----

void BM_sync_commit_ours(benchmark::State& state) {
  static Server server("sync", [](qdb::server::ServerSettings& s) { s.durability = qdb::server::Durability::Sync; });
  BoltConn c(server.port);
  const BoltValue begin = BoltConn::msg(bolt::kBegin, {BoltValue::map({})});
  const BoltValue create = BoltConn::run_msg("CREATE (:N {v: 1})");
  const BoltValue commit = BoltConn::msg(bolt::kCommit);
  for (auto _ : state) {
    c.send({begin, create, BoltConn::pull_all(), commit});
    c.expect(bolt::kSuccess);  // BEGIN
    c.expect(bolt::kSuccess);  // RUN
    c.expect(bolt::kSuccess);  // PULL's summary
    c.expect(bolt::kSuccess);  // COMMIT
  }
}
BENCHMARK(BM_sync_commit_ours)->Name("sync_commit/ours")->UseRealTime();

void BM_sync_commit_ref(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("qdb-session-bench-{}.sqlite", ::getpid());
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS n(v INTEGER);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO n(v) VALUES (1)", -1, &insert, nullptr);
    for (auto _ : state) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
}
BENCHMARK(BM_sync_commit_ref)->Name("sync_commit/ref")->UseRealTime();

// ---- dump into the backup folder ----

constexpr std::int64_t kDumpNodes = 200000;

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

Server& dump_server() {
  static Server server("dump", [](qdb::server::ServerSettings&) {});
  static const bool filled = [] {
    BoltConn c(server.port);
    c.run(fmt::format("UNWIND range(1, {}) AS i CREATE (:P {{i: i, name: 'person-' + toString(i)}})", kDumpNodes));
    return true;
  }();
  (void)filled;
  return server;
}

std::uint64_t g_dump_bytes = 0;

void BM_dump_ours(benchmark::State& state) {
  BoltConn c(dump_server().port);
  std::uint64_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // VmHWM starts again from the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    c.send({BoltConn::run_msg("CALL qdb.dumpToBackup()"), BoltConn::pull_all()});
    c.expect(bolt::kSuccess);
    const BoltValue record = c.reader.value();
    c.expect(bolt::kSuccess);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, (status_kib("VmHWM:") - std::min(before, status_kib("VmHWM:"))) * 1024);
    const auto& row = record.as_struct().fields.at(0).as_list();
    g_dump_bytes = static_cast<std::uint64_t>(row.at(1).as_int());
    std::filesystem::remove(row.at(0).as_string());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_dump_bytes));
  state.counters["dump_bytes"] = static_cast<double>(g_dump_bytes);
  state.counters["peak_rss_growth"] = static_cast<double>(peak_growth);
}
BENCHMARK(BM_dump_ours)->Name("dump_to_backup/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_dump_ref(benchmark::State& state) {
  if (g_dump_bytes == 0) {
    state.SkipWithError("runs after dump_to_backup/ours");
    return;
  }
  const auto out = dump_server().dir / "dd.out";
  const std::string cmd = fmt::format("dd if=/dev/zero of='{}' bs=1M count={} iflag=count_bytes conv=fsync status=none",
                                      out.string(), g_dump_bytes);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_dump_bytes));
}
BENCHMARK(BM_dump_ref)->Name("dump_to_backup/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
