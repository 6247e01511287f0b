// The Explore view's result work against references doing the same job:
//   prepare_result   a result of 1000 rows × 10 values made ready for its
//                    views (pretty JSON text and its display cut, graph
//                    counts, spatial and timeline rows) against RapidJSON's
//                    PrettyWriter writing the same rows as the same JSON
//                    shape (goal 2);
//   log_pane_filter  one frame of the open log pane over 10,000 lines with a
//                    filter text, new lines arriving each frame, against one
//                    pass of ICU lower-casing and std::search over the lines
//                    (goal 0.2: the matches are kept between frames, so a
//                    frame filters only the new lines).
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unicode/unistr.h>

#include "bench_ratio.h"
#include "explore/outcome.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/window.h"

namespace {

using namespace qdb::app;
using qdb::bolt::BoltValue;

// The first argument is the part before the slash in the Name calls below, so the name here and
// the names of both runs must change together.
QDB_BENCH_GOAL("prepare_result", 2.0, "RapidJSON PrettyWriter");
QDB_BENCH_GOAL("log_pane_filter", 0.2, "ICU toLower + std::search, one pass");

constexpr int kRows = 1000;
constexpr int kColumns = 10;
constexpr int kLines = 10000;

// Column c holds the kind chosen by c % 5, so each of the five kinds fills two of the ten columns.
// Row 3 begins 93, "name 3 of the sample", 2.75, false, [3, "x"], and column 5 is an integer
// again, 98. Nothing is random, so both benchmarks work on equal data.
ScriptOutcome sample_result() {
  ScriptOutcome o;
  for (int c = 0; c < kColumns; ++c) o.result.columns.push_back("column_" + std::to_string(c));
  for (int r = 0; r < kRows; ++r) {
    BoltValue::List row;
    for (int c = 0; c < kColumns; ++c) {
      switch (c % 5) {
        case 0: row.push_back(BoltValue::integer(r * 31 + c)); break;
        case 1: row.push_back(BoltValue::string("name " + std::to_string(r) + " of the sample")); break;
        case 2: row.push_back(BoltValue::float64(r * 0.25 + c)); break;
        case 3: row.push_back(BoltValue::boolean(r % 2 == 0)); break;
        default: row.push_back(BoltValue::list({BoltValue::integer(r), BoltValue::string("x")})); break;
      }
    }
    o.result.rows.push_back(std::move(row));
  }
  o.statements = 1;
  return o;
}

void BM_prepare_ours(benchmark::State& state) {
  // Built once outside the loop, so the cost of making the sample is not timed.
  const ScriptOutcome sample = sample_result();
  for (auto _ : state) {
    PreparedResult p = prepare_result(sample);
    benchmark::DoNotOptimize(p.json_text.data());
  }
}
BENCHMARK(BM_prepare_ours)->Name("prepare_result/ours")->Unit(benchmark::kMillisecond);

// Recurses through lists, so the nested [r, "x"] cells come out as JSON arrays. A kind without its
// own case is written as null; the sample holds none.
template <class W>
void write_value(W& w, const BoltValue& v) {
  switch (v.kind()) {
    case BoltValue::Kind::Null: w.Null(); break;
    case BoltValue::Kind::Bool: w.Bool(v.as_bool()); break;
    case BoltValue::Kind::Int: w.Int64(v.as_int()); break;
    case BoltValue::Kind::Float: w.Double(v.as_float()); break;
    // The length is passed explicitly, so the text needs no terminating zero and a zero byte
    // inside it would not cut it short.
    case BoltValue::Kind::String: w.String(v.as_string().data(), static_cast<rapidjson::SizeType>(v.as_string().size())); break;
    case BoltValue::Kind::List:
      w.StartArray();
      for (const auto& i : v.as_list()) write_value(w, i);
      w.EndArray();
      break;
    default: w.Null(); break;
  }
}

void BM_prepare_ref(benchmark::State& state) {
  const ScriptOutcome sample = sample_result();
  for (auto _ : state) {
    const ScriptOutcome copy = sample;  // ours takes its result by value too
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    w.Key("columns");
    w.StartArray();
    for (const auto& c : copy.result.columns) w.String(c.c_str());
    w.EndArray();
    w.Key("rows");
    w.StartArray();
    for (const auto& row : copy.result.rows) {
      w.StartObject();
      for (std::size_t c = 0; c < row.size(); ++c) {
        // Names are looked up by cell position, so a row must not have more cells than there are
        // columns; here both are ten.
        w.Key(copy.result.columns[c].c_str());
        write_value(w, row[c]);
      }
      w.EndObject();
    }
    w.EndArray();
    // The sample has no graph values, so these two arrays stay empty and are written only to keep
    // the JSON shape the same.
    w.Key("nodes");
    w.StartArray();
    w.EndArray();
    w.Key("edges");
    w.StartArray();
    w.EndArray();
    w.Key("truncated");
    w.Bool(false);
    w.EndObject();
    benchmark::DoNotOptimize(buf.GetString());
  }
}
BENCHMARK(BM_prepare_ref)->Name("prepare_result/ref")->Unit(benchmark::kMillisecond);

std::string line_text(int i) {
  return i % 7 == 0 ? "Kunde Müller: Verbindung GESCHLOSSEN " + std::to_string(i)
                    : "bolt connection " + std::to_string(i) + " opened  conn_id=qdb-" + std::to_string(i);
}

// A Dear ImGui context without a window or renderer. The context is global state, so it must exist
// before any frame call and outlive the last one.
struct Gui {
  struct Fixed final : SystemTheme {
    std::optional<bool> dark() const override { return true; }
  };
  Gui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null name keeps ImGui from loading or saving a settings file.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1480, 920);
    io.DeltaTime = 1.0f / 60.0f;
    // Members are initialised before the constructor body runs, so system and theme are ready here
    // although they are declared further down.
    apply_theme(theme, Look::Quarvel, ThemeChoice::Dark, system);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, which no renderer backend does here; the pixels
    // themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~Gui() { ImGui::DestroyContext(); }
  Fixed system;
  ThemeState theme;
};

