// Distances and similarities of two texts, over their characters. The edit
// distance and Jaro-Winkler take time proportional to the product of the
// lengths, so their outer loops poll the statement's control every 1,024
// characters, and sooner when the inner loops are long: a cancelled or
// timed-out statement stops them.
#include <algorithm>
#include <unordered_map>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "query/control/query_control.h"
#include "text/unicode.h"

namespace qdb::apoc {
namespace {

constexpr std::size_t kPollEvery = 1024;
// Worked example: with 10,000 inner steps per outer step, the poll at i = 0 clears the count, and
// the next comes at i = 7, when 70,000 steps have passed the limit of 65,536.
constexpr std::size_t kPollWork = 1 << 16;

// Polls on every 1,024th step of an outer loop, or once kPollWork inner
// steps have passed since the last poll.
class DistancePoll {
 public:
  // Called before the inner loop with the steps that loop may take, so a long row is counted
  // before it runs. Since i = 0 passes the modulo test, the first outer step polls however short
  // the texts are, and a statement already cancelled does no row at all.
  Result<> step(std::size_t i, std::size_t inner) {
    work_ += inner;
    if (i % kPollEvery != 0 && work_ < kPollWork) return {};
    work_ = 0;
    return poll_query_control();
  }

 private:
  std::size_t work_ = 0;
};

// The loop header has no increment because decode_utf8 moves pos past the character it reads. The
// byte length is reserved since a text has at most as many characters as bytes.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_utf8(s, pos));
  return out;
}

struct TwoTexts {
  std::u32string a;
  std::u32string b;
};

// Three outcomes: an error for too few or unsuitable arguments, an empty optional when either text
// is absent, which the callers turn into null, or both texts decoded. Arguments after the second
// are not read.
Result<std::optional<TwoTexts>> expect_two_strings(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) {
    return Unexpected(query_error("{}() takes at least 2 arguments, got {}", name, args.size()));
  }
  const auto a = QDB_TRY(apoc_string_arg(name, args[0]));
  const auto b = QDB_TRY(apoc_string_arg(name, args[1]));
  if (!a || !b) return std::optional<TwoTexts>();
  return std::optional<TwoTexts>(TwoTexts{chars_of(*a), chars_of(*b)});
}

}  // namespace

// Keeps two rows of the edit table instead of the whole table, so memory grows with b alone. For
// "ab" and "b" the rows are [0,1], [1,1] and [2,1], and the last cell gives the distance 1.
Result<std::int64_t> levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return static_cast<std::int64_t>(b.size());
  if (b.empty()) return static_cast<std::int64_t>(a.size());
  std::vector<std::int64_t> prev(b.size() + 1), cur(b.size() + 1);
  DistancePoll poll;
  // Row zero: building the first j characters of b from nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    QDB_TRY(poll.step(i - 1, b.size()));
    // Column zero: reducing the first i characters of a to nothing takes i deletions.
    cur[0] = static_cast<std::int64_t>(i);
    const char32_t ca = a[i - 1];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::int64_t sub = prev[j - 1] + (ca == b[j - 1] ? 0 : 1);
      // The choices are, in order, to delete ca, to insert b[j - 1], or to keep or replace the
      // character. The second one reads cur[j - 1], so j has to run upwards.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev for the next character. The old row left in cur needs no
    // clearing, as each cell is written before it is read; after the last swap the result is in
    // prev.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Pairs equal characters that lie close together, scores them with the Jaro formula, then raises
// the score for a common prefix. For "martha" and "marhta" w is 2, m is 6 and differ is 2, so jaro
// is (5/6 + 1 + 1) / 3 = 0.944, and the prefix "mar" lifts it to 0.961.
Result<double> jaro_winkler(std::u32string_view a, std::u32string_view b) {
  const std::size_t len_a = a.size();
  const std::size_t len_b = b.size();
  if (len_a == 0) return len_b == 0 ? 1.0 : 0.0;
  if (len_b == 0) return 0.0;
  const std::size_t half = std::max(len_a, len_b) / 2;
  // The sizes are unsigned, so two one-character texts, where half is 0, would wrap without this
  // test.
  const std::size_t w = half > 0 ? half - 1 : 0;
  std::vector<bool> matched_a(len_a), matched_b(len_b);
  std::size_t m = 0;
  DistancePoll poll;
  for (std::size_t i = 0; i < len_a; ++i) {
    const std::size_t lo = i > w ? i - w : 0;
    // len_b is at least 1 here, so the subtraction cannot wrap. When a is much the longer text, lo
    // can pass hi: with lengths 10 and 2, w is 4 and i = 6 gives lo = 2 and hi = 1. The inner loop
    // then does nothing, and the poll is told 0 steps.
    const std::size_t hi = std::min(len_b - 1, i + w);
    QDB_TRY(poll.step(i, lo <= hi ? hi - lo + 1 : 0));
    for (std::size_t j = lo; j <= hi; ++j) {
      // A character of b is paired at most once, with the leftmost free one taken, so both flag
      // vectors end with exactly m bits set.
      if (!matched_b[j] && b[j] == a[i]) {
        matched_a[i] = true;
        matched_b[j] = true;
        ++m;
        break;
      }
    }
  }
  double jaro = 0.0;
  if (m > 0) {
    std::size_t differ = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < len_a; ++i) {
      // Compares the paired characters of a and b in order, the first with the first and so on.
      // Because both sides have m flags, k finds a set flag before the end of matched_b.
      if (!matched_a[i]) continue;
      while (!matched_b[k]) ++k;
      if (a[i] != b[k]) ++differ;
      ++k;
    }
    const double md = static_cast<double>(m);
    const double t = static_cast<double>(differ) / 2.0;
    jaro = ((md - t) / md + (md / static_cast<double>(len_b) + md / static_cast<double>(len_a))) / 3.0;
  }
  std::size_t prefix = 0;
  // At most four prefix characters count, so the bonus closes no more than 0.4 of the gap to 1.0
  // and the result cannot exceed 1.0.
  const std::size_t limit = std::min({len_a, len_b, std::size_t{4}});
  while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
  return (1.0 - jaro) * (static_cast<double>(prefix) * 0.1) + jaro;
}

