// The per-thread compile cache: the 32 most recently used patterns of this
// thread, least recently used first. No locking: no other thread sees it.
// Also the thread's interrupt test of long searches.
#include <algorithm>

#include "text/regex/regex.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

struct CacheEntry {
  std::string pattern;
  SharedRegex regex;
};

constinit thread_local ThreadOwned<std::vector<CacheEntry>> t_cache;
thread_local RegexInterrupt t_interrupt = nullptr;

}  // namespace

RegexInterruptScope::RegexInterruptScope(RegexInterrupt test) : previous_(t_interrupt) { t_interrupt = test; }
RegexInterruptScope::~RegexInterruptScope() { t_interrupt = previous_; }

bool regex_interrupted() { return t_interrupt != nullptr && t_interrupt(); }

Result<SharedRegex> Regex::compile(std::string_view pattern) {
  auto& cache = *t_cache;
  // Patterns are unique in the cache, so looking from the most recent end
  // finds the same entry as from the least recent one, only sooner.
  for (std::size_t k = cache.size(); k-- > 0;) {
    if (cache[k].pattern == pattern) {
      std::rotate(cache.begin() + static_cast<std::ptrdiff_t>(k), cache.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                  cache.end());
      return cache.back().regex;
    }
  }
  auto compiled = compile_uncached(pattern);
  if (!compiled) return compiled;
  if (cache.size() >= kCacheSize) cache.erase(cache.begin());
  cache.push_back({std::string(pattern), *compiled});
  return compiled;
}

}  // namespace qdb
