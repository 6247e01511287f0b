#include "manager/statement_cache.h"

namespace qdb {
namespace {

// Enough for the statements one connection repeats; the front is emptied
// when it fills, so a thread never pins more than this many entries.
constexpr std::size_t kFrontEntries = 64;

std::atomic<std::uint64_t> g_next_cache_id{1};

}  // namespace

StatementCache::StatementCache(std::size_t capacity)
    : id_(g_next_cache_id.fetch_add(1, std::memory_order_relaxed)), capacity_(capacity) {}

void StatementCache::remember(Front& front, const EntryRef& entry) const {
  if (front.entries.size() >= kFrontEntries) front.entries.clear();
  const std::string_view text = entry->text;
  front.entries.push_back(FrontEntry{text, text_tail(text), entry->statement, entry});
}

SharedStatement StatementCache::find_shared(Front& front, std::uint64_t epoch, std::string_view text) const {
  // The front holds no text this long, so it missed.
  if (text.size() > kMaxTextBytes) return nullptr;
  if (front.owner != id_ || front.epoch != epoch) {
    front.entries.clear();
    front.owner = id_;
    front.epoch = epoch;
  }
  EntryRef found;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(text);
    if (it == entries_.end()) return nullptr;
    found = it->second;
  }
  remember(front, found);
  return found->statement;
}

void StatementCache::insert(std::string_view text, SharedStatement statement) {
  if (text.size() > kMaxTextBytes || capacity_ == 0) return;
  auto entry = std::make_shared<const Entry>(Entry{std::string(text), std::move(statement)});
  std::lock_guard lock(mu_);
  if (entries_.contains(text)) return;  // stored by another thread meanwhile
  bool evicted = false;
  while (entries_.size() >= capacity_ && !order_.empty()) {
    const auto oldest = entries_.find(order_.front());
    order_.pop_front();
    if (oldest != entries_.end()) entries_.erase(oldest);
    evicted = true;
  }
  if (evicted) epoch_.fetch_add(1, std::memory_order_release);
  const std::string_view key = entry->text;
  order_.push_back(key);
  entries_.emplace(key, std::move(entry));
}

std::size_t StatementCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool StatementCache::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return entries_.contains(text);
}

}  // namespace qdb