Result<Value> text_distance(std::string_view name, std::vector<Value>& args) {
  const auto t = QDB_TRY(expect_two_strings(name, args));
  if (!t) return Value::null();
  return Value::integer(QDB_TRY(levenshtein_distance(t->a, t->b)));
}

Result<Value> text_levenshtein_similarity(std::string_view name, std::vector<Value>& args) {
  const auto t = QDB_TRY(expect_two_strings(name, args));
  if (!t) return Value::null();
  // The longer length is also the largest possible distance, which keeps the result between 0 and
  // 1. A distance of 3 over 7 characters gives about 0.571. Two empty texts are answered first, as
  // they would divide by zero.
  const std::size_t m = std::max(t->a.size(), t->b.size());
  if (m == 0) return Value::float64(1.0);
  const std::int64_t d = QDB_TRY(levenshtein_distance(t->a, t->b));
  return Value::float64(1.0 - static_cast<double>(d) / static_cast<double>(m));
}

Result<Value> text_hamming_distance(std::string_view name, std::vector<Value>& args) {
  const auto t = QDB_TRY(expect_two_strings(name, args));
  if (!t) return Value::null();
  // Lengths are compared in decoded characters, so texts of different byte lengths can still be
  // accepted.
  if (t->a.size() != t->b.size()) return Unexpected(query_error("{}(): strings must be the same length", name));
  std::int64_t d = 0;
  for (std::size_t i = 0; i < t->a.size(); ++i) d += t->a[i] != t->b[i] ? 1 : 0;
  return Value::integer(d);
}

Result<Value> text_jaro_winkler_distance(std::string_view name, std::vector<Value>& args) {
  const auto t = QDB_TRY(expect_two_strings(name, args));
  if (!t) return Value::null();
  // The value is a similarity: equal texts give 1.0, and a higher number means closer texts.
  return Value::float64(QDB_TRY(jaro_winkler(t->a, t->b)));
}

// Counts the pairs of neighbouring characters that the lowercased texts share. "night" and "nacht"
// have four pairs each and share only "ht", so the result is 2 * 1 / 8 = 0.25.
Result<Value> text_sorensen_dice_similarity(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) {
    return Unexpected(query_error("{}() takes at least 2 arguments, got {}", name, args.size()));
  }
  const auto a = QDB_TRY(apoc_string_arg(name, args[0]));
  const auto b = QDB_TRY(apoc_string_arg(name, args[1]));
  if (!a || !b) return Value::null();
  std::string la, lb;
  append_lowercase_text(*a, la);
  append_lowercase_text(*b, lb);
  // Tested before the length check below, so that equal texts too short to have a pair give 1.0
  // and not 0.0.
  if (la == lb) return Value::float64(1.0);
  const std::u32string ca = chars_of(la);
  const std::u32string cb = chars_of(lb);
  if (ca.size() < 2 || cb.size() < 2) return Value::float64(0.0);
  // Two 32-bit characters fill one 64-bit key without overlap, so different pairs never share a
  // key.
  const auto bigram = [](const std::u32string& s, std::size_t i) {
    return (std::uint64_t{s[i]} << 32) | s[i + 1];
  };
  std::unordered_map<std::uint64_t, std::int64_t> counts_a, counts_b;
  for (std::size_t i = 0; i + 1 < ca.size(); ++i) ++counts_a[bigram(ca, i)];
  for (std::size_t i = 0; i + 1 < cb.size(); ++i) ++counts_b[bigram(cb, i)];
  std::int64_t overlap = 0;
  for (const auto& [g, n] : counts_a) {
    // A repeated pair counts as often as both texts have it: "aaaa" has "aa" three times and "aa"
    // has it once, so the overlap is 1 and the result 2 / 4 = 0.5.
    if (const auto it = counts_b.find(g); it != counts_b.end()) overlap += std::min(n, it->second);
  }
  return Value::float64(2.0 * static_cast<double>(overlap) / static_cast<double>((ca.size() - 1) + (cb.size() - 1)));
}

}  // namespace qdb::apoc
