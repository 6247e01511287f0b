// The full-text index against SQLite FTS5 and Xapian on the same synthetic
// corpus: indexing throughput (100,000 documents into a fresh index, text to
// postings, tokenizing included) and BM25 top-10 over 1,000,000 documents
// (two-term OR queries of common and middling words).
//
// Ours is the in-memory full-text set (k1 1.2, b 0.75). FTS5 is an in-memory
// database with the unicode61 tokenizer (it also keeps positions), queried
// through bm25() with ORDER BY and LIMIT 10; Xapian is a glass database in a
// scratch directory, indexed without positions, queried with BM25Weight at
// the same k1 and b.
//
// QDB_FULLTEXT_BENCH_DOCS sets the number of documents searched (default
// 1,000,000).
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "index/fulltext_index.h"

namespace {

using namespace qdb;

// The first argument repeats the part of a benchmark name before the slash, as in
// fulltext_index_fts5/ours and fulltext_index_fts5/ref below, so a goal and its pair of
// registrations have to be renamed together.
QDB_BENCH_GOAL("fulltext_index_fts5", 2.0, "SQLite FTS5 INSERT in one transaction");
QDB_BENCH_GOAL("fulltext_index_xapian", 2.0, "Xapian TermGenerator, no positions");
QDB_BENCH_GOAL("fulltext_bm25_top10_fts5", 2.0, "SQLite FTS5 bm25() ORDER BY LIMIT 10");
QDB_BENCH_GOAL("fulltext_bm25_top10_xapian", 2.0, "Xapian Enquire BM25Weight, 10 results");

const LabelId kLabel{1};
const PropKeyId kKey{1};
// Documents per indexing iteration. corpus() builds at least this many even when the environment
// asks for fewer to search, so the indexing loops never read past its end.
constexpr std::size_t kBatch = 100000;
constexpr std::size_t kVocabulary = 30000;
constexpr std::size_t kQueries = 64;

// Prints the step and its detail, then aborts, so a broken engine ends the run instead of
// producing a timing. It is not marked noreturn, so a value-returning function still needs a
// return after calling it.
void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fulltext bench: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Read once and cached, so the three searched indexes agree on their size. An unset or empty
// variable gives the default. The top-10 loops abort on a query with fewer than ten hits, so the
// number has to be large enough for each query pair to match ten documents.
std::size_t doc_count() {
  static const std::size_t n = [] {
    const char* s = std::getenv("QDB_FULLTEXT_BENCH_DOCS");
    return s != nullptr && *s != 0 ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 1000000;
  }();
  return n;
}

// The fixed seed gives the same words on each run. A word's position doubles as its frequency
// rank: corpus() draws low positions most often and queries() picks its words by position.
// Duplicates are not filtered out.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(kVocabulary);
    for (std::size_t i = 0; i < kVocabulary; ++i) {
      std::string w;
      const std::size_t len = 3 + rng() % 7;
      for (std::size_t j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 26);
      // Every seventh word ends in digits, so the tokenizers meet mixed tokens: word 7 gets "7"
      // and word 105 gets "5".
      if (i % 7 == 0) w += std::to_string(i % 100);
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// Documents of 8 to 23 words drawn by a Zipf law over the vocabulary, with
// some capitals and punctuation for the tokenizers to handle.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    const auto& words = vocabulary();
    std::vector<double> cdf(words.size());
    double sum = 0;
    // Running sums of 1/rank, left unnormalized: 1, 1.5, 1.833 and so on. The draw below is
    // therefore taken from 0 to the total rather than from 0 to 1.
    for (std::size_t i = 0; i < words.size(); ++i) cdf[i] = sum += 1.0 / static_cast<double>(i + 1);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, sum);
    std::vector<std::string> out;
    // Covers both uses: the indexing loops take the first kBatch documents and the search indexes
    // take the first doc_count().
    const std::size_t n = std::max(doc_count(), kBatch);
    out.reserve(n);
    for (std::size_t d = 0; d < n; ++d) {
      std::string text;
      const std::size_t len = 8 + rng() % 16;
      for (std::size_t i = 0; i < len; ++i) {
        // Inverts the running sums: the first entry not below the draw is the word. A draw of 1.2
        // lies above 1 and below 1.5, so it picks word 1; word 0 takes the whole stretch up to 1.
        // The clamp on the next line keeps an end() result inside the vocabulary.
        const std::size_t w = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), unit(rng)) - cdf.begin());
        std::string word = words[std::min(w, words.size() - 1)];
        // Vocabulary words start with a lowercase ASCII letter, so subtracting 32 gives its
        // capital. This works on a copy; the vocabulary itself stays lowercase, which the queries
        // rely on.
        if (i == 0) word[0] = static_cast<char>(word[0] - 32);
        if (!text.empty()) text += rng() % 8 == 0 ? ", " : " ";
        text += word;
      }
      text += '.';
      out.push_back(std::move(text));
    }
    return out;
  }();
  return docs;
}

