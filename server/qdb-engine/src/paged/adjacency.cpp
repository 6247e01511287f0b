#include "paged/adjacency.h"

#include <algorithm>

#include "paged/delta_journal.h"

namespace qdb {

const AdjacencyList* AdjacencyDelta::find_list(std::uint64_t node) const {
  if (auto it = lists.find(node); it != lists.end()) return &it->second;
  for (const AdjacencyLists* kept : {frozen.get(), written.get()}) {
    if (kept == nullptr) continue;
    if (auto it = kept->find(node); it != kept->end()) return &it->second;
  }
  return nullptr;
}

Result<AdjacencyList*> AdjacencyDelta::list_for_edit(const PageView& view, const AdjacencyStores& stores,
                                                     std::uint64_t node, DeltaJournal* journal) {
  if (auto it = lists.find(node); it != lists.end()) return &it->second;
  // The running flush's copy, or the last one's, equal to the stored list.
  const AdjacencyList* kept = nullptr;
  for (const AdjacencyLists* lists_kept : {frozen.get(), written.get()}) {
    if (lists_kept == nullptr || kept != nullptr) continue;
    if (auto it = lists_kept->find(node); it != lists_kept->end()) kept = &it->second;
  }
  AdjacencyList list = kept != nullptr ? *kept : QDB_TRY(read_node_adjacency(view, stores, node));
  entry_count += list.size();
  if (journal != nullptr) journal->record(DeltaJournal::ListLoaded{node});
  return &lists.emplace(node, std::move(list)).first->second;
}

Result<bool> AdjacencyDelta::insert_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                                          const AdjacencyEntry& entry, DeltaJournal* journal) {
  AdjacencyList& list = *QDB_TRY(list_for_edit(view, stores, node, journal));
  // Appending in order is the common case (new relationships have the
  // highest ids): no search needed then.
  auto at = !list.empty() && list.back() < entry ? list.end() : std::lower_bound(list.begin(), list.end(), entry);
  if (at != list.end() && *at == entry) return false;
  list.insert(at, entry);
  ++entry_count;
  if (journal != nullptr) journal->record(DeltaJournal::EntryInserted{node, entry});
  return true;
}

Result<bool> AdjacencyDelta::remove_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                                          const AdjacencyEntry& entry, DeltaJournal* journal) {
  AdjacencyList& list = *QDB_TRY(list_for_edit(view, stores, node, journal));
  auto at = std::lower_bound(list.begin(), list.end(), entry);
  if (at == list.end() || *at != entry) return false;
  list.erase(at);
  --entry_count;
  if (journal != nullptr) journal->record(DeltaJournal::EntryRemoved{node, entry});
  return true;
}

Result<> AdjacencyDelta::add_relationship(const PageView& view, const AdjacencyStores& stores, std::uint64_t rel,
                                          std::uint32_t type, std::uint64_t start, std::uint64_t end,
                                          DeltaJournal* journal) {
  QDB_TRY(insert_entry(view, stores, start, AdjacencyEntry{kOutgoing, type, end, rel}, journal));
  QDB_TRY(insert_entry(view, stores, end, AdjacencyEntry{kIncoming, type, start, rel}, journal));
  return {};
}

void AdjacencyDelta::prefetch_ends(std::uint64_t start, std::uint64_t end) const {
  lists.prefetch(start);
  lists.prefetch(end);
  for (const std::uint64_t node : {start, end}) {
    const AdjacencyList* list = lists.get(node);
    if (list == nullptr || list->empty()) continue;
    // An insert reads the last entry, then searches and moves the entries
    // after its place: a short list is asked for whole, a long one at its
    // ends and middle.
    constexpr std::size_t kLine = 64;
    const auto* first = reinterpret_cast<const char*>(list->data());
    const std::size_t bytes = list->size() * sizeof(AdjacencyEntry);
    if (bytes <= 8 * kLine) {
      for (std::size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(first + at);
    } else {
      __builtin_prefetch(first);
      __builtin_prefetch(first + bytes / 2);
    }
    __builtin_prefetch(first + bytes - 1);
  }
}

void AdjacencyDelta::clear_list(std::uint64_t node, DeltaJournal* journal) {
  auto it = lists.find(node);
  if (it == lists.end() || it->second.empty()) return;
  entry_count -= it->second.size();
  AdjacencyList old = std::exchange(it->second, AdjacencyList{});
  if (journal != nullptr) journal->record(DeltaJournal::ListCleared{node, std::move(old)});
}

void AdjacencyDelta::undo_loaded(std::uint64_t node) {
  if (auto it = lists.find(node); it != lists.end()) {
    entry_count -= it->second.size();
    lists.erase(it);
  }
}

void AdjacencyDelta::undo_inserted(std::uint64_t node, const AdjacencyEntry& entry) {
  auto it = lists.find(node);
  if (it == lists.end()) return;
  AdjacencyList& list = it->second;
  auto at = std::lower_bound(list.begin(), list.end(), entry);
  if (at == list.end() || *at != entry) return;
  list.erase(at);
  --entry_count;
}

void AdjacencyDelta::undo_removed(std::uint64_t node, const AdjacencyEntry& entry) {
  auto it = lists.find(node);
  if (it == lists.end()) return;
  AdjacencyList& list = it->second;
  list.insert(std::lower_bound(list.begin(), list.end(), entry), entry);
  ++entry_count;
}

void AdjacencyDelta::undo_cleared(std::uint64_t node, AdjacencyList list) {
  AdjacencyList& slot = lists[node];
  entry_count -= slot.size();
  entry_count += list.size();
  slot = std::move(list);
}

Result<> read_dense_adjacency(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                              std::uint64_t node, const RelFilter& filter, std::vector<std::uint64_t>& out) {
  if (const AdjacencyList* list = delta.find_list(node)) {
    // The delta's list is complete: the pages are not read.
    for (const AdjacencyEntry& e : *list) {
      if (filter.passes(e.direction, e.rel_type)) out.push_back(e.rel);
    }
    return {};
  }
  std::optional<std::uint8_t> direction;
  if (filter.direction != kBothDirections) direction = filter.direction;
  return expand_node(view, stores, node, direction, filter.rel_type, out);
}

Result<> read_adjacency_entries(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                                std::uint64_t node, const RelFilter& filter, AdjacencyList& out) {
  if (const AdjacencyList* list = delta.find_list(node)) {
    for (const AdjacencyEntry& e : *list) {
      if (filter.passes(e.direction, e.rel_type)) out.push_back(e);
    }
    return {};
  }
  std::optional<std::uint8_t> direction;
  if (filter.direction != kBothDirections) direction = filter.direction;
  return expand_node_entries(view, stores, node, direction, filter.rel_type, out);
}

}  // namespace qdb
