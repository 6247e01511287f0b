// The apoc.* functions against references doing the same job in the same run:
// - dispatch: finding each of the library's names, as the dispatcher does,
//   against std::unordered_map<std::string_view, int>::find of the same names;
// - json_read / json_write: a 1 MB document of objects, arrays, numbers and
//   strings, read into a Value and written back, against RapidJSON's DOM
//   parse and its Writer over the parsed document;
// - coll_sort_1m: apoc.coll.sort of 1M random Ints (the list copied, as the
//   function copies it) against std::stable_sort of a copied vector<int64_t>;
// - coll_union / coll_intersection of two 100k-Int lists with overlaps,
//   against the same first-occurrence walk over std::unordered_set<int64_t>.
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_ratio.h"
#include "query/apoc/apoc_functions.h"
#include "value/json_text.h"

namespace {

using namespace qdb;

// The first argument is the prefix that a pair of benchmarks shares before /ours and /ref, so
// renaming a pair means renaming its goal too. The number bounds our time divided by the
// reference's: 1.0 for dispatch asks for no slower than the map, while 3.0 for json_read allows up
// to three times RapidJSON's time.
QDB_BENCH_GOAL("dispatch", 1.0, "unordered_map<string_view> find");
QDB_BENCH_GOAL("json_read", 3.0, "RapidJSON DOM parse");
QDB_BENCH_GOAL("json_write", 2.0, "RapidJSON Writer");
QDB_BENCH_GOAL("coll_sort_1m", 2.0, "std::stable_sort");
QDB_BENCH_GOAL("coll_union", 1.5, "std::unordered_set");
QDB_BENCH_GOAL("coll_intersection", 1.5, "std::unordered_set");

// Every name of the library, lower-cased, plus a few that are not in it.
const std::vector<std::string>& names() {
  // The last three entries must stay last: dispatch_ref leaves them out of its table by position,
  // so a new library name goes above them. The vector is static and const, which also keeps the
  // string_view keys taken from it valid.
  static const std::vector<std::string> n = {
      "apoc.any.properties", "apoc.any.property", "apoc.coll.avg", "apoc.coll.contains",
      "apoc.coll.containsall", "apoc.coll.disjunction", "apoc.coll.duplicates",
      "apoc.coll.duplicateswithcount", "apoc.coll.flatten", "apoc.coll.frequencies",
      "apoc.coll.frequenciesasmap", "apoc.coll.indexof", "apoc.coll.intersection",
      "apoc.coll.isequalcollection", "apoc.coll.max", "apoc.coll.min", "apoc.coll.occurrences",
      "apoc.coll.pairs", "apoc.coll.pairsmin", "apoc.coll.partition", "apoc.coll.removeall",
      "apoc.coll.reverse", "apoc.coll.runningtotal", "apoc.coll.sort", "apoc.coll.sortdesc",
      "apoc.coll.sortmaps", "apoc.coll.sortmulti", "apoc.coll.stdev", "apoc.coll.subtract",
      "apoc.coll.sum", "apoc.coll.sumlongs", "apoc.coll.toset", "apoc.coll.union", "apoc.coll.zip",
      "apoc.convert.tojson", "apoc.convert.toset", "apoc.map.get", "apoc.meta.cypher.istype",
      "apoc.meta.cypher.type", "apoc.meta.cypher.types", "apoc.meta.istype", "apoc.meta.type",
      "apoc.meta.types", "apoc.text.camelcase", "apoc.text.capitalize", "apoc.text.capitalizeall",
      "apoc.text.decapitalize", "apoc.text.decapitalizeall", "apoc.text.lowercase",
      "apoc.text.regreplace", "apoc.text.replace", "apoc.text.slug", "apoc.text.snakecase",
      "apoc.text.split", "apoc.text.swapcase", "apoc.text.tolowercase", "apoc.text.touppercase",
      "apoc.text.trim", "apoc.text.uppercamelcase", "apoc.text.uppercase", "apoc.util.sha256",
      "apoc.text.levenshteinsimilarity", "apoc.text.foo", "apoc.number.exact.add", "apoc.coll.sorts",
  };
  return n;
}

void dispatch_ours(benchmark::State& state) {
  for (auto _ : state) {
    int found = 0;
    // The sum is handed to DoNotOptimize below, so the compiler cannot drop the lookups as unused.
    for (const std::string& n : names()) found += apoc_function_known(n);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(dispatch_ours)->Name("dispatch/ours");

void dispatch_ref(benchmark::State& state) {
  std::unordered_map<std::string_view, int> table;
  // Stops before the last three names, so their lookups miss: with 10 names, i would run from 0 to
  // 6. Adding 3 to i, rather than subtracting it from size(), avoids unsigned wrap-around on a
  // shorter list. The table is filled before the timed loop, so only find is measured.
  for (std::size_t i = 0; i + 3 < names().size(); ++i) table.emplace(names()[i], static_cast<int>(i));
  for (auto _ : state) {
    int found = 0;
    for (const std::string& n : names()) found += table.find(n) != table.end();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(dispatch_ref)->Name("dispatch/ref");

// About 1 MB: an array of records with numbers, strings and a nested list.
const std::string& json_1mb() {
  static const std::string t = [] {
    std::mt19937_64 rng(5);
    std::string s = "[";
    // The size is tested before each record, so the text passes 1,048,576 bytes by less than one
    // record before the closing bracket is added.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      // The doubled backslash leaves a JSON escape in the text, so a reader has escapes to decode
      // and not just bytes to copy. std::to_string prints the score with six decimals: 10 / 7.0
      // becomes 1.428571.
      s += "{\"id\":" + std::to_string(rng() % 1000000) + ",\"name\":\"person " + std::to_string(i) +
           " \\u00e9t\\u00e9\",\"score\":" + std::to_string(static_cast<double>(rng() % 100000) / 7.0) +
           ",\"tags\":[\"a\",\"bb\",\"ccc\"],\"active\":" + (rng() % 2 ? "true" : "false") +
           ",\"parent\":null}";
    }
    return s + "]";
  }();
  return t;
}

void json_read_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto v = parse_json_text(json_1mb());
    // v dies at the end of the iteration, so freeing the parsed tree is timed too, as it is for
    // the Document in json_read_ref.
    benchmark::DoNotOptimize(v->as_list().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_1mb().size()));
}
BENCHMARK(json_read_ours)->Name("json_read/ours")->Unit(benchmark::kMicrosecond);

void json_read_ref(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(json_1mb().data(), json_1mb().size());
    // Size() is the element count of an array, so this relies on the root of json_1mb() being one.
    benchmark::DoNotOptimize(d.Size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_1mb().size()));
}
BENCHMARK(json_read_ref)->Name("json_read/ref")->Unit(benchmark::kMicrosecond);

void json_write_ours(benchmark::State& state) {
  // Parsed once, outside the loop, so that only the writing is timed.
  const Value v = *parse_json_text(json_1mb());
  for (auto _ : state) {
    // A new string for each iteration makes the growth of the output part of the cost;
    // json_write_ref does the same with its StringBuffer.
    std::string out;
    value_to_json(v, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(json_write_ours)->Name("json_write/ours")->Unit(benchmark::kMicrosecond);

void json_write_ref(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(json_1mb().data(), json_1mb().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
}
BENCHMARK(json_write_ref)->Name("json_write/ref")->Unit(benchmark::kMicrosecond);

// The same seed, size and range give the same numbers again, which is how sort_ours and sort_ref
// get identical input. Values lie in [0, range), and range must not be 0 because it is the
// divisor.
std::vector<std::int64_t> random_ints(std::size_t n, std::uint64_t seed, std::uint64_t range) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> v(n);
  for (auto& x : v) x = static_cast<std::int64_t>(rng() % range);
  return v;
}

Value int_list(const std::vector<std::int64_t>& xs) {
  std::vector<Value> items;
  items.reserve(xs.size());
  for (std::int64_t x : xs) items.push_back(Value::integer(x));
  return Value::list(std::move(items));
}

// Aborts on a failed call, so an error cannot be timed as if it were a fast result. The one name
// serves for both name parameters of call_apoc_function.
Value call(std::string_view name, std::vector<Value> args) {
  auto r = call_apoc_function(name, name, std::move(args));
  if (!r) std::abort();
  return std::move(*r);
}

void sort_ours(benchmark::State& state) {
  // With 1M draws from 2^40 values, less than one equal pair is expected, so the sort works on
  // almost entirely distinct keys.
  const Value list = int_list(random_ints(1'000'000, 7, 1ull << 40));
  for (auto _ : state) {
    // The braces build a new argument vector for each call, since call takes its arguments by
    // value and moves them on; list itself stays for the next iteration.
    Value out = call("apoc.coll.sort", {list});
    benchmark::DoNotOptimize(out.as_list().data());
  }
}
BENCHMARK(sort_ours)->Name("coll_sort_1m/ours")->Unit(benchmark::kMillisecond);

void sort_ref(benchmark::State& state) {
  const std::vector<std::int64_t> xs = random_ints(1'000'000, 7, 1ull << 40);
  for (auto _ : state) {
    // The copy belongs inside the timed loop. Sorting xs in place would also give every iteration
    // after the first an already sorted input.
    std::vector<std::int64_t> out = xs;
    std::stable_sort(out.begin(), out.end());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(sort_ref)->Name("coll_sort_1m/ref")->Unit(benchmark::kMillisecond);

// Two lists of 100k Ints drawn from 150k values: many repeats and overlaps.
const std::vector<std::int64_t>& set_a() {
  // Drawing 100k times from 150k values gives about 73k distinct ones per list. Roughly 35.5k of
  // them are expected in both lists, so the union has about 110k items. The seeds must differ, or
  // both lists would be equal.
  static const auto v = random_ints(100'000, 11, 150'000);
  return v;
}
const std::vector<std::int64_t>& set_b() {
  static const auto v = random_ints(100'000, 13, 150'000);
  return v;
}

void union_ours(benchmark::State& state) {
  const Value a = int_list(set_a());
  const Value b = int_list(set_b());
  for (auto _ : state) {
    Value out = call("apoc.coll.union", {a, b});
    benchmark::DoNotOptimize(out.as_list().data());
  }
}
BENCHMARK(union_ours)->Name("coll_union/ours")->Unit(benchmark::kMicrosecond);

void union_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_set<std::int64_t> seen;
    // Room for 200k values up front, the most that can be distinct, so the set never rehashes
    // while it is filled.
    seen.reserve(set_a().size() + set_b().size());
    std::vector<std::int64_t> out;
    // The list holds pointers, so neither vector is copied.
    for (const auto* xs : {&set_a(), &set_b()}) {
      for (std::int64_t x : *xs) {
        // insert reports true only for a value not yet seen, which keeps first occurrences in
        // order: [3, 1, 3] and [1, 2] give [3, 1, 2].
        if (seen.insert(x).second) out.push_back(x);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(union_ref)->Name("coll_union/ref")->Unit(benchmark::kMicrosecond);

void intersection_ours(benchmark::State& state) {
  const Value a = int_list(set_a());
  const Value b = int_list(set_b());
  for (auto _ : state) {
    Value out = call("apoc.coll.intersection", {a, b});
    benchmark::DoNotOptimize(out.as_list().data());
  }
}
BENCHMARK(intersection_ours)->Name("coll_intersection/ours")->Unit(benchmark::kMicrosecond);

void intersection_ref(benchmark::State& state) {
  for (auto _ : state) {
    // Built again in every iteration, because the function under test also receives plain lists
    // and gets no prepared set.
    std::unordered_set<std::int64_t> in_b(set_b().begin(), set_b().end());
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (std::int64_t x : set_a()) {
      // The order of the result is that of the first list, and seen drops its repeats: [3, 1, 3,
      // 2] with [2, 3] gives [3, 2]. Testing in_b first keeps values that cannot qualify out of
      // seen.
      if (in_b.contains(x) && seen.insert(x).second) out.push_back(x);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(intersection_ref)->Name("coll_intersection/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
