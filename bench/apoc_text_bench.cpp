// The second half of the apoc.* library against references in the same run:
// - md5 / sha256 / sha512: the function over a list holding one 1 MiB String
//   against EVP_Digest of the same bytes (the joining and the hex text are
//   the only extra work);
// - base64_encode / base64_decode: 1 MiB against memcpy of the same bytes;
// - levenshtein_1k: two texts of 1,000 characters against a plain two-row
//   DP over char32_t.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "query/apoc/apoc_functions.h"
#include "text/base64.h"

namespace {

using namespace qdb;

// Ratios of our time to the reference's: 1.1 leaves the digests a tenth for joining and hex text.
// The base64 goals are looser because memcpy does no translation at all.
QDB_BENCH_GOAL("md5", 1.1, "EVP_Digest md5");
QDB_BENCH_GOAL("sha256", 1.1, "EVP_Digest sha256");
QDB_BENCH_GOAL("sha512", 1.1, "EVP_Digest sha512");
QDB_BENCH_GOAL("base64_encode", 8.0, "memcpy");
QDB_BENCH_GOAL("base64_decode", 8.0, "memcpy");
QDB_BENCH_GOAL("levenshtein_1k", 1.2, "two-row char32_t DP");

const std::string& mib() {
  // Exactly 1,048,576 lower-case ASCII letters from a fixed seed, so both sides of a pair work on
  // the same bytes. Being static, the string outlives the spans and pointers taken from it.
  static const std::string s = [] {
    std::mt19937_64 rng(3);
    std::string t(1u << 20, ' ');
    for (char& c : t) c = static_cast<char>('a' + rng() % 26);
    return t;
  }();
  return s;
}

// Aborts on a failed call, so that an error is never reported as a timing.
Value call(std::string_view name, std::vector<Value> args) {
  auto r = call_apoc_function(name, name, std::move(args));
  if (!r) std::abort();
  return std::move(*r);
}

void digest_ours(benchmark::State& state, const char* name) {
  // The list is built once, outside the loop; the timed part starts from a finished Value.
  const Value list = Value::list({Value::string(mib())});
  for (auto _ : state) {
    Value out = call(name, {list});
    benchmark::DoNotOptimize(out.as_string().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib().size()));
}

void digest_ref(benchmark::State& state, const EVP_MD* (*md)()) {
  // EVP_MAX_MD_SIZE has room for whichever digest md selects: 16 bytes for MD5, 32 for SHA-256, 64
  // for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    // The one-shot call sets up and frees its own context, so that cost is counted in each
    // iteration. The null engine selects the default implementation.
    EVP_Digest(mib().data(), mib().size(), out, &size, md(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib().size()));
}

// The second argument only labels the capture; Name replaces the generated name, so that the pair
// matches its goal.
BENCHMARK_CAPTURE(digest_ours, md5, "apoc.util.md5")->Name("md5/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(digest_ref, md5, EVP_md5)->Name("md5/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(digest_ours, sha256, "apoc.util.sha256")->Name("sha256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(digest_ref, sha256, EVP_sha256)->Name("sha256/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(digest_ours, sha512, "apoc.util.sha512")->Name("sha512/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(digest_ref, sha512, EVP_sha512)->Name("sha512/ref")->Unit(benchmark::kMicrosecond);

const std::string& mib_base64() {
  static const std::string s = [] {
    std::string out;
    // The input for decoding comes from the encoder measured below, so both must agree on alphabet
    // and padding. Four characters stand for three bytes, which makes about 1.4 million characters
    // here.
    base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(mib().data()), mib().size()), out);
    return out;
  }();
  return s;
}

void base64_encode_ours(benchmark::State& state) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(mib().data()), mib().size());
  for (auto _ : state) {
    std::string out;
    base64_encode(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(base64_encode_ours)->Name("base64_encode/ours")->Unit(benchmark::kMicrosecond);

void base64_decode_ours(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    // A rejected text aborts the run, so an early exit cannot pass for a fast decode.
    if (!base64_decode(mib_base64(), out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the decoded bytes, not the longer base64 text, so the throughput compares directly with
  // copy_ref's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(base64_decode_ours)->Name("base64_decode/ours")->Unit(benchmark::kMicrosecond);

// The copy into a fresh string of the same size, as the codec's output is.
void copy_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    // resize zero-fills the string before memcpy overwrites it, so the reference pays for the
    // allocation and two passes over the memory.
    out.resize(mib().size());
    std::memcpy(out.data(), mib().data(), mib().size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib().size()));
}
BENCHMARK(copy_ref)->Name("base64_encode/ref")->Unit(benchmark::kMicrosecond);
// Registered a second time because encoding and decoding share this reference, while a pair needs
// a name of its own.
BENCHMARK(copy_ref)->Name("base64_decode/ref")->Unit(benchmark::kMicrosecond);

std::string random_text(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::string s;
  // Only the letters a to d are used, so about one comparison in four is a match and the DP takes
  // both branches often.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 4);
  return s;
}

void levenshtein_ours(benchmark::State& state) {
  const Value a = Value::string(random_text(1, 1000));
  const Value b = Value::string(random_text(2, 1000));
  for (auto _ : state) {
    Value out = call("apoc.text.levenshteindistance", {a, b});
    benchmark::DoNotOptimize(out.as_int());
  }
}
BENCHMARK(levenshtein_ours)->Name("levenshtein_1k/ours")->Unit(benchmark::kMicrosecond);

void levenshtein_ref(benchmark::State& state) {
  const std::string sa = random_text(1, 1000);
  const std::string sb = random_text(2, 1000);
  for (auto _ : state) {
    // The same conversion to characters as the function does, then the DP.
    const std::u32string a(sa.begin(), sa.end());
    // Widening char by char is right only because random_text yields ASCII; a multi-byte UTF-8
    // character would be split into several.
    const std::u32string b(sb.begin(), sb.end());
    std::vector<std::int64_t> prev(b.size() + 1), cur(b.size() + 1);
    // Row 0: turning an empty prefix into the first j characters takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
      cur[0] = static_cast<std::int64_t>(i);
      for (std::size_t j = 1; j <= b.size(); ++j) {
        // The cheapest of a deletion, an insertion and a substitution, the last free when the
        // characters match. For "ab" and "b" the rows are [0, 1], [1, 1] and [2, 1], so the
        // distance is 1.
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      }
      // Swaps the buffers without copying. The old row left in cur does no harm, as each cell is
      // written before it is read.
      std::swap(prev, cur);
    }
    // After the last swap the finished row is in prev, not in cur.
    benchmark::DoNotOptimize(prev[b.size()]);
  }
}
BENCHMARK(levenshtein_ref)->Name("levenshtein_1k/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
