// segment_cache.h: SegmentFileCache, the commit log's cache of open segment
// files, shared by every reader of values kept in commit-log records.
// Thread-safe: hits take a shared lock; a miss opens the file outside any
// lock. At most 32 files are held, the oldest opened dropped first. A handle
// stays valid for whoever holds it after the cache has dropped it.
//
// The commit log supplies the opener (its segment_for_location, which names
// the file from the id and reports a missing segment in its own words) and
// calls evict when a segment is sealed, released or compacted away, so no
// reader keeps a handle of a file that was replaced.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "storage/fs.h"
#include "util/mutex.h"
#include "util/error.h"

namespace qdb {

class SegmentFileCache {
 public:
  static constexpr std::size_t kMaxOpen = 32;
  using Opener = std::function<Result<std::shared_ptr<File>>(std::uint64_t segment)>;

  explicit SegmentFileCache(Opener open) : open_(std::move(open)) {}

  // The open file of a segment, or the opener's error (the cache unchanged).
  Result<std::shared_ptr<File>> get(std::uint64_t segment);
  // Drops the cache's handle of a segment; holders keep theirs.
  void evict(std::uint64_t segment);
  std::size_t size() const;

 private:
  struct State {
    std::unordered_map<std::uint64_t, std::shared_ptr<File>> open_files;
    std::deque<std::uint64_t> order;  // insertion order, oldest first
  };

  Opener open_;
  SharedMutex<State> state_;
};

}  // namespace qdb
