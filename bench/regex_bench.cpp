// Regular-expression searches over 1 MiB of text, ours against RE2 (a lazy
// DFA, the goal) and PCRE2 without JIT (a backtracking interpreter). Every
// pattern first matches at the very end, so each search reads the whole text.
// Also: a pattern exponential for backtracking, a compile-cache hit, and the
// quadratic worst case of finding every match.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
// Times each search by running a prepared pattern over prepared text inside a benchmark loop, with
// compilation and text building kept outside it except where a cached compile is what is measured.
// Benchmarks come in pairs named with /ours and /ref, and both sides of a pair get the same input.
// A check in most loops turns an unexpected match result into a failed run, so that a wrong answer
// is not reported as a fast one. A static initializer at the end registers everything before main.
// The width macro has to precede pcre2.h, which uses it to map the generic names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "bench_ratio.h"
#include "text/regex/regex.h"

namespace {

// Words without q, x, z or @, so the patterns below cannot match early.
std::string make_text() {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "is", "was", "that", "for", "it", "with", "as", "his", "on", "be",
      "at", "by", "had", "not", "are", "but", "from", "or", "have", "an", "they", "which", "one", "you",
      "were", "her", "all", "she", "there", "would", "their", "we", "him", "been", "has", "when", "who",
      "will", "more", "no", "if", "out", "so", "said", "what", "up", "its", "about", "into", "than",
      "them", "can", "only", "other", "new", "some", "could", "time", "these", "two", "may", "then", "do",
      "first", "any", "my", "now", "such", "like", "our", "over", "man", "me", "even", "most", "made",
      "after", "also", "did", "many", "before", "must", "through", "back", "years", "where", "much",
      "your", "way", "well", "down", "should", "because", "each", "just", "those", "people", "Mr", "how",
      "too", "little", "state", "good", "very", "make", "world", "still", "own", "see", "men", "work",
      "long", "get", "here", "between", "both", "life", "being", "under", "never", "day", "same",
      "another", "know", "while", "last", "might", "us", "great", "old", "year", "off", "come", "since",
      "against", "go", "came", "right", "used", "take", "three", "Holmes", "Watson", "Baker", "street",
  };
  // The fixed seed gives the same text on each run with a given standard library, so timings stay
  // comparable.
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  std::size_t line = 0;
  // One pass adds at most 10 bytes (a 7-letter word, two bytes of separator, a newline), so the
  // text stops just short of 1 MiB and the longest tail still fits below it.
  while (text.size() < (std::size_t{1} << 20) - 64) {
    const std::string_view w = kWords[pick(rng)];
    text += w;
    line += w.size() + 1;
    const auto r = rng() % 16;
    text += r == 0 ? ", " : r == 1 ? ". " : " ";
    if (line > 72) {
      text += '\n';
      line = 0;
    }
  }
  return text;
}

// Built on the first call and shared afterwards. The function-local static also makes it usable
// during static initialization, when register_all calls it.
const std::string& base_text() {
  static const std::string t = make_text();
  return t;
}

struct Case {
  const char* group;
  const char* pattern;
  const char* tail;  // appended to the text: the only match
};

// The registered lambdas keep references to these elements, so the array needs static storage. In
// regex_email the match is only user@example: before it, \w+ can start at every word but finds no
// @ behind it. QxZ matches only if case is really folded.
constexpr Case kCases[] = {
    {"regex_literal", "Sherlock Holmes", "Sherlock Holmes"},
    {"regex_email", "\\w+@\\w+", "mail user@example"},
    {"regex_alternation", "quartz|zephyr|jinx|vortex|kumquat|fjord|sphinx|glyph|crwth|waltz", "waltz"},
    {"regex_icase_class", "(?i)[qxz]{3}", "QxZ"},
};

std::string text_for(const Case& c) { return base_text() + " " + c.tail + "\n"; }

