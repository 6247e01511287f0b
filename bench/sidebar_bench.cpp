// The Snippets panel's filter work for one frame against a reference doing
// the same search:
//   panel_filter   SnippetFilterCache::shown with a filter that changed
//                  since the last frame (the library lower-cased once per
//                  generation, the words searched again) against a
//                  string_view::find walk over the same lower-cased fields;
//   panel_cached   the same frame with the filter unchanged (a cache hit)
//                  against that walk.
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "explore/library.h"
#include "explore/list_filter.h"

namespace {

using namespace qdb::app;

QDB_BENCH_GOAL("panel_filter", 1.5, "string_view::find walk");
QDB_BENCH_GOAL("panel_cached", 0.2, "string_view::find walk");

const Library& library() {
  static const Library lib = [] {
    Library l;
    for (int c = 0; c < 100; ++c) {
      Collection col;
      col.id = fmt::format("c{}", c);
      col.name = fmt::format("Collection {}", c);
      l.collections.push_back(std::move(col));
    }
    for (int s = 0; s < 2000; ++s) {
      Snippet sn;
      sn.id = fmt::format("s{}", s);
      sn.name = fmt::format("Snippet {} of the reports", s);
      sn.description = "Weekly numbers for the film department";
      sn.query = fmt::format("MATCH (f:Film)-[:IN]->(g:Genre {{name: 'g{}'}})\nRETURN f.title, f.year LIMIT 25", s);
      l.collections[static_cast<std::size_t>(s % 100)].snippets.push_back(std::move(sn));
    }
    return l;
  }();
  return lib;
}

// The reference: the fields lower-cased beforehand, every word looked for
// with string_view::find in the collection's name and each snippet's name,
// description and query.
std::size_t walk(const std::vector<std::string>& fields, const std::vector<std::string>& words) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    bool all = true;
    for (const auto& w : words) {
      bool any = false;
      for (std::size_t k = 0; k < 3 && !any; ++k) any = std::string_view(fields[i + k]).find(w) != std::string_view::npos;
      all = all && any;
    }
    shown += all ? 1 : 0;
  }
  return shown;
}

const std::vector<std::string>& lowered_fields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> f;
    auto low = [](std::string s) {
      for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return s;
    };
    for (const auto& c : library().collections) {
      for (const auto& s : c.snippets) {
        f.push_back(low(s.name));
        f.push_back(low(s.description));
        f.push_back(low(s.query));
      }
    }
    return f;
  }();
  return fields;
}

// Two filters the frames alternate between, so that every frame searches.
constexpr std::string_view kFilters[] = {"film g19", "reports g7"};

void BM_filter_ours(benchmark::State& state) {
  SnippetFilterCache cache;
  const std::uint64_t generation = next_library_generation();
  (void)cache.shown(library(), generation, "warm");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.shown(library(), generation, kFilters[i++ % 2]).collections.size());
}
void BM_walk(benchmark::State& state) {
  const auto& fields = lowered_fields();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto words = filter_words(kFilters[i++ % 2]);
    benchmark::DoNotOptimize(walk(fields, words));
  }
}
void BM_cached_ours(benchmark::State& state) {
  SnippetFilterCache cache;
  const std::uint64_t generation = next_library_generation();
  (void)cache.shown(library(), generation, kFilters[0]);
  for (auto _ : state) benchmark::DoNotOptimize(cache.shown(library(), generation, kFilters[0]).collections.size());
}

}  // namespace

BENCHMARK(BM_filter_ours)->Name("panel_filter/ours");
BENCHMARK(BM_walk)->Name("panel_filter/ref");
BENCHMARK(BM_cached_ours)->Name("panel_cached/ours");
BENCHMARK(BM_walk)->Name("panel_cached/ref");