// Two-word queries: one word of rank 20..400, one of rank 400..4000.
const std::vector<std::pair<std::string, std::string>>& queries() {
  // Positions run from 20 to 399 for the first word and from 400 to 3999 for the second, so the
  // two ranges never overlap. The same 64 pairs serve all three engines.
  static const std::vector<std::pair<std::string, std::string>> qs = [] {
    std::mt19937_64 rng(9);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < kQueries; ++i) {
      out.emplace_back(vocabulary()[20 + rng() % 380], vocabulary()[400 + rng() % 3600]);
    }
    return out;
  }();
  return qs;
}

// --- ours ---------------------------------------------------------------------------

void index_ours(FulltextIndexSet& set, std::size_t first, std::size_t count) {
  const auto& docs = corpus();
  for (std::size_t i = first; i < first + count; ++i) {
    const auto tokens = fulltext_tokens(docs[i]);
    // Ids start at 1, so document i has id i + 1 here, as it does in the SQLite rowid and the
    // Xapian docid.
    if (!set.fulltext_index_document(kLabel, kKey, NodeId(i + 1), tokens)) fail("index", "ours");
  }
}

// Built on the first call and shared by both top-10 registrations of ours. The set is held by a
// pointer that is never deleted, so it stays valid until the process exits and no teardown runs.
const FulltextIndexSet& ours_million() {
  static const FulltextIndexSet* set = [] {
    auto* s = new FulltextIndexSet;
    if (!s->create_fulltext_index(kLabel, kKey, std::nullopt)) fail("create", "ours");
    index_ours(*s, 0, doc_count());
    return s;
  }();
  return *set;
}

// --- SQLite FTS5 ----------------------------------------------------------------------

sqlite3* fts5_open() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite open", sqlite3_errmsg(db));
  char* err = nullptr;
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, &err) != SQLITE_OK) {
    fail("fts5 create", err);
  }
  return db;
}

