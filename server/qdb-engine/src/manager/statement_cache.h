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
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/parser/ast.h"
#include "util/thread_owned.h"

namespace qdb {

using SharedStatement = std::shared_ptr<const Query>;

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static constexpr std::size_t kMaxTextBytes = 8192;

  explicit StatementCache(std::size_t capacity = kDefaultCapacity);
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of the text, or none. A hit in this thread's front
  // is inline: it is every repeat of a statement a session has run before.
  SharedStatement find(std::string_view text) const {
    Front& front = thread_front();
    // Read before the shared lookup: an entry found there is then tagged with
    // an epoch no newer than the eviction that may remove it.
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (front.owner == id_ && front.epoch == epoch) [[likely]] {
      const std::uint64_t tail = text_tail(text);
      for (const FrontEntry& e : front.entries) {
        if (e.tail == tail && e.text == text) return e.statement;
      }
    }
    return find_shared(front, epoch, text);
  }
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
  // A front entry holds its text's view and statement itself, beside the
  // entry that keeps the text alive, so a hit reads no further.
  struct FrontEntry {
    std::string_view text;  // into entry->text
    std::uint64_t tail;     // text_tail(text)
    SharedStatement statement;
    EntryRef entry;
  };
  // A few dozen entries at most, scanned in a row: the texts' last bytes
  // tell most apart before any text is compared (their first bytes are
  // mostly MATCH), and a scan reads no chain of pointers, as a hash table's
  // buckets would be.
  struct Front {
    std::uint64_t owner = 0;  // the cache the entries come from
    std::uint64_t epoch = 0;
    std::vector<FrontEntry> entries;
  };
  // Up to the last eight bytes of the text, with its length.
  static std::uint64_t text_tail(std::string_view text) {
    std::uint64_t tail = text.size();
    if (text.size() >= 8) {
      std::uint64_t last;
      std::memcpy(&last, text.data() + text.size() - 8, 8);
      return tail ^ last;
    }
    for (const char c : text) tail = (tail << 8) | static_cast<unsigned char>(c);
    return tail;
  }
  static Front& thread_front() {
    constinit thread_local ThreadOwned<Front> front;
    return *front;
  }
  SharedStatement find_shared(Front& front, std::uint64_t epoch, std::string_view text) const;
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
