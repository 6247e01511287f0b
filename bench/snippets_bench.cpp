// The snippet library against references doing the same job:
//   load/{2MB,200MB}   Library::load of a snippets.json text against
//                      nlohmann::json::parse of the same text;
//   write              the library's written form (library_file_text)
//                      against dump(2) of the same document built before;
//   save               write, fsync, rename and folder sync of 2 MB
//                      (write_text_atomically) against a bare write and fsync;
//   find_by_query      a query found in the last of 2000 snippets of up to
//                      100 KB against a memcmp loop over the same texts;
//   history_order      History::display_order of 10k entries against a
//                      std::stable_sort of their indices by the same keys.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "explore/library.h"
#include "files/files.h"
#include "files/history.h"

namespace {

using namespace qdb;
using namespace qdb::app;

QDB_BENCH_GOAL("load_2MB", 1.3, "nlohmann::json::parse");
QDB_BENCH_GOAL("load_200MB", 1.3, "nlohmann::json::parse");
QDB_BENCH_GOAL("write", 1.3, "nlohmann dump(2)");
QDB_BENCH_GOAL("save", 1.2, "bare write and fsync");
QDB_BENCH_GOAL("find_by_query", 2.0, "memcmp loop");
QDB_BENCH_GOAL("history_order", 1.2, "std::stable_sort of indices");

// 2000 snippets in 100 collections, `bytes` of query text in all, with
// lines, quotes and a few characters above ASCII so escaping is exercised.
Library make_library(std::size_t bytes) {
  Library lib;
  for (int c = 0; c < 100; ++c) (void)lib.append_collection(fmt::format("collection {}", c), "what it is for", c);
  const std::size_t each = std::max<std::size_t>(bytes / 2000, 16);
  std::string base;
  while (base.size() < each) base += "MATCH (n:Person {name: \"Émile\"})\n  RETURN n.born, count(*) // x\n";
  for (int s = 0; s < 2000; ++s) {
    Snippet sn;
    sn.id = fmt::format("s{}", 1000 + s);
    sn.name = fmt::format("snippet {}", s);
    sn.query = base.substr(0, each - 8) + fmt::format("{:08}", s);
    sn.database = "films";
    sn.params = "{\"n\": 1}";
    lib.collections[static_cast<std::size_t>(s % 100)].snippets.push_back(std::move(sn));
  }
  return lib;
}

const std::string& file_text(std::size_t bytes) {
  static std::map<std::size_t, std::string> texts;
  auto& t = texts[bytes];
  if (t.empty()) t = *library_file_text(make_library(bytes));
  return t;
}

template <std::size_t Bytes>
void BM_load_ours(benchmark::State& state) {
  const std::string& text = file_text(Bytes);
  for (auto _ : state) benchmark::DoNotOptimize(Library::load(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
template <std::size_t Bytes>
void BM_load_ref(benchmark::State& state) {
  const std::string& text = file_text(Bytes);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_load_ours<2'000'000>)->Name("load_2MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_ref<2'000'000>)->Name("load_2MB/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_ours<200'000'000>)->Name("load_200MB/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_load_ref<200'000'000>)->Name("load_200MB/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_write_ours(benchmark::State& state) {
  const Library lib = make_library(2'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(library_file_text(lib));
}
void BM_write_ref(benchmark::State& state) {
  const nlohmann::ordered_json doc = make_library(2'000'000).to_json();
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
BENCHMARK(BM_write_ours)->Name("write/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_ref)->Name("write/ref")->Unit(benchmark::kMillisecond);

std::string bench_folder() {
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("qdb-snippets-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_save_ours(benchmark::State& state) {
  const std::string& text = file_text(2'000'000);
  const std::string dir = bench_folder();
  auto fs = posix_file_system();
  for (auto _ : state) {
    // As the snippet writer saves: the replaced file is reused by the next save.
    if (!write_text_atomically(*fs, dir, "snippets.json", text, ReplacedFile::Reused)) {
      state.SkipWithError("save failed");
    }
  }
  std::filesystem::remove_all(dir);
}
void BM_save_ref(benchmark::State& state) {
  const std::string& text = file_text(2'000'000);
  const std::string dir = bench_folder();
  const std::string path = dir + "/snippets.json";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_save_ours)->Name("save/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_save_ref)->Name("save/ref")->Unit(benchmark::kMillisecond);

// Snippets of up to 100 KB, all of one length so that no length test
// settles a comparison early; the query is the last one's text.
const Library& lookup_library() {
  static const Library lib = [] {
    Library l;
    (void)l.append_collection("all", "", 0);
    const std::string body(100'000 - 8, 'q');
    for (int s = 0; s < 2000; ++s) {
      Snippet sn;
      sn.id = fmt::format("s{}", 10 + s);
      sn.query = body + fmt::format("{:08}", s);
      l.collections[0].snippets.push_back(std::move(sn));
    }
    return l;
  }();
  return lib;
}

void BM_find_ours(benchmark::State& state) {
  const Library& lib = lookup_library();
  const std::string query = lib.collections[0].snippets.back().query;
  for (auto _ : state) benchmark::DoNotOptimize(lib.find_by_query(query));
}
void BM_find_ref(benchmark::State& state) {
  const Library& lib = lookup_library();
  const std::string query = lib.collections[0].snippets.back().query;
  for (auto _ : state) {
    const Snippet* found = nullptr;
    for (const Snippet& s : lib.collections[0].snippets) {
      if (s.query.size() == query.size() && std::memcmp(s.query.data(), query.data(), query.size()) == 0) {
        found = &s;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_find_ours)->Name("find_by_query/ours");
BENCHMARK(BM_find_ref)->Name("find_by_query/ref");

History make_history() {
  History h;
  for (int i = 0; i < 10'000; ++i) h.entries.push_back(HistoryEntry{fmt::format("RETURN {}", i), "", i, i % 7 == 0});
  return h;
}

void BM_history_ours(benchmark::State& state) {
  const History h = make_history();
  for (auto _ : state) benchmark::DoNotOptimize(h.display_order());
}
void BM_history_ref(benchmark::State& state) {
  const History h = make_history();
  for (auto _ : state) {
    std::vector<std::size_t> order(h.entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return h.entries[a].favourite != h.entries[b].favourite ? h.entries[a].favourite : a < b;
    });
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_history_ours)->Name("history_order/ours");
BENCHMARK(BM_history_ref)->Name("history_order/ref");

}  // namespace
