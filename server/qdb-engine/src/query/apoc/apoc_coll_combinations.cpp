// Every combination of a list's elements, by position, of each size in a
// range. The result is built whole, so a request whose lists would hold more
// than kMaxCombinationElements elements in all is refused before building.
#include <algorithm>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"

namespace qdb::apoc {
namespace {

constexpr std::uint64_t kMaxCombinationElements = 16u << 20;

// The elements that the combinations of sizes lo..hi of n positions hold in
// all, or kMaxCombinationElements + 1 once that is passed.
std::uint64_t combination_elements(std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
  constexpr unsigned __int128 kOver = kMaxCombinationElements + 1;
  unsigned __int128 choose = 1;  // C(n, k), held only while small
  unsigned __int128 total = 0;
  for (std::uint64_t k = 1; k <= hi; ++k) {
    // C(n, k) = C(n, k - 1) * (n - k + 1) / k, exact at every step.
    choose = choose * (n - k + 1) / k;
    if (k >= lo) total += choose * k;
    if (total >= kOver || choose >= kOver) return kMaxCombinationElements + 1;
  }
  return static_cast<std::uint64_t>(total);
}

}  // namespace

Result<Value> coll_combinations(std::string_view name, std::vector<Value>& args) {
  if (args.size() < 2) return Unexpected(query_error("{}() takes 2 or 3 arguments, got {}", name, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  const std::int64_t min = QDB_TRY(apoc_count_arg(name, args[1]));
  const std::int64_t max = args.size() > 2 ? QDB_TRY(apoc_count_arg(name, args[2])) : min;
  const std::size_t n = list->size();
  const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(max, 0)), n);
  const std::size_t lo = static_cast<std::size_t>(std::max<std::int64_t>(min, 1));
  std::vector<Value> out;
  if (lo > hi) return Value::list(std::move(out));
  if (combination_elements(n, lo, hi) > kMaxCombinationElements) {
    return Unexpected(query_error("{}(): the combinations would hold more than {} elements", name,
                                  kMaxCombinationElements));
  }
  std::vector<std::size_t> pos;
  for (std::size_t k = lo; k <= hi; ++k) {
    pos.resize(k);
    for (std::size_t i = 0; i < k; ++i) pos[i] = i;
    while (true) {
      std::vector<Value> chosen;
      chosen.reserve(k);
      for (std::size_t p : pos) chosen.push_back((*list)[p]);
      out.push_back(Value::list(std::move(chosen)));
      std::size_t i = k;
      while (i > 0 && pos[i - 1] >= n - k + (i - 1)) --i;
      if (i == 0) break;
      ++pos[i - 1];
      for (std::size_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
    }
  }
  return Value::list(std::move(out));
}

}  // namespace qdb::apoc