void BM_log_pane_filter_ours(benchmark::State& state) {
  Gui gui;
  AppState st;
  st.prefs.layout.log_open = true;
  st.log_filter.text = "geschlossen";
  for (int i = 0; i < kLines; ++i) st.log.push(LogLine{line_text(i), 1'700'000'000'000, LogSource::Server, LogLevel::Info});
  int n = kLines;
  for (auto _ : state) {
    // n carries on from 10,000, so the new lines keep the pattern: the first to match is 10,003,
    // which is 7 × 1429.
    st.log.push(LogLine{line_text(n++), 1'700'000'000'000, LogSource::Server, LogLevel::Info});
    Outbox out;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 520));
    ImGui::SetNextWindowSize(ImVec2(1480, 400));
    ImGui::Begin("log", nullptr, ImGuiWindowFlags_NoDecoration);
    log_pane(st, out);
    ImGui::BeginChild("log-list");
    log_list(st);
    ImGui::EndChild();
    ImGui::End();
    // Ends the frame, which must happen before the next NewFrame; the draw data is built but drawn
    // nowhere.
    ImGui::Render();
  }
}
BENCHMARK(BM_log_pane_filter_ours)->Name("log_pane_filter/ours");

void BM_log_pane_filter_ref(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back(line_text(i));
  const std::string needle = "geschlossen";
  std::string low;
  for (auto _ : state) {
    int hits = 0;
    for (const auto& l : lines) {
      // toUTF8String appends, so without this the lines would pile up in low. Clearing keeps the
      // capacity for the next line.
      low.clear();
      icu::UnicodeString::fromUTF8(l).toLower().toUTF8String(low);
      hits += std::search(low.begin(), low.end(), needle.begin(), needle.end()) != low.end();
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_log_pane_filter_ref)->Name("log_pane_filter/ref");

}  // namespace
