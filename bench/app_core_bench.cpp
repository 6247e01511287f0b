// The application core and its log pane against plain references:
//   log_flood    two server threads write 20,000 log records each; the
//                installed sink makes each a log line and sends it into the
//                event channel, and a frame loop takes what is queued and
//                pushes it into LogBuffer, one repaint per frame however many
//                lines it took. The reference makes the same lines and hands
//                them over through a std::mutex + std::deque drained by the
//                same loop (goal: at least half its throughput, a time ratio
//                of at most 2);
//   supervisor   a start to Ready and a stop through the supervisor thread
//                against BoltServer::start and stop called directly on the
//                same settings (goal 1.1);
//   log_pane     one frame of the open log pane over 10,000 lines (new lines
//                arriving each frame) against ImGui's ExampleAppLog (its
//                header of buttons and filter, and the same lines through a
//                clipper) (goal 1.5);
//   log_filter   the Unicode lower-case filter over 10,000 lines against ASCII
//                tolower and std::search (goal 3).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench_ratio.h"
#include "local/local.h"
#include "local/log_sinks.h"
#include "log/log.h"
#include "platform/theme.h"
#include "server/bolt_server.h"
#include "shell/state.h"
#include "ui/window.h"
#include "util/clock.h"

namespace {

using namespace qdb::app;
namespace log = qdb::log;

QDB_BENCH_GOAL("log_flood", 2.0, "std::mutex + std::deque");
QDB_BENCH_GOAL("supervisor", 1.1, "BoltServer::start and stop");
QDB_BENCH_GOAL("log_pane", 1.5, "ExampleAppLog with a clipper");
QDB_BENCH_GOAL("log_filter", 3.0, "ASCII tolower + std::search");

constexpr int kLines = 10000;

std::string line_text(int i) { return fmt::format("bolt connection {} opened  conn_id=qdb-{}  peer=127.0.0.1", i, i); }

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

BENCHMARK(BM_log_flood_ours)->Name("log_flood/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_log_flood_ref)->Name("log_flood/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

StartRequest bench_request(const std::string& folder) {
  StartRequest r;
  r.instance.bolt_port = find_free_port(41000).value_or(41000);
  r.instance.mcp_port = static_cast<std::uint16_t>(r.instance.bolt_port + 300);
  r.data_folder = folder;
  r.password = "bench-password-20-chars";
  return r;
}

// The two are timed in turns, a start and stop of each per turn (the one
// that goes first alternating), so that the load of a shared machine, which
// moves over seconds, falls on both alike. Each side counts the median of
// its 61 turns, so that a turn stalled by another process (a start and stop
// takes some 70 ms, a stall several times that) does not; every iteration
// of the two benchmarks reports that median.
constexpr int kSupervisorTurns = 61;

double& supervisor_ref_median() {
  static double seconds = 0.0;
  return seconds;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_supervisor_ours(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path();
  const std::string folder = (root / "qdb-bench-supervisor").string();
  const std::string ref_folder = (root / "qdb-bench-supervisor-ref").string();
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(ref_folder);
  auto handle = spawn_server_supervisor([] {});
  const StartRequest r = bench_request(folder);
  const auto ref_settings = server_settings(bench_request(ref_folder));
  // Woken by each event, as the window is by the notifier, not polling.
  auto wait_phase = [&](std::size_t index) {
    ServerEvent e;
    for (;;) {
      if (handle->events().recv_for(std::chrono::milliseconds(50), e) != EventChannel::Receiver::Wait::Got) continue;
      if (auto* p = std::get_if<ServerPhase>(&e.event); p && p->phase.index() == index) return;
    }
  };
  std::vector<double> ours, ref;
  auto direct = [&] {
    const auto began = std::chrono::steady_clock::now();
    std::filesystem::create_directories(*ref_settings->dump_root);
    std::filesystem::create_directories(*ref_settings->import_root);
    auto server = qdb::server::BoltServer::start(*ref_settings, true);
    if (!server) return false;
    (*server)->stop(kStopDrain);
    ref.push_back(seconds_since(began));
    return true;
  };
  supervisor_ref_median() = 0.0;
  for (int turn = 0; turn < kSupervisorTurns; ++turn) {
    const bool ref_first = turn % 2 == 0;
    if (ref_first && !direct()) return state.SkipWithError("start failed");
    const auto began = std::chrono::steady_clock::now();
    handle->start(r);
    wait_phase(1);
    handle->stop();
    wait_phase(3);
    ours.push_back(seconds_since(began));
    if (!ref_first && !direct()) return state.SkipWithError("start failed");
  }
  supervisor_ref_median() = median(ref);
  const double ours_median = median(ours);
  for (auto _ : state) state.SetIterationTime(ours_median);
  handle->shutdown();
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(ref_folder);
}
BENCHMARK(BM_supervisor_ours)->Name("supervisor/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// BoltServer::start and stop called directly on the same settings, timed in
// turns with the supervisor above.
void BM_supervisor_ref(benchmark::State& state) {
  const double seconds = supervisor_ref_median();
  for (auto _ : state) {
    if (seconds == 0.0) return state.SkipWithError("the supervisor benchmark did not run");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_supervisor_ref)->Name("supervisor/ref")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// ImGui without a backend: the atlas is built, frames run through NewFrame
// and Render.
struct Gui {
  Gui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1480, 920);
    io.DeltaTime = 1.0f / 60.0f;
    test_system_theme = std::make_unique<Fixed>();
    apply_theme(theme, Look::Quarvel, ThemeChoice::Dark, *test_system_theme);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~Gui() { ImGui::DestroyContext(); }
  template <class F>
  void frame(F&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 520));
    ImGui::SetNextWindowSize(ImVec2(1480, 400));
    ImGui::Begin("log", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
  }
  struct Fixed final : SystemTheme {
    std::optional<bool> dark() const override { return true; }
  };
  ThemeState theme;
  std::unique_ptr<Fixed> test_system_theme;
};

void BM_log_pane_ours(benchmark::State& state) {
  Gui gui;
  AppState st;
  st.prefs.layout.log_open = true;
  for (int i = 0; i < kLines; ++i) st.log.push(LogLine{line_text(i), 1'700'000'000'000, LogSource::Server, LogLevel::Info});
  int n = kLines;
  for (auto _ : state) {
    st.log.push(LogLine{line_text(n++), 1'700'000'000'000, LogSource::Server, LogLevel::Info});
    Outbox out;
    gui.frame([&] {
      log_pane(st, out);
      ImGui::BeginChild("log-list");
      log_list(st);
      ImGui::EndChild();
    });
  }
}
BENCHMARK(BM_log_pane_ours)->Name("log_pane/ours");

// The demo's ExampleAppLog: one text buffer and its line offsets, drawn
// through a clipper.
void BM_log_pane_ref(benchmark::State& state) {
  Gui gui;
  ImGuiTextBuffer buf;
  ImVector<int> offsets;
  offsets.push_back(0);
  auto add = [&](const std::string& t) {
    buf.appendf("%s\n", t.c_str());
    offsets.push_back(buf.size());
  };
  for (int i = 0; i < kLines; ++i) add("12:00:00 server INFO  " + line_text(i));
  ImGuiTextFilter filter;
  int n = kLines;
  for (auto _ : state) {
    add("12:00:00 server INFO  " + line_text(n++));
    gui.frame([&] {
      // The demo's header: an options popup, Clear, Copy and a filter.
      if (ImGui::BeginPopup("Options")) ImGui::EndPopup();
      if (ImGui::Button("Options")) ImGui::OpenPopup("Options");
      ImGui::SameLine();
      ImGui::Button("Clear");
      ImGui::SameLine();
      ImGui::Button("Copy");
      ImGui::SameLine();
      filter.Draw("Filter", -100.0f);
      ImGui::Separator();
      ImGui::BeginChild("scrolling", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
      ImGuiListClipper clipper;
      clipper.Begin(offsets.Size - 1);
      while (clipper.Step()) {
        for (int line = clipper.DisplayStart; line < clipper.DisplayEnd; line++) {
          const char* start = buf.begin() + offsets[line];
          const char* end = buf.begin() + offsets[line + 1] - 1;
          ImGui::TextUnformatted(start, end);
        }
      }
      clipper.End();
      ImGui::EndChild();
    });
  }
}
BENCHMARK(BM_log_pane_ref)->Name("log_pane/ref");

std::vector<LogLine> filter_lines() {
  std::vector<LogLine> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(LogLine{i % 7 == 0 ? "Kunde Müller: Verbindung GESCHLOSSEN " + std::to_string(i) : line_text(i), 0,
                            LogSource::Server, LogLevel::Info});
  }
  return lines;
}

void BM_log_filter_ours(benchmark::State& state) {
  const auto lines = filter_lines();
  LogFilter f;
  f.text = "geschlossen";
  for (auto _ : state) {
    int hits = 0;
    for (const auto& l : lines) hits += log_filter_matches(f, l);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_log_filter_ours)->Name("log_filter/ours");

void BM_log_filter_ref(benchmark::State& state) {
  const auto lines = filter_lines();
  const std::string needle = "geschlossen";
  for (auto _ : state) {
    int hits = 0;
    for (const auto& l : lines) {
      std::string low = l.text;
      for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hits += std::search(low.begin(), low.end(), needle.begin(), needle.end()) != low.end();
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_log_filter_ref)->Name("log_filter/ref");

}  // namespace
