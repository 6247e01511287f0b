// The Bolt server over 127.0.0.1 against references doing the same job in
// the same run:
// - connection setup (connect, Bolt handshake, close) against a bare
//   accept-and-close server;
// - RETURN 1 as RUN + PULL against one TCP ping-pong round trip;
// - one auto-commit write under sync durability against one SQLite insert
//   in WAL mode with synchronous=FULL;
// - the same from 8 sessions at once under group durability, whose commits
//   share syncs, against 8 SQLite connections inserting at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bolt_bench_client.h"
#include "bolt/message.h"
#include "log/log.h"
#include "server/bolt_server.h"

namespace {

using qdb::bolt::BoltValue;
namespace bolt = qdb::bolt;
using qdb::bench::connect_port;
using qdb::bench::handshake_bytes;
using qdb::bench::hello_message;
using qdb::bench::FdReader;
using qdb::bench::send_all;
using qdb::bench::BoltConn;

QDB_BENCH_GOAL("connection_setup", 1 / 0.3, "bare accept/close loop");
QDB_BENCH_GOAL("return1_roundtrip", 3.0, "loopback TCP ping-pong");
QDB_BENCH_GOAL("sync_write", 1.5, "SQLite WAL synchronous=FULL");
QDB_BENCH_GOAL("group_write_8_sessions", 1.5, "SQLite WAL synchronous=FULL, 8 connections");
QDB_BENCH_GOAL("metrics_scrape_beside_100_silent", 1.5, "the same scrape with no other socket open");

// A server whose commits use the durability given.
struct Server : qdb::bench::BenchServer {
  explicit Server(qdb::server::Durability durability)
      : BenchServer("server", std::to_string(static_cast<int>(durability)),
                    [durability](qdb::server::ServerSettings& s) { s.durability = durability; }) {}
};

Server& memory_server() {
  static Server s(qdb::server::Durability::Buffered);
  return s;
}

// ---- connection setup ----

void BM_connection_setup_ours(benchmark::State& state) {
  const int port = memory_server().port;
  const std::string hs = handshake_bytes();
  for (auto _ : state) {
    const int fd = connect_port(port);
    send_all(fd, hs);
    char v[4];
    (void)FdReader{fd}.read_exact(v, 4);
    ::close(fd);
  }
}
BENCHMARK(BM_connection_setup_ours)->Name("connection_setup/ours")->UseRealTime();

// A listener whose thread accepts and closes, and answers one 4-byte reply
// to the client's 20 bytes, the least a Bolt server must do.
struct BareServer {
  BareServer() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 128);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buf[20];
        if (FdReader{fd}.read_exact(buf, 20)) send_all(fd, std::string_view("\0\0\x04\x04", 4));
        ::close(fd);
      }
    });
    thread.detach();
  }
  int listen_fd = -1;
  int port = 0;
  std::thread thread;
};

void BM_connection_setup_ref(benchmark::State& state) {
  static BareServer bare;
  const std::string hs = handshake_bytes();
  for (auto _ : state) {
    const int fd = connect_port(bare.port);
    send_all(fd, hs);
    char v[4];
    (void)FdReader{fd}.read_exact(v, 4);
    ::close(fd);
  }
}
BENCHMARK(BM_connection_setup_ref)->Name("connection_setup/ref")->UseRealTime();

// ---- RETURN 1 round trip ----

void BM_return1_ours(benchmark::State& state) {
  BoltConn c(memory_server().port);
  for (auto _ : state) c.run("RETURN 1");
}
BENCHMARK(BM_return1_ours)->Name("return1_roundtrip/ours")->UseRealTime();

void BM_return1_ref(benchmark::State& state) {
  // Loopback TCP, like the server: a listener echoing what it reads.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([lfd] {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    ::close(fd);
  });
  const int fd = connect_port(ntohs(a.sin_port));
  for (auto _ : state) {
    send_all(fd, "ping");
    char buf[4];
    (void)FdReader{fd}.read_exact(buf, 4);
  }
  ::close(fd);
  echo.join();
  ::close(lfd);
}
BENCHMARK(BM_return1_ref)->Name("return1_roundtrip/ref")->UseRealTime();

// ---- durable writes ----

struct Sqlite {
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS n(v INTEGER);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO n(v) VALUES (?)", -1, &insert, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void write(std::int64_t v) {
    sqlite3_bind_int64(insert, 1, v);
    while (sqlite3_step(insert) == SQLITE_BUSY) {
    }
    sqlite3_reset(insert);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
};

