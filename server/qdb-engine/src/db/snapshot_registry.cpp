#include <limits>

#include "db/undo.h"

namespace qdb {
namespace {

std::atomic<std::uint64_t> g_next_handle{1};

}  // namespace

std::uint64_t SnapshotRegistry::register_handle(std::uint64_t version) {
  const std::uint64_t handle = g_next_handle.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  ++readers_[version];
  handles_[handle] = version;
  total_.fetch_add(1, std::memory_order_acq_rel);
  return handle;
}

void SnapshotRegistry::drop_reader(std::uint64_t version) {
  const auto it = readers_.find(version);
  if (it == readers_.end()) return;
  if (--it->second == 0) readers_.erase(it);
  total_.fetch_sub(1, std::memory_order_acq_rel);
}

void SnapshotRegistry::release(std::uint64_t handle) {
  std::lock_guard lock(mu_);
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  const std::uint64_t version = it->second;
  handles_.erase(it);
  drop_reader(version);
}

void SnapshotRegistry::release_all() {
  std::lock_guard lock(mu_);
  for (const auto& [handle, version] : handles_) drop_reader(version);
  handles_.clear();
}

bool SnapshotRegistry::release_stale() {
  std::lock_guard lock(mu_);
  if (handles_.empty()) return false;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t at_oldest = 0;
  for (const auto& [handle, version] : handles_) {
    if (version < oldest) {
      oldest = version;
      at_oldest = 0;
    }
    if (version == oldest) ++at_oldest;
  }
  // A bare registration (a dump view, a stream read) is never evicted: when
  // one reads at or before the oldest handle, nothing can be gained.
  if (readers_.empty() || readers_.begin()->first < oldest) return false;
  const auto r = readers_.find(oldest);
  if (r == readers_.end() || r->second > at_oldest) return false;
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (it->second == oldest) {
      drop_reader(oldest);
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

void SnapshotRegistry::register_version(std::uint64_t version) {
  std::lock_guard lock(mu_);
  ++readers_[version];
  total_.fetch_add(1, std::memory_order_acq_rel);
}

void SnapshotRegistry::release_version(std::uint64_t version) {
  std::lock_guard lock(mu_);
  drop_reader(version);
}

std::optional<std::uint64_t> SnapshotRegistry::oldest_version() const {
  if (total() == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  if (readers_.empty()) return std::nullopt;
  return readers_.begin()->first;
}

bool SnapshotRegistry::contains(std::uint64_t handle) const {
  std::lock_guard lock(mu_);
  return handles_.contains(handle);
}

}  // namespace qdb
