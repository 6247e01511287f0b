// The query workspace's pure work against references doing the core of the
// same job, each over the same data in the same run:
//   highlight      tokenize and highlight 100 KB of Cypher, against one
//                  decode_utf8 pass over it (goal 8);
//   find_case      find_matches with case on over 100 KB, against a memmem
//                  loop (goal 1.5);
//   find_nocase    find_matches with case off, against ICU lower-casing of
//                  the text and std::search (goal 3), on ASCII and on text
//                  with accented letters (find_nocase_mixed);
//   result_json    the pretty JSON text of a 1000 x 10 result, against
//                  RapidJSON's PrettyWriter writing the same shape (goal 2);
//   collect_graph  the nodes and relationships of 1000 rows, each once in
//                  ascending id order, against an unordered_map dedupe of
//                  the same structures (goal 1.5);
//   params_parse   parse_params_text of 1 MB of JSON, against
//                  nlohmann::json::parse of the same text (goal 1.5);
//   completion     completion_items over 10,000 property keys, against
//                  std::partial_sort of the keys for the first 12 (goal 2).
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unicode/unistr.h>

#include "bench_ratio.h"
#include "explore/cypher.h"
#include "explore/graph_view.h"
#include "explore/params.h"
#include "explore/value_json.h"
#include "text/unicode.h"
#include "ui/query_editor.h"