void BM_sync_write_ours(benchmark::State& state) {
  static Server server(qdb::server::Durability::Sync);
  BoltConn c(server.port);
  for (auto _ : state) c.run("CREATE (:N {v: 1})");
}
BENCHMARK(BM_sync_write_ours)->Name("sync_write/ours")->UseRealTime();

void BM_sync_write_ref(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("qdb-server-bench-" + std::to_string(::getpid()) + ".sqlite");
  {
    Sqlite db(path.string());
    std::int64_t i = 0;
    for (auto _ : state) db.write(++i);
  }
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
}
BENCHMARK(BM_sync_write_ref)->Name("sync_write/ref")->UseRealTime();

// 8 sessions each make kWritesPerSession writes; one iteration is all of them.
constexpr int kSessions = 8;
constexpr int kWritesPerSession = 16;

void BM_group_write_ours(benchmark::State& state) {
  static Server server(qdb::server::Durability::Group);
  std::vector<std::unique_ptr<BoltConn>> conns;
  for (int i = 0; i < kSessions; ++i) conns.push_back(std::make_unique<BoltConn>(server.port));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& c : conns) {
      threads.emplace_back([&c] {
        for (int i = 0; i < kWritesPerSession; ++i) c->run("CREATE (:N {v: 1})");
      });
    }
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_group_write_ours)->Name("group_write_8_sessions/ours")->UseRealTime();

void BM_group_write_ref(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("qdb-server-bench-g-" + std::to_string(::getpid()) + ".sqlite");
  {
    std::vector<std::unique_ptr<Sqlite>> dbs;
    for (int i = 0; i < kSessions; ++i) dbs.push_back(std::make_unique<Sqlite>(path.string()));
    for (auto _ : state) {
      std::vector<std::thread> threads;
      for (auto& db : dbs) {
        threads.emplace_back([&db] {
          for (int i = 0; i < kWritesPerSession; ++i) db->write(i);
        });
      }
      for (auto& t : threads) t.join();
    }
  }
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext);
}
BENCHMARK(BM_group_write_ref)->Name("group_write_8_sessions/ref")->UseRealTime();

// The server's log would drown the report.
const int quiet = [] {
  qdb::log::set_log_sink([](const qdb::log::LogRecord&) {});
  return 0;
}();

// ---- a metrics scrape beside silent sockets ----

struct MetricsServer : qdb::bench::BenchServer {
  MetricsServer()
      : BenchServer("server", "metrics", [](qdb::server::ServerSettings& s) { s.metrics_bind = "127.0.0.1:0"; }) {
    const std::string& a = *server->metrics_addr();
    metrics_port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  int metrics_port = 0;
};

MetricsServer& metrics_server() {
  static MetricsServer s;
  return s;
}

bool scrape(int port) {
  const int fd = qdb::bench::connect_port(port);
  qdb::bench::send_all(fd, "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n");
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

// Ours: 100 sockets that connect and say nothing (half of them half a
// request line), renewed every second since the endpoint closes each after
// 5 s; the reference: none. Before the endpoint served its connections side
// by side, each silent socket cost a scrape 5 s.
void BM_MetricsScrape(benchmark::State& state, int silent) {
  const int port = metrics_server().metrics_port;
  std::vector<int> held;
  auto renewed = std::chrono::steady_clock::now() - std::chrono::hours(1);
  for (auto _ : state) {
    if (std::chrono::steady_clock::now() - renewed > std::chrono::seconds(1)) {
      state.PauseTiming();
      for (int fd : held) ::close(fd);
      held.clear();
      for (int i = 0; i < silent; ++i) {
        held.push_back(qdb::bench::connect_port(port));
        if (i % 2 == 1) qdb::bench::send_all(held.back(), "GET /metr");
      }
      renewed = std::chrono::steady_clock::now();
      state.ResumeTiming();
    }
    if (!scrape(port)) {
      state.SkipWithError("scrape failed");
      break;
    }
  }
  for (int fd : held) ::close(fd);
}
BENCHMARK_CAPTURE(BM_MetricsScrape, ours, 100)->Name("metrics_scrape_beside_100_silent/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MetricsScrape, ref, 0)->Name("metrics_scrape_beside_100_silent/ref")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