void ours(benchmark::State& state, const Case& c, const std::string& text) {
  // Compiled before the loop, so only searching is timed. The result is dereferenced unchecked, so
  // the pattern has to be valid.
  const qdb::SharedRegex re = *qdb::Regex::compile_uncached(c.pattern);
  for (auto _ : state) {
    auto m = re->find_at(text, 0, false, false, false);
    if (!m) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void re2_search(benchmark::State& state, const char* pattern, const std::string& text) {
  RE2 re(pattern);
  re2::StringPiece m;
  for (auto _ : state) {
    // One submatch slot asks RE2 for the bounds of the whole match. With none it would only answer
    // yes or no, which is less work than find_at's result needs.
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// PCRE2 compiled without JIT: its interpreter. Our (?i) is PCRE2_CASELESS.
struct Pcre2 {
  explicit Pcre2(std::string_view pattern, std::uint32_t options = PCRE2_UTF) {
    int err;
    PCRE2_SIZE off;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &off, nullptr);
    data = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Pcre2() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
  int match(const std::string& text) {
    // Returns a positive count when matched and a negative code for no match or an error. As
    // PCRE2_NO_UTF_CHECK is not passed, a pattern compiled with PCRE2_UTF also has the subject's
    // encoding checked on each call, and that is part of the time.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  }
  pcre2_code* code;
  pcre2_match_data* data;
};

void pcre2_search(benchmark::State& state, const Case& c, const std::string& text) {
  std::string_view p = c.pattern;
  std::uint32_t options = PCRE2_UTF;
  // Both steps belong to the if, joined by the comma operator: "(?i)[qxz]{3}" is compiled as
  // "[qxz]{3}" with PCRE2_CASELESS added.
  if (p.starts_with("(?i)")) p.remove_prefix(4), options |= PCRE2_CASELESS;
  Pcre2 re(p, options);
  for (auto _ : state) {
    const int rc = re.match(text);
    if (rc < 0) state.SkipWithError("no match");
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// (a?){30}a{30} over "a"×30: exponential for backtracking, a few microseconds here.
const std::string kThirty(30, 'a');
constexpr const char* kCounted = "(a?){30}a{30}";

void counted_ours(benchmark::State& state) {
  const qdb::SharedRegex re = *qdb::Regex::compile_uncached(kCounted);
  for (auto _ : state) {
    auto m = re->find_at(kThirty, 0, false, false, true);
    if (!m) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
}

void counted_re2(benchmark::State& state) {
  RE2 re(kCounted);
  // More than one slot makes RE2 report the group as well as the overall bounds.
  re2::StringPiece m[31];
  for (auto _ : state) {
    if (!re.Match(kThirty, 0, kThirty.size(), RE2::UNANCHORED, m, 31)) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
}

void counted_pcre2(benchmark::State& state) {
  Pcre2 re(kCounted);
  // Kept outside the loop because the label is taken from the last pass. A negative code does not
  // fail this run, as reaching the match limit is an expected outcome here.
  int rc = 0;
  for (auto _ : state) {
    rc = re.match(kThirty);
    benchmark::DoNotOptimize(rc);
  }
  state.SetLabel(rc == PCRE2_ERROR_MATCHLIMIT ? "gave up at its match limit" : rc > 0 ? "matched" : "failed");
}

// (a*)*b over 1 MiB of a: no match; linear for us and RE2.
void nested_star_ours(benchmark::State& state) {
  const std::string text(std::size_t{1} << 20, 'a');
  const qdb::SharedRegex re = *qdb::Regex::compile_uncached("(a*)*b");
  for (auto _ : state) {
    auto m = re->find_at(text, 0, false, false, true);
    // The text holds no b, so here a match is the error.
    if (m) state.SkipWithError("matched");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nested_star_re2(benchmark::State& state) {
  const std::string text(std::size_t{1} << 20, 'a');
  RE2 re("(a*)*b");
  for (auto _ : state) {
    if (RE2::PartialMatch(text, re)) state.SkipWithError("matched");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A compile that hits the per-thread cache, with the cache full; the
// reference finds a shared pointer in a map of 32 patterns.
std::string cached_pattern(int k) { return "(\\w+)@(\\w+)\\.(com|org|net)#" + std::to_string(k); }

void cache_hit_ours(benchmark::State& state) {
  // Warms the cache on the thread that runs the loop, as the cache is per thread. Pattern 7 is
  // among the 32, and the #k suffix makes each one a separate key.
  for (int k = 0; k < 32; ++k) (void)qdb::Regex::compile(cached_pattern(k));
  const std::string p = cached_pattern(7);
  for (auto _ : state) {
    auto r = qdb::Regex::compile(p);
    benchmark::DoNotOptimize(r);
  }
}

void cache_hit_ref(benchmark::State& state) {
  // The transparent comparator lets find take a string_view without building a string. Copying the
  // pointer out also puts the reference count's cost into the timing.
  std::map<std::string, std::shared_ptr<const qdb::Regex>, std::less<>> cache;
  for (int k = 0; k < 32; ++k) cache.emplace(cached_pattern(k), *qdb::Regex::compile_uncached(cached_pattern(k)));
  const std::string p = cached_pattern(7);
  for (auto _ : state) {
    std::shared_ptr<const qdb::Regex> r = cache.find(std::string_view(p))->second;
    benchmark::DoNotOptimize(r);
  }
}

// Every match of .*z|a over a run of a: each search reads to the end of the
// text for the .*z branch, so the whole is quadratic, for RE2 as for us.
void quadratic_ours(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  const qdb::SharedRegex re = *qdb::Regex::compile_uncached(".*z|a");
  for (auto _ : state) {
    auto all = re->captures(text);
    // No z exists, so each a is a match of its own: 1000 characters give 1000 matches and about
    // 500,000 characters read by the .*z branch.
    if (all.size() != text.size()) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(all);
  }
}

void quadratic_re2(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  RE2 re(".*z|a");
  for (auto _ : state) {
    std::size_t pos = 0, count = 0;
    re2::StringPiece m;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      ++count;
      const std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
      // The match points into text, so end is an absolute offset. An empty match must step one
      // further or the loop would find it again for ever; this can carry pos past the end, which
      // the loop condition catches.
      pos = m.empty() ? end + 1 : end;
    }
    if (count != text.size()) state.SkipWithError("wrong count");
  }
}

// Every match with its groups: 1 MiB with an address every 200 bytes or so.
const std::string& mail_text() {
  static const std::string t = [] {
    std::string out;
    const std::string& base = base_text();
    // Takes whole 200-byte slices only and drops the remainder. The numbers vary from slice to
    // slice: k = 0, 200, 400 gives user0@host0, user6@host5, user12@host10.
    for (std::size_t k = 0; k + 200 < base.size(); k += 200) {
      out.append(base, k, 200);
      out += fmt::format(" user{}@host{} ", k % 97, k % 13);
    }
    return out;
  }();
  return t;
}
constexpr const char* kMail = "(\\w+)@(\\w+)";

void groups_ours(benchmark::State& state) {
  const qdb::SharedRegex re = *qdb::Regex::compile_uncached(kMail);
  const std::string& text = mail_text();
  for (auto _ : state) {
    auto all = re->captures(text);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail_text().size()));
}

void groups_re2(benchmark::State& state) {
  RE2 re(kMail);
  const std::string& text = mail_text();
  for (auto _ : state) {
    // Built anew in each pass, so that storing the results is timed, as it is for captures. Each
    // match adds three entries: the whole, the user and the host.
    std::vector<re2::StringPiece> all;
    re2::StringPiece m[3];
    std::size_t pos = 0;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 3)) {
      all.insert(all.end(), m, m + 3);
      const std::size_t end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
      pos = m[0].empty() ? end + 1 : end;
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail_text().size()));
}

// The Cypher predicate over many short values: a cached compile and a
// whole-text match per row.
std::vector<std::string> rows() {
  std::vector<std::string> out;
  for (int k = 0; k < 1000; ++k) {
    // Multiples of 3 get the text without an address. From 0 to 999 there are 334 of them, which
    // leaves the 666 matches both loops check for.
    out.push_back(k % 3 ? fmt::format("user{}@example.com", k) : fmt::format("not an address {}", k));
  }
  return out;
}
constexpr const char* kRowPattern = "[a-z0-9._]+@[a-z0-9.]+\\.(com|org)";

void rows_ours(benchmark::State& state) {
  const auto values = rows();
  for (auto _ : state) {
    int n = 0;
    for (const auto& v : values) {
      // Stays inside the row loop on purpose: the lookup for each row is part of the cost, while
      // the RE2 side compiles once.
      const qdb::SharedRegex re = *qdb::Regex::compile(kRowPattern);
      // Only this call sets the first two flags, and its counterpart is RE2::FullMatch: the whole
      // value has to match, not a part of it.
      n += re->find_at(v, 0, true, true, false).has_value();
    }
    if (n != 666) state.SkipWithError("wrong count");
  }
}

void rows_re2(benchmark::State& state) {
  const auto values = rows();
  const RE2 re(kRowPattern);
  for (auto _ : state) {
    int n = 0;
    for (const auto& v : values) n += RE2::FullMatch(v, re);
    if (n != 666) state.SkipWithError("wrong count");
  }
}

// These names must equal the part before /ours and /ref in register_all. The other groups are
// registered without a goal here.
QDB_BENCH_GOAL("regex_literal", 2.0, "RE2");
QDB_BENCH_GOAL("regex_email", 2.0, "RE2");
QDB_BENCH_GOAL("regex_alternation", 2.0, "RE2");
QDB_BENCH_GOAL("regex_icase_class", 2.0, "RE2");
QDB_BENCH_GOAL("regex_counted", 2.0, "RE2");
QDB_BENCH_GOAL("regex_nested_star", 2.0, "RE2");

int register_all() {
  for (const Case& c : kCases) {
    const std::string g = c.group;
    // The lambdas hold references to these strings after this function returns, so the map is
    // static. A std::map also leaves its elements in place when later cases are inserted; a vector
    // could move them.
    static std::map<std::string, std::string> texts;
    const std::string& text = texts[g] = text_for(c);
    benchmark::RegisterBenchmark((g + "/ours").c_str(), [&c, &text](benchmark::State& s) { ours(s, c, text); });
    benchmark::RegisterBenchmark((g + "/ref").c_str(),
                                 [&c, &text](benchmark::State& s) { re2_search(s, c.pattern, text); });
    // The same run is registered again under a second name, so that the PCRE2 reference has its
    // own partner.
    benchmark::RegisterBenchmark((g + "_vs_pcre2/ours").c_str(),
                                 [&c, &text](benchmark::State& s) { ours(s, c, text); });
    benchmark::RegisterBenchmark((g + "_vs_pcre2/ref").c_str(),
                                 [&c, &text](benchmark::State& s) { pcre2_search(s, c, text); });
  }
  benchmark::RegisterBenchmark("regex_counted/ours", counted_ours);
  benchmark::RegisterBenchmark("regex_counted/ref", counted_re2);
  benchmark::RegisterBenchmark("regex_counted_vs_pcre2/ours", counted_ours);
  benchmark::RegisterBenchmark("regex_counted_vs_pcre2/ref", counted_pcre2);
  benchmark::RegisterBenchmark("regex_nested_star/ours", nested_star_ours);
  benchmark::RegisterBenchmark("regex_nested_star/ref", nested_star_re2);
  benchmark::RegisterBenchmark("regex_groups/ours", groups_ours);
  benchmark::RegisterBenchmark("regex_groups/ref", groups_re2);
  benchmark::RegisterBenchmark("regex_rows/ours", rows_ours);
  benchmark::RegisterBenchmark("regex_rows/ref", rows_re2);
  benchmark::RegisterBenchmark("regex_cache_hit/ours", cache_hit_ours);
  benchmark::RegisterBenchmark("regex_cache_hit/ref", cache_hit_ref);
  // Each size is four times the last, so quadratic growth shows as about sixteen times the time.
  benchmark::RegisterBenchmark("regex_quadratic/ours", quadratic_ours)->Arg(1000)->Arg(4000)->Arg(16000);
  benchmark::RegisterBenchmark("regex_quadratic/ref", quadratic_re2)->Arg(1000)->Arg(4000)->Arg(16000);
  return 0;
}
// Exists for its initializer, which performs the registration before main starts.
const int registered = register_all();

}  // namespace