namespace {

using namespace qdb::app;
using qdb::bolt::BoltValue;

QDB_BENCH_GOAL("highlight", 8.0, "one decode_utf8 pass");
QDB_BENCH_GOAL("find_case", 1.5, "a memmem loop");
QDB_BENCH_GOAL("find_nocase", 3.0, "ICU toLower + std::search");
QDB_BENCH_GOAL("find_nocase_mixed", 3.0, "ICU toLower + std::search, accented text");
QDB_BENCH_GOAL("result_json", 2.0, "RapidJSON PrettyWriter");
QDB_BENCH_GOAL("collect_graph", 1.5, "an unordered_map dedupe");
QDB_BENCH_GOAL("params_parse", 1.5, "nlohmann::json::parse");
QDB_BENCH_GOAL("completion", 2.0, "std::partial_sort of the keys");

// Whole lines are added until the text reaches 102,400 bytes, so it may run over by part of a line
// but never ends inside one. The text is pure ASCII, and each line holds "Person" twice, which
// gives the searches two hits per line.
const std::string& cypher_100k() {
  static const std::string text = [] {
    std::string t;
    const std::string line =
        "MATCH (n:Person {name: 'Ada Lovelace'})-[:KNOWS]->(m:Person) WHERE n.age > 30 AND m.city = $city "
        "RETURN m.name, count(*) AS c // friends of Ada\n";
    while (t.size() < 100 * 1024) t += line;
    return t;
  }();
  return text;
}

void BM_highlight_ours(benchmark::State& state) {
  const std::string& text = cypher_100k();
  for (auto _ : state) {
    // The job is destroyed at the end of each iteration, so freeing its sections is timed along
    // with building them.
    HighlightJob job = highlight_query(text, {}, nullptr);
    benchmark::DoNotOptimize(job.sections.data());
  }
}
BENCHMARK(BM_highlight_ours)->Name("highlight/ours")->Unit(benchmark::kMicrosecond);

void BM_highlight_ref(benchmark::State& state) {
  const std::string& text = cypher_100k();
  for (auto _ : state) {
    // The sum of the code points gives the decoding a result that must be kept. decode_utf8 moves
    // pos forward itself, and the loop ends only through that.
    std::uint64_t sum = 0;
    std::size_t pos = 0;
    while (pos < text.size()) sum += qdb::decode_utf8(text, pos);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_highlight_ref)->Name("highlight/ref")->Unit(benchmark::kMicrosecond);

void BM_find_case_ours(benchmark::State& state) {
  const std::string& text = cypher_100k();
  // Only the number of matches is handed on, but the whole result is built and freed inside the
  // timing.
  for (auto _ : state) benchmark::DoNotOptimize(find_matches(text, "Person", true).size());
}
BENCHMARK(BM_find_case_ours)->Name("find_case/ours")->Unit(benchmark::kMicrosecond);

void BM_find_case_ref(benchmark::State& state) {
  const std::string& text = cypher_100k();
  const std::string needle = "Person";
  for (auto _ : state) {
    // Hits are collected as half-open byte ranges rather than just counted, so the reference pays
    // for a growing list too.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t from = 0;
    // The first "Person" starts at byte 9, so the first pass stores {9, 15} and searches on from
    // 15. The needle must not be empty: an empty one would match at from again and again without
    // moving it. When nothing is left to find, memmem returns null and the loop ends.
    while (const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size())) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      out.emplace_back(at, at + needle.size());
      from = at + needle.size();
    }
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_find_case_ref)->Name("find_case/ref")->Unit(benchmark::kMicrosecond);

// The same 100 KB with a name in accented letters on every line: the
// search then lowers character by character rather than byte by byte.
const std::string& mixed_100k() {
  static const std::string text = [] {
    std::string t;
    // The escapes are u and U with an umlaut and a sharp s, each two bytes in UTF-8. Lower-casing
    // leaves those lengths as they are, so offsets found in the lowered copy also fit this text.
    const std::string line =
        "MATCH (n:Person {name: 'J\u00fcrgen M\u00dcLLER'})-[:KNOWS]->(m:Person) WHERE n.age > 30 AND m.city = $city "
        "RETURN m.name, count(*) AS c // Stra\u00dfe\n";
    while (t.size() < 100 * 1024) t += line;
    return t;
  }();
  return text;
}

// The text is a template argument, so one body serves both the ASCII and the accented run. Calling
// Text() before the loop builds the text outside the timing.
template <const std::string& (*Text)()>
void BM_find_nocase_ours(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) benchmark::DoNotOptimize(find_matches(text, "person", false).size());
}
BENCHMARK(BM_find_nocase_ours<cypher_100k>)->Name("find_nocase/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_nocase_ours<mixed_100k>)->Name("find_nocase_mixed/ours")->Unit(benchmark::kMicrosecond);

template <const std::string& (*Text)()>
void BM_find_nocase_ref(benchmark::State& state) {
  const std::string& text = Text();
  const std::string needle = "person";
  for (auto _ : state) {
    std::string lower;
    // Lowering is part of the job and is redone in each iteration: UTF-8 to UTF-16, lower case,
    // and back. toUTF8String appends, so lower has to start empty each time.
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(lower);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto it = lower.cbegin();
    // std::search returns the end of the text when there is no further hit, which stops the loop.
    // Stepping over the whole needle after a hit keeps the matches from overlapping.
    while ((it = std::search(it, lower.cend(), needle.begin(), needle.end())) != lower.cend()) {
      const auto at = static_cast<std::size_t>(it - lower.cbegin());
      out.emplace_back(at, at + needle.size());
      it += static_cast<std::ptrdiff_t>(needle.size());
    }
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_find_nocase_ref<cypher_100k>)->Name("find_nocase/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_nocase_ref<mixed_100k>)->Name("find_nocase_mixed/ref")->Unit(benchmark::kMicrosecond);

constexpr int kRows = 1000;
constexpr int kColumns = 10;

struct Table {
  std::vector<std::string> columns;
  ResultRows rows;
};

// Built once and shared by both JSON benchmarks. Each row gets exactly kColumns values, which the
// reference relies on when it indexes a row by column number.
const Table& sample_table() {
  static const Table t = [] {
    Table s;
    for (int c = 0; c < kColumns; ++c) s.columns.push_back("column_" + std::to_string(c));
    for (int r = 0; r < kRows; ++r) {
      BoltValue::List row;
      for (int c = 0; c < kColumns; ++c) {
        // The kinds repeat after five columns, so ten columns hold two each of integer, text,
        // float, boolean and list. In row 3, column 2 is 3 * 0.25 + 2 = 2.75, column 5 is 3 * 31 +
        // 5 = 98 and column 6 is "name 3 of the sample".
        switch (c % 5) {
          case 0: row.push_back(BoltValue::integer(r * 31 + c)); break;
          case 1: row.push_back(BoltValue::string("name " + std::to_string(r) + " of the sample")); break;
          case 2: row.push_back(BoltValue::float64(r * 0.25 + c)); break;
          case 3: row.push_back(BoltValue::boolean(r % 2 == 0)); break;
          default: row.push_back(BoltValue::list({BoltValue::integer(r), BoltValue::string("x")})); break;
        }
      }
      s.rows.push_back(std::move(row));
    }
    return s;
  }();
  return t;
}

void BM_result_json_ours(benchmark::State& state) {
  const Table& t = sample_table();
  for (auto _ : state) {
    std::string text = result_json_text(t.columns, t.rows, false);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_result_json_ours)->Name("result_json/ours")->Unit(benchmark::kMillisecond);

// Writes one cell and calls itself for the elements of a list. Kinds without a case come out as
// null; the sample table holds none of them, so a new kind added there needs a case here to keep
// the work comparable.
template <class W>
void write_ref(W& w, const BoltValue& v) {
  using K = BoltValue::Kind;
  switch (v.kind()) {
    case K::Int: w.Int64(v.as_int()); break;
    case K::Float: w.Double(v.as_float()); break;
    case K::Bool: w.Bool(v.as_bool()); break;
    case K::String: w.String(v.as_string().data(), static_cast<rapidjson::SizeType>(v.as_string().size())); break;
    case K::List:
      w.StartArray();
      for (const auto& x : v.as_list()) write_ref(w, x);
      w.EndArray();
      break;
    default: w.Null(); break;
  }
}

void BM_result_json_ref(benchmark::State& state) {
  const Table& t = sample_table();
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    // The writer keeps a reference to buf, so buf is declared first and outlives it. Both are new
    // in each iteration, as a writer that has finished its root value cannot start another without
    // a reset.
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    w.Key("columns");
    w.StartArray();
    for (const auto& c : t.columns) w.String(c.c_str());
    w.EndArray();
    w.Key("rows");
    w.StartArray();
    for (const auto& row : t.rows) {
      w.StartObject();
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        w.Key(t.columns[c].c_str());
        // The index is unchecked and counts on the row being as long as the list of columns.
        write_ref(w, row[c]);
      }
      w.EndObject();
    }
    w.EndArray();
    // The sample rows contain no nodes or relationships, so the graph part of the document is two
    // empty arrays.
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
BENCHMARK(BM_result_json_ref)->Name("result_json/ref")->Unit(benchmark::kMillisecond);

// The id has to be the first field and 0x4E the signature: BM_collect_ref takes the id from the
// front and tells nodes from relationships by that signature alone.
BoltValue node(std::int64_t id) {
  return BoltValue::structure(0x4E, {BoltValue::integer(id), BoltValue::list({BoltValue::string("Person")}),
                                     BoltValue::map({{"name", BoltValue::string("p" + std::to_string(id))}})});
}
BoltValue rel(std::int64_t id, std::int64_t a, std::int64_t b) {
  return BoltValue::structure(0x52, {BoltValue::integer(id), BoltValue::integer(a), BoltValue::integer(b),
                                     BoltValue::string("KNOWS"), BoltValue::map({})});
}

// 1000 rows of (a)-[r]->(b) over 300 nodes: most nodes come again and again.
const ResultRows& graph_rows() {
  static const ResultRows rows = [] {
    ResultRows out;
    for (std::int64_t i = 0; i < 1000; ++i) {
      // 7 and 13 share no factor with 300, so each end runs through all 300 nodes, and 2000 node
      // cells shrink to 300 distinct ones. For i = 50 the row joins node 50 to node 51 by
      // relationship 950. Relationship ids are all different and fall from 1000 to 1, so output in
      // ascending order has to reverse them.
      const std::int64_t a = (i * 7) % 300, b = (i * 13 + 1) % 300;
      out.push_back({node(a), rel(1000 - i, a, b), node(b)});
    }
    return out;
  }();
  return rows;
}

void BM_collect_ours(benchmark::State& state) {
  for (auto _ : state) {
    Graph g = collect_graph(graph_rows());
    benchmark::DoNotOptimize(g.nodes.data());
  }
}
BENCHMARK(BM_collect_ours)->Name("collect_graph/ours")->Unit(benchmark::kMicrosecond);

void BM_collect_ref(benchmark::State& state) {
  for (auto _ : state) {
    // Nodes and relationships need separate maps because their ids overlap: there is a node 5 and
    // a relationship 5. The maps leave the entries unordered, so the reference does no sorting.
    std::unordered_map<std::int64_t, BoltValue> nodes, rels;
    for (const auto& row : graph_rows()) {
      for (const auto& v : row) {
        if (!v.is(BoltValue::Kind::Struct)) continue;
        const auto& s = v.as_struct();
        const std::int64_t id = s.fields.front().as_int();
        auto& into = s.signature == 0x4E ? nodes : rels;
        // The first value seen for an id is kept. Asking before emplacing avoids copying a
        // structure that would then be thrown away.
        if (!into.contains(id)) into.emplace(id, v);
      }
    }
    benchmark::DoNotOptimize(nodes.size() + rels.size());
  }
}
BENCHMARK(BM_collect_ref)->Name("collect_graph/ref")->Unit(benchmark::kMicrosecond);

const std::string& params_1m() {
  static const std::string text = [] {
    std::string t = "{";
    // The size is tested before each entry is added, so the text passes 1 MiB by at most about one
    // entry. Only the first entry goes without a leading comma, and the closing brace is added on
    // return. Keys count up from key0, so none repeats.
    for (int i = 0; t.size() < 1024 * 1024; ++i) {
      if (i) t += ", ";
      t += "\"key" + std::to_string(i) + "\": {\"name\": \"value " + std::to_string(i) +
           "\", \"n\": " + std::to_string(i * 17) + ", \"f\": 1.5, \"ok\": true, \"xs\": [1, 2, 3, null]}";
    }
    return t + "}";
  }();
  return text;
}

void BM_params_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto m = parse_params_text(params_1m());
    // A parse that fails early would show as a good time; this marks the run as failed and reports
    // the parser's message instead.
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_params_ours)->Name("params_parse/ours")->Unit(benchmark::kMillisecond);

void BM_params_ref(benchmark::State& state) {
  for (auto _ : state) {
    // ordered_json keeps the keys in the order of the text instead of sorting them. It throws on
    // malformed input, so the result needs no check.
    auto j = nlohmann::ordered_json::parse(params_1m());
    benchmark::DoNotOptimize(j.size());
  }
}
BENCHMARK(BM_params_ref)->Name("params_parse/ref")->Unit(benchmark::kMillisecond);

const CompletionVocabulary& many_keys() {
  static const CompletionVocabulary s = [] {
    CompletionVocabulary out;
    for (int i = 0; i < 10000; ++i) {
      // 7919 shares no factor with 10,000, so the numbers are all different and arrive scattered.
      // Two keys in three also get a suffix: i = 1 gives name_7919_x, i = 3 gives name_3757. The
      // lengths therefore vary, which matters to an ordering that looks at length first.
      out.property_keys.push_back("name_" + std::to_string((i * 7919) % 10000) + (i % 3 ? "_x" : ""));
    }
    return out;
  }();
  return s;
}

void BM_completion_ours(benchmark::State& state) {
  // All the keys begin with "na", so matching on those letters rules none out and the full 10,000
  // stay in play.
  const CompletionContext context{"na", 2, 2, CompletionKind::Property};
  for (auto _ : state) benchmark::DoNotOptimize(completion_items(context, many_keys()).size());
}
BENCHMARK(BM_completion_ours)->Name("completion/ours")->Unit(benchmark::kMicrosecond);

void BM_completion_ref(benchmark::State& state) {
  for (auto _ : state) {
    // partial_sort moves the elements, so it works on a copy and leaves the shared vocabulary as
    // it was. The copy is part of the measured time.
    std::vector<std::string> keys = many_keys().property_keys;
    // Shorter keys come first and equal lengths go by byte order, so name_12 would precede
    // name_3_x. Only the first 12 places end up sorted, and the list must hold at least 12 keys
    // for begin() + 12 to be valid.
    std::partial_sort(keys.begin(), keys.begin() + 12, keys.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    benchmark::DoNotOptimize(keys.data());
  }
}
BENCHMARK(BM_completion_ref)->Name("completion/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
