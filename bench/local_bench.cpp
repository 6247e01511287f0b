// The local server's plumbing against its references:
//   log_flood         two server threads write 20000 log records each; the
//                     installed sink formats each as a log line and sends it
//                     into the event channel, and a frame loop takes what is
//                     queued and pushes it into the log store, counting one
//                     repaint per frame however many lines it took. The
//                     reference formats the same lines into a std::deque
//                     under a std::mutex that the same loop drains.
//   supervisor_cycle  a start to Ready and a stop to Stopped through the
//                     supervisor thread, against the same server (sockets on
//                     127.0.0.1, port 0) started and stopped directly.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "local.h"
#include "log/log.h"
#include "log_sinks.h"
#include "util/clock.h"
#include "socket_server.h"

namespace {

using namespace qdb::app;

QDB_BENCH_GOAL("log_flood", 2.0, "std::mutex + std::deque");
QDB_BENCH_GOAL("supervisor_cycle", 1.1, "direct start and stop");

constexpr int kWriters = 2;
constexpr int kRecords = 20000;

void write_records(int writer) {
  for (int i = 0; i < kRecords; ++i) {
    qdb::log::log_event(qdb::log::LogLevel::Info, "RUN received",
                        {{"conn_id", "bolt-17"}, {"writer", std::int64_t{writer}}, {"n", std::uint64_t(i)}});
  }
}

void BM_log_flood_ours(benchmark::State& state) {
  auto [tx, rx] = make_event_channel();
  std::atomic<int> repaints{0};
  register_log_sink(tx, [&] { repaints.fetch_add(1, std::memory_order_relaxed); });
  std::uint64_t frames = 0;
  for (auto _ : state) {
    LogBuffer log;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(write_records, w);
    std::uint64_t seen = 0;
    while (seen < std::uint64_t{kWriters} * kRecords) {
      auto batch = rx.take_all();
      seen += batch.items.size() + batch.dropped;
      log.dropped += batch.dropped;
      for (auto& e : batch.items) log.push(std::move(std::get<LogLine>(e.event)));
      ++frames;  // one repaint answers every line of the frame
      if (batch.items.empty()) std::this_thread::yield();
    }
    for (auto& t : writers) t.join();
    benchmark::DoNotOptimize(log.lines.size());
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kWriters * kRecords);
}

// The same records made the same way (the server's own line, then the log
// line), handed over through a std::mutex and a std::deque instead.
void BM_log_flood_ref(benchmark::State& state) {
  std::mutex mu;
  std::deque<LogLine> queue;
  const auto config = qdb::log::LogConfig::from_env("qdb");
  for (auto _ : state) {
    LogBuffer log;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRecords; ++i) {
          const qdb::log::LogField fields[] = {{"conn_id", "bolt-17"}, {"writer", std::int64_t{w}}, {"n", std::uint64_t(i)}};
          std::string json = qdb::log::format_line(config, qdb::log::LogLevel::Info, "RUN received", fields,
                                                   qdb::Clock::system().wall_nanos());
          qdb::log::LogRecord rec{config.service_id, "RUN received", fields, json, qdb::log::LogLevel::Info};
          LogLine line = log_line_from_record(rec, 0);
          std::lock_guard l(mu);
          queue.push_back(std::move(line));
        }
      });
    }
    std::uint64_t seen = 0;
    while (seen < std::uint64_t{kWriters} * kRecords) {
      std::deque<LogLine> taken;
      {
        std::lock_guard l(mu);
        taken.swap(queue);
      }
      seen += taken.size();
      for (auto& line : taken) log.push(std::move(line));
      if (taken.empty()) std::this_thread::yield();
    }
    for (auto& t : writers) t.join();
    benchmark::DoNotOptimize(log.lines.size());
  }
  state.SetItemsProcessed(state.iterations() * kWriters * kRecords);
}

StartRequest bench_request() {
  StartRequest r;
  r.instance.bolt_port = 1;  // replaced by port 0 below
  r.password = "bench-password-of-20";
  return r;
}

// The supervisor on a server that binds port 0 whatever it is asked for.
std::expected<std::unique_ptr<LocalServer>, StartFailure> any_port(const qdb::server::ServerSettings& s) {
  auto copy = s;
  copy.bind = "127.0.0.1:0";
  return test::SocketServer::start(copy);
}

void BM_supervisor_cycle_ours(benchmark::State& state) {
  // The frame loop polls, as a busy GUI does; the supervisor's own wait for
  // commands is what the cycle measures.
  auto handle = spawn_server_supervisor({}, any_port);
  if (!handle) return state.SkipWithError(handle.error().c_str());
  auto wait_phase = [&](std::size_t index) {
    for (;;) {
      for (auto& e : handle->events().take_all().items) {
        if (auto* p = std::get_if<ServerPhase>(&e.event); p && p->phase.index() == index) return;
      }
      std::this_thread::yield();
    }
  };
  for (auto _ : state) {
    handle->start(bench_request());
    wait_phase(1);  // Ready
    handle->stop();
    wait_phase(3);  // Stopped
  }
}

void BM_supervisor_cycle_ref(benchmark::State& state) {
  auto settings = server_settings(bench_request());
  if (!settings) return state.SkipWithError(settings.error().c_str());
  for (auto _ : state) {
    auto server = any_port(*settings);
    if (!server) return state.SkipWithError(server.error().text.c_str());
    benchmark::DoNotOptimize((*server)->local_addrs());
    (*server)->stop(std::chrono::seconds(5));
  }
}

BENCHMARK(BM_log_flood_ours)->Name("log_flood/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_log_flood_ref)->Name("log_flood/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_supervisor_cycle_ours)->Name("supervisor_cycle/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_supervisor_cycle_ref)->Name("supervisor_cycle/ref")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