void fts5_index(sqlite3* db, std::size_t first, std::size_t count) {
  const auto& docs = corpus();
  // One transaction spans the whole batch. Without it each INSERT would commit on its own, and the
  // timing would measure commits more than indexing.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
  for (std::size_t i = first; i < first + count; ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    // SQLITE_STATIC makes SQLite use the text in place without copying it. That holds because
    // corpus() is a static that is not changed once built.
    sqlite3_bind_text(ins, 2, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) fail("fts5 insert", sqlite3_errmsg(db));
    // A stepped statement has to be reset before it can be bound again for the next document.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // The commit belongs to the measured work, as db.commit() does in the Xapian loop.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

sqlite3* fts5_million() {
  static sqlite3* db = [] {
    sqlite3* d = fts5_open();
    fts5_index(d, 0, doc_count());
    return d;
  }();
  return db;
}

// --- Xapian ---------------------------------------------------------------------------

void xapian_index(Xapian::WritableDatabase& db, std::size_t first, std::size_t count) {
  const auto& docs = corpus();
  Xapian::TermGenerator gen;
  for (std::size_t i = first; i < first + count; ++i) {
    Xapian::Document doc;
    // A Xapian::Document is a reference-counted handle, so the terms the generator adds show up in
    // doc, which is then stored. No stemmer is set, so the index holds plain lowercased words, and
    // the raw vocabulary words in top10_xapian match them.
    gen.set_document(doc);
    gen.index_text_without_positions(docs[i]);
    db.add_document(doc);  // ids 1, 2, ... in corpus order, as ours
  }
  db.commit();
}

Xapian::Database& xapian_million() {
  static Xapian::Database* db = [] {
    try {
      const std::string path = bench_scratch_dir() + "/million";
      Xapian::WritableDatabase w(path, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      xapian_index(w, 0, doc_count());
      // The data was committed in xapian_index; closing releases the write lock before the
      // directory is opened again for reading.
      w.close();
      return new Xapian::Database(path);
    } catch (const Xapian::Error& e) {
      fail("xapian build", e.get_description());
    }
    // Reached by the compiler's reckoning alone, since fail() aborts. The cast is needed because
    // the lambda's return type is deduced: a bare nullptr would conflict with the
    // Xapian::Database* returned above.
    return static_cast<Xapian::Database*>(nullptr);
  }();
  return *db;
}

// --- indexing -------------------------------------------------------------------------

void index_ours_bench(benchmark::State& state) {
  // Builds the corpus before the loop, so generating the text is not timed. The other two indexing
  // benchmarks do the same.
  corpus();
  for (auto _ : state) {
    FulltextIndexSet set;
    if (!set.create_fulltext_index(kLabel, kKey, std::nullopt)) fail("create", "ours");
    index_ours(set, 0, kBatch);
    benchmark::DoNotOptimize(set.fulltext_totals(kLabel, kKey));
    state.PauseTiming();
    {
      // Moves the filled set into a local that dies while the clock is stopped, which keeps
      // freeing the postings out of the indexing time.
      FulltextIndexSet drop = std::move(set);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void index_fts5_bench(benchmark::State& state) {
  corpus();
  for (auto _ : state) {
    sqlite3* db = fts5_open();
    fts5_index(db, 0, kBatch);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void index_xapian_bench(benchmark::State& state) {
  corpus();
  int round = 0;
  for (auto _ : state) {
    try {
      // Each round writes to a directory of its own. The counter restarts when the library calls
      // this function again, which is harmless: the directory was removed at the end of its round,
      // and the open mode overwrites leftovers.
      const std::string path = bench_scratch_dir() + "/batch" + std::to_string(round++);
      Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
      xapian_index(db, 0, kBatch);
      state.PauseTiming();
      db.close();
      std::filesystem::remove_all(path);
      state.ResumeTiming();
    } catch (const Xapian::Error& e) {
      fail("xapian index", e.get_description());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// The same function of ours is registered under both goal names, so each reference has a partner
// with its own prefix.
BENCHMARK(index_ours_bench)->Name("fulltext_index_fts5/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(index_fts5_bench)->Name("fulltext_index_fts5/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(index_ours_bench)->Name("fulltext_index_xapian/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(index_xapian_bench)->Name("fulltext_index_xapian/ref")->Unit(benchmark::kMillisecond);

// --- BM25 top 10 ----------------------------------------------------------------------

void top10_ours(benchmark::State& state) {
  const FulltextIndexSet& set = ours_million();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = queries()[i++ % kQueries];
    // The query goes through the same tokenizer as the documents, and that cost is part of the
    // timing.
    const auto tokens = fulltext_tokens(a + " " + b);
    auto hits = set.fulltext_query(kLabel, kKey, tokens, 10);
    // Three things are checked in order: the call succeeded, it holds a result, and the result has
    // ten hits.
    if (!hits || !*hits || (*hits)->size() != 10) fail("query", "ours");
    benchmark::DoNotOptimize(hits);
  }
}

void top10_fts5(benchmark::State& state) {
  sqlite3* db = fts5_million();
  sqlite3_stmt* q = nullptr;
  // FTS5's bm25() returns smaller values for better matches, so the plain ascending order puts the
  // best first. The statement is prepared once, outside the timing.
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", -1, &q, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = queries()[i++ % kQueries];
    // OR has to be in capitals to be an operator in FTS5. The words are lowercase letters and
    // digits, so they need no quoting.
    const std::string match = a + " OR " + b;
    // SQLITE_TRANSIENT makes SQLite copy the text, because match dies at the end of the iteration
    // while the binding outlives the reset.
    sqlite3_bind_text(q, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(q, 1));
      ++rows;
    }
    sqlite3_reset(q);
    if (rows != 10) fail("query", "fts5");
  }
  sqlite3_finalize(q);
}

void top10_xapian(benchmark::State& state) {
  Xapian::Database& db = xapian_million();
  std::size_t i = 0;
  try {
    Xapian::Enquire enquire(db);
    // The arguments are k1, k2, k3, b and the minimum normalized length. A k2 of 0 switches off
    // the extra document-length term, which leaves the usual formula with k1 1.2 and b 0.75.
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    for (auto _ : state) {
      const auto& [a, b] = queries()[i++ % kQueries];
      const std::vector<std::string> terms{a, b};
      enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
      Xapian::MSet m = enquire.get_mset(0, 10);
      if (m.size() != 10) fail("query", "xapian");
      for (auto it = m.begin(); it != m.end(); ++it) benchmark::DoNotOptimize(*it);
    }
  } catch (const Xapian::Error& e) {
    fail("xapian query", e.get_description());
  }
}

BENCHMARK(top10_ours)->Name("fulltext_bm25_top10_fts5/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(top10_fts5)->Name("fulltext_bm25_top10_fts5/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(top10_ours)->Name("fulltext_bm25_top10_xapian/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(top10_xapian)->Name("fulltext_bm25_top10_xapian/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
