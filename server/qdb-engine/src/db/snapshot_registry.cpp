/*
 * Counts the readers of each version, so that the oldest version still in use can be found. A
 * reader registers either through a handle, which can be evicted, or as a bare version, which
 * cannot; both add to the same count per version. The maps change under one lock, and total_
 * follows the sum of the counts so that it can be read without it.
 */
#include <algorithm>
#include <limits>

#include "db/undo.h"

namespace qdb {
namespace {

// Shared by all registries in the process, so two of them never give out the same handle; relaxed
// order is enough for uniqueness.
std::atomic<std::uint64_t> g_next_handle{1};

}  // namespace

std::uint64_t SnapshotRegistry::register_handle(std::uint64_t version, SnapshotIdBounds bounds) {
  const std::uint64_t handle = g_next_handle.fetch_add(1, std::memory_order_relaxed);
  registered_.with([&](Registered& r) {
    ++r.readers[version];
    r.handles[handle] = version;
    if (bounds.nodes != UINT64_MAX || bounds.rels != UINT64_MAX) {
      // Readers of one version share the tightest bounds: a handle with 80 nodes lowers a stored
      // 100 to 80, which stays until the version's last reader leaves.
      SnapshotIdBounds& least = r.bounds[version];
      least.nodes = std::min(least.nodes, bounds.nodes);
      least.rels = std::min(least.rels, bounds.rels);
    }
    total_.fetch_add(1, std::memory_order_acq_rel);
  });
  return handle;
}

void SnapshotRegistry::drop_reader(Registered& r, std::uint64_t version) {
  const auto it = r.readers.find(version);
  // An unknown version returns before total_ is touched, keeping it in step with the counts.
  if (it == r.readers.end()) return;
  if (--it->second == 0) {
    r.readers.erase(it);
    r.bounds.erase(version);
  }
  total_.fetch_sub(1, std::memory_order_acq_rel);
}

void SnapshotRegistry::release(std::uint64_t handle) {
  registered_.with([&](Registered& r) {
    // An evicted handle has already lost its reader, so releasing it only clears this mark.
    r.evicted.erase(handle);
    const auto it = r.handles.find(handle);
    if (it == r.handles.end()) return;
    const std::uint64_t version = it->second;
    r.handles.erase(it);
    drop_reader(r, version);
  });
}

void SnapshotRegistry::release_all() {
  registered_.with([&](Registered& r) {
    for (const auto& [handle, version] : r.handles) drop_reader(r, version);
    r.handles.clear();
  });
}

bool SnapshotRegistry::release_stale() {
  return registered_.with([&](Registered& r) {
    if (r.handles.empty()) return false;
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t at_oldest = 0;
    for (const auto& [handle, version] : r.handles) {
      if (version < oldest) {
        oldest = version;
        at_oldest = 0;
      }
      if (version == oldest) ++at_oldest;
    }
    // A bare registration (a dump view, a stream read) is never evicted: when
    // one reads at or before the oldest handle, nothing can be gained.
    if (r.readers.empty() || r.readers.begin()->first < oldest) return false;
    const auto at = r.readers.find(oldest);
    // A count above the number of handles means bare registrations share the version: with 3
    // readers and 2 handles, evicting both would still leave it held.
    if (at == r.readers.end() || at->second > at_oldest) return false;
    for (auto it = r.handles.begin(); it != r.handles.end();) {
      if (it->second == oldest) {
        // The last of these calls erases the entry `at` points to, so `at` must not be used from
        // here on.
        drop_reader(r, oldest);
        r.evicted.insert(it->first);
        it = r.handles.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  });
}

void SnapshotRegistry::register_version(std::uint64_t version) {
  registered_.with([&](Registered& r) {
    ++r.readers[version];
    total_.fetch_add(1, std::memory_order_acq_rel);
  });
}

void SnapshotRegistry::release_version(std::uint64_t version) {
  registered_.with([&](Registered& r) { drop_reader(r, version); });
}

std::optional<std::uint64_t> SnapshotRegistry::oldest_version() const {
  // Skips the lock when nobody is registered; the map is tested again inside because the last
  // reader may leave in between.
  if (total() == 0) return std::nullopt;
  return registered_.with([](const Registered& r) -> std::optional<std::uint64_t> {
    if (r.readers.empty()) return std::nullopt;
    return r.readers.begin()->first;
  });
}

SnapshotIdBounds SnapshotRegistry::id_bounds(std::uint64_t version) const {
  return registered_.with([&](const Registered& r) {
    const auto it = r.bounds.find(version);
    return it == r.bounds.end() ? SnapshotIdBounds{} : it->second;
  });
}

bool SnapshotRegistry::evicted(std::uint64_t handle) const {
  return registered_.with([&](const Registered& r) { return r.evicted.contains(handle); });
}

bool SnapshotRegistry::contains(std::uint64_t handle) const {
  return registered_.with([&](const Registered& r) { return r.handles.contains(handle); });
}

}  // namespace qdb
