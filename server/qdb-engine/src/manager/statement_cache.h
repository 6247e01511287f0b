// statement_cache.h: StatementCache, the parsed statements of recent texts,
// shared by every session and database of an instance (a parsed statement
// depends on its text alone).
//
// The key is the text byte for byte. At most `capacity` entries are kept;
// eviction is first in, first out by insertion, and a hit changes nothing.
// Texts longer than kMaxTextBytes are never looked up or stored.
//
// Thread-safe. The entries sit behind one mutex held only for a lookup or an
// insertion; parsing runs outside it. So that hits on many threads do not
// all meet on that mutex, each thread keeps a small front of the entries it
// hit, checked against the cache's eviction epoch: an eviction empties every
// thread's front on its next lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "query/parser/ast.h"

namespace qdb {

using SharedStatement = std::shared_ptr<const Query>;

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static constexpr std::size_t kMaxTextBytes = 8192;

  explicit StatementCache(std::size_t capacity = kDefaultCapacity);
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of the text, or none.
  SharedStatement find(std::string_view text) const;
  // Stores the statement unless the text is too long, the capacity is 0 or
  // another thread stored the text first; the oldest entries make room.
  void insert(std::string_view text, SharedStatement statement);

  std::size_t size() const;
  bool contains(std::string_view text) const;

 private:
  struct Entry {
    std::string text;
    SharedStatement statement;
  };
  using EntryRef = std::shared_ptr<const Entry>;
  struct Front;
  static Front& thread_front();
  void remember(Front& front, const EntryRef& entry) const;

  const std::uint64_t id_;
  const std::size_t capacity_;
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<std::string_view> order_;  // views into the entries' texts
  std::unordered_map<std::string_view, EntryRef> entries_;
};

}  // namespace qdb
