/*
 * Looks a segment up in a map of open files and, on a miss, opens it and publishes the handle
 * under the write lock. The map and the insertion-order queue change together inside that lock,
 * while displaced handles are moved to locals that outlive it.
 */
#include "storage/segment_cache.h"

#include <algorithm>

namespace qdb {

Result<std::shared_ptr<File>> SegmentFileCache::get(std::uint64_t segment) {
  if (auto hit = state_.read([&](const State& s) -> std::shared_ptr<File> {
        auto it = s.open_files.find(segment);
        return it == s.open_files.end() ? nullptr : it->second;
      })) {
    return hit;
  }
  std::shared_ptr<File> opened = QDB_TRY(open_(segment));
  std::vector<std::shared_ptr<File>> dropped;  // closed after the lock is released
  auto file = state_.write([&](State& s) {
    if (auto it = s.open_files.find(segment); it != s.open_files.end()) {
      dropped.push_back(std::move(opened));  // another reader opened it meanwhile
      return it->second;
    }
    // With 32 files open, one pass drops the oldest and leaves room for this one; a hit never
    // moves a segment back in the queue.
    while (s.open_files.size() >= kMaxOpen && !s.order.empty()) {
      auto old = s.open_files.find(s.order.front());
      if (old != s.open_files.end()) {
        dropped.push_back(std::move(old->second));
        s.open_files.erase(old);
      }
      s.order.pop_front();
    }
    s.open_files.emplace(segment, opened);
    s.order.push_back(segment);
    return opened;
  });
  return file;
}

void SegmentFileCache::evict(std::uint64_t segment) {
  std::shared_ptr<File> dropped;
  state_.write([&](State& s) {
    auto it = s.open_files.find(segment);
    if (it == s.open_files.end()) return;
    dropped = std::move(it->second);
    s.open_files.erase(it);
    // The queue entry goes too, or a reopened segment would be dropped early through its old
    // place.
    s.order.erase(std::find(s.order.begin(), s.order.end(), segment));
  });
}

std::size_t SegmentFileCache::size() const {
  return state_.read([](const State& s) { return s.open_files.size(); });
}

}  // namespace qdb
