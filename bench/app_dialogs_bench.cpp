// Work behind the application's MCP page, list filters and image export,
// each against a reference doing the same job:
//   mcp_audit_sink   one tool-call record turned into an entry and handed to
//                    the window's subscriber, from 16 threads at once,
//                    against the same entry pushed onto a std::deque under a
//                    std::mutex;
//   matches_filter   a two-word filter over 10,000 items of three fields,
//                    against ASCII tolower of every field and std::search;
//   encode_png_3000  a 3000 x 2000 picture, against libpng at level 6 with
//                    no row filter.
#include <png.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "admin/mcp.h"
#include "bench_ratio.h"
#include "png_reference.h"
#include "explore/list_filter.h"
#include "platform/png_writer.h"

namespace {

using namespace qdb::app;

QDB_BENCH_GOAL("mcp_audit_sink", 1.5, "std::mutex + std::deque");
QDB_BENCH_GOAL("matches_filter", 3.0, "ASCII tolower + std::search");
QDB_BENCH_GOAL("encode_png_3000", 1.1, "libpng level 6, filter none");

// Built once and only read afterwards, so all 16 threads can share it without a lock.
const nlohmann::ordered_json& tool_call() {
  static const nlohmann::ordered_json r = {
      {"ts", 1767100000.25}, {"level", "info"}, {"msg", "tool call"}, {"user", "mcp"},     {"tool", "read-cypher"},
      {"database", "quarvel"}, {"outcome", "ok"}, {"rows", 12},         {"duration_ms", 3}};
  return r;
}

// The drain the window does each frame, every few hundred calls here.
constexpr int kDrainEvery = 256;

void BM_audit_ours(benchmark::State& state) {
  // Static because each benchmark thread runs this function on its own stack while there is one
  // subscription for them all. Thread 0 alone sets it up, drains it and drops it; the benchmark
  // library holds the threads together at the start and end of the loop, so no call comes before
  // the subscription or after its end.
  static std::optional<qdb::app::Channel<McpAuditEntry>::Receiver> rx;
  if (state.thread_index() == 0) rx.emplace(subscribe_mcp_audit(nullptr));
  int n = 0;
  for (auto _ : state) {
    mcp_audit_sink(tool_call());
    // n counts thread 0's calls only. With 16 threads running at an even pace, a drain after 256
    // of them finds about 4096 entries.
    if (state.thread_index() == 0 && ++n % kDrainEvery == 0) benchmark::DoNotOptimize(rx->take_all().items.size());
  }
  if (state.thread_index() == 0) rx.reset();
}
BENCHMARK(BM_audit_ours)->Name("mcp_audit_sink/ours")->Threads(16)->UseRealTime();

void BM_audit_ref(benchmark::State& state) {
  static std::mutex mu;
  static std::deque<McpAuditEntry> queue;
  int n = 0;
  for (auto _ : state) {
    // The entry is made before the lock is taken, so the lock covers only the push.
    McpAuditEntry e = mcp_audit_entry(tool_call(), 0);
    {
      std::lock_guard l(mu);
      queue.push_back(std::move(e));
    }
    if (state.thread_index() == 0 && ++n % kDrainEvery == 0) {
      // Swapping keeps the lock short: the entries taken are destroyed after it is released.
      std::deque<McpAuditEntry> taken;
      {
        std::lock_guard l(mu);
        taken.swap(queue);
      }
      benchmark::DoNotOptimize(taken.size());
    }
  }
  if (state.thread_index() == 0) {
    std::lock_guard l(mu);
    // The queue is static and would otherwise carry its leftovers into the next run of this
    // function.
    queue.clear();
  }
}
BENCHMARK(BM_audit_ref)->Name("mcp_audit_sink/ref")->Threads(16)->UseRealTime();

struct Item {
  std::string name, description, query;
};

const std::vector<Item>& items() {
  static const std::vector<Item> v = [] {
    std::vector<Item> out;
    for (int i = 0; i < 10000; ++i) {
      out.push_back({fmt::format("Report {} for the Film Department", i), "Weekly numbers of every cinema",
                     fmt::format("MATCH (m:Movie) WHERE m.year = {} RETURN m.title", 1900 + i % 120)});
    }
    return out;
  }();
  return v;
}

// Every name contains "Film", and the years repeat every 120 items, so 83 items have 1987 in their
// query. Item 1987 has it in its name, which makes 84 hits in the reference.
constexpr std::string_view kFilter = "film 1987";

void BM_filter_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& it : items()) hits += matches_filter(kFilter, {it.name, it.description, it.query});
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_filter_ours)->Name("matches_filter/ours");

void BM_filter_ref(benchmark::State& state) {
  // These are the words of kFilter, already split and in lower case; a change to one must be made
  // to the other.
  const std::string_view words[] = {"film", "1987"};
  auto lower = [](std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& it : items()) {
      const std::string fields[] = {lower(it.name), lower(it.description), lower(it.query)};
      // Every word must be found, but each may be in a different field: "film" in the name and
      // "1987" in the query is a hit.
      bool all = true;
      for (std::string_view w : words) {
        bool found = false;
        for (const auto& f : fields) {
          if (std::search(f.begin(), f.end(), w.begin(), w.end()) != f.end()) {
            found = true;
            break;
          }
        }
        all = all && found;
      }
      hits += all;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_filter_ref)->Name("matches_filter/ref");

constexpr std::uint32_t kW = 3000, kH = 2000;

// A drawn picture: a flat ground, a grid and soft discs, as an export holds.
const std::vector<std::uint8_t>& picture() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        // Pixels lie row by row, four bytes each: x = 1, y = 1 starts at byte 12,004.
        std::uint8_t* p = &out[(std::size_t{y} * kW + x) * 4];
        const bool grid = x % 28 == 0 || y % 28 == 0;
        // Each 200 x 200 tile has a disc of radius 40 at its middle. On the middle row x = 139 is
        // still inside and x = 140 is not.
        const int dx = static_cast<int>(x % 200) - 100, dy = static_cast<int>(y % 200) - 100;
        const bool disc = dx * dx + dy * dy < 40 * 40;
        // A disc covers the grid. Its red and green follow the position, so discs differ from one
        // another; both stay within a byte, as 2999 / 12 and 1999 / 8 are each 249.
        p[0] = disc ? static_cast<std::uint8_t>(x / 12) : grid ? 0x17 : 0x10;
        p[1] = disc ? static_cast<std::uint8_t>(y / 8) : grid ? 0x1b : 0x13;
        p[2] = disc ? 0x3a : grid ? 0x13 : 0x0e;
        p[3] = 255;
      }
    }
    return out;
  }();
  return px;
}

void BM_png_ours(benchmark::State& state) {
  const auto& px = picture();
  for (auto _ : state) {
    auto file = encode_png(kW, kH, px);
    benchmark::DoNotOptimize(file->data());
  }
}
BENCHMARK(BM_png_ours)->Name("encode_png_3000/ours")->Unit(benchmark::kMillisecond);

void BM_png_ref(benchmark::State& state) {
  const auto& px = picture();
  // The row pointers are made once, outside the timed loop, and used again by every encoding.
  std::vector<png_bytep> rows = qdb::bench::png_rows(px, kW, kH);
  for (auto _ : state) {
    // A new vector each time, so that growing the output is part of the measured work.
    std::vector<std::uint8_t> out;
    if (!qdb::bench::libpng_encode(rows, kW, kH, true, out)) return state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_png_ref)->Name("encode_png_3000/ref")->Unit(benchmark::kMillisecond);

}  // namespace
