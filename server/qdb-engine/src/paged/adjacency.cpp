/*
 * Reads and edits the neighbour lists of nodes as a stack of layers: the live delta, the frozen
 * delta, the written lists and, at the bottom, the published pages. A complete list hides
 * everything beneath it, while appended entries add to whatever lies beneath. layers_of settles
 * which layers count for a node, and reads and edits build on it. Edits change the live layer
 * only, keep entry_count in step and, when given a journal, record what the undo methods need.
 * Those undo steps must run newest first.
 */
#include "paged/adjacency.h"

#include <algorithm>

#include "paged/delta_journal.h"

namespace qdb {

namespace {

// What the delta holds of one node above the published pages: the complete
// list of the highest layer that has one, and the entries appended above it
// (the frozen layer's, then the live one's).
struct NodeLayers {
  const AdjacencyList* complete = nullptr;
  const AppendedLists* appended[2] = {nullptr, nullptr};  // the layers holding entries of the node

  bool has_appended() const { return appended[0] != nullptr || appended[1] != nullptr; }
};

// Goes from the top down and stops at the first complete list. If the live layer has appended
// entries and the frozen one a complete list, the result is that list plus the live entries, and
// nothing lower is consulted. The pointers lead into the delta's own layers, so an edit can make
// them stale.
NodeLayers layers_of(const AdjacencyDelta& d, std::uint64_t node) {
  NodeLayers out;
  if ((out.complete = d.lists.get(node)) != nullptr) return out;
  if (d.appended.contains(node)) out.appended[1] = &d.appended;
  if (d.frozen) {
    if ((out.complete = d.frozen->lists.get(node)) != nullptr) return out;
    if (d.frozen->appended.contains(node)) out.appended[0] = &d.frozen->appended;
  }
  if (d.written) out.complete = d.written->get(node);
  return out;
}

}  // namespace

// Null does not mean that the node has no entries. It is also returned when appended entries must
// first be merged, or when the pages hold the list.
const AdjacencyList* AdjacencyDelta::find_list(std::uint64_t node) const {
  const NodeLayers l = layers_of(*this, node);
  return l.has_appended() ? nullptr : l.complete;
}

// Asks the live and frozen layers only. A list found only in `written` does not count as a change.
bool AdjacencyDelta::has_changes(std::uint64_t node) const {
  if (lists.contains(node) || appended.contains(node)) return true;
  return frozen && (frozen->lists.contains(node) || frozen->appended.contains(node));
}

// Brings the node's full list into the live layer, so that single entries can be found and
// removed. The page read comes before any change, so if it fails the delta is as it was.
Result<AdjacencyList*> AdjacencyDelta::list_for_edit(const PageView& view, const AdjacencyStores& stores,
                                                     std::uint64_t node, DeltaJournal* journal) {
  if (auto it = lists.find(node); it != lists.end()) return &it->second;
  const NodeLayers l = layers_of(*this, node);
  AdjacencyList list = l.complete != nullptr ? *l.complete : QDB_TRY(read_node_adjacency(view, stores, node));
  AdjacencyList added;
  if (l.appended[0] != nullptr) l.appended[0]->append_to(node, added);
  AdjacencyList live_added;
  if (appended.contains(node)) {
    appended.append_to(node, live_added);
    // A node is held in the live layer either as a complete list or as appended entries. Leaving
    // them here as well would count them twice.
    appended.erase(node);
  }
  added.insert(added.end(), live_added.begin(), live_added.end());
  // The live appended entries were counted already.
  entry_count += list.size() + added.size() - live_added.size();
  merge_appended(list, std::move(added));
  if (journal != nullptr) journal->record(DeltaJournal::ListLoaded{node, std::move(live_added)});
  return &lists.emplace(node, std::move(list)).first->second;
}

Result<bool> AdjacencyDelta::insert_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                                          const AdjacencyEntry& entry, DeltaJournal* journal) {
  AdjacencyList& list = *QDB_TRY(list_for_edit(view, stores, node, journal));
  // Appending in order is the common case (new relationships have the
  // highest ids): no search needed then.
  auto at = !list.empty() && list.back() < entry ? list.end() : std::lower_bound(list.begin(), list.end(), entry);
  // A duplicate changes no entry, but the list has by now been loaded, and that step is already in
  // the journal.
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

// Needs no page read, which makes it cheap, but it also does not look for duplicates. The caller
// must know that the entry is new.
void AdjacencyDelta::append_entry(std::uint64_t node, const AdjacencyEntry& entry, DeltaJournal* journal) {
  if (AdjacencyList* list = lists.get(node)) {
    // A complete list stays sorted; it is only entered for a removal, so
    // this is the rarer path.
    auto at = !list->empty() && list->back() < entry ? list->end()
                                                     : std::lower_bound(list->begin(), list->end(), entry);
    list->insert(at, entry);
    ++entry_count;
    if (journal != nullptr) journal->record(DeltaJournal::EntryInserted{node, entry});
    return;
  }
  appended.push_back(node, entry);
  ++entry_count;
  // The node is enough, because undoing the step removes that node's last appended entry.
  if (journal != nullptr) journal->record(DeltaJournal::EntryAppended{node});
}

// Each relationship is entered at both ends. When start and end are the same node, it gets two
// entries that differ in direction.
void AdjacencyDelta::add_relationship(std::uint64_t rel, std::uint32_t type, std::uint64_t start, std::uint64_t end,
                                      DeltaJournal* journal) {
  append_entry(start, AdjacencyEntry{kOutgoing, type, end, rel}, journal);
  append_entry(end, AdjacencyEntry{kIncoming, type, start, rel}, journal);
}

void AdjacencyDelta::prefetch_ends(std::uint64_t start, std::uint64_t end) const {
  for (const std::uint64_t node : {start, end}) {
    lists.prefetch(node);
    appended.prefetch(node);
  }
}

// Leaves an empty complete list rather than none, so that the layers beneath stay hidden and the
// node reads as having no entries. Without a live list this does nothing, and the node's entries
// elsewhere remain.
void AdjacencyDelta::clear_list(std::uint64_t node, DeltaJournal* journal) {
  auto it = lists.find(node);
  if (it == lists.end() || it->second.empty()) return;
  entry_count -= it->second.size();
  AdjacencyList old = std::exchange(it->second, AdjacencyList{});
  if (journal != nullptr) journal->record(DeltaJournal::ListCleared{node, std::move(old)});
}

// Reverses list_for_edit: a list of 10 that absorbed 3 live entries takes 10 off the count and
// puts 3 back. The entries return in the order given, as undo_appended relies on which one is
// last.
void AdjacencyDelta::undo_loaded(std::uint64_t node, AdjacencyList added) {
  if (auto it = lists.find(node); it != lists.end()) {
    entry_count -= it->second.size();
    lists.erase(it);
  }
  if (!added.empty()) {
    appended.erase(node);
    entry_count += added.size();
    for (const AdjacencyEntry& e : added) appended.push_back(node, e);
  }
}

// Takes off the newest entry, so it is right only once all later steps on the node have been
// undone.
void AdjacencyDelta::undo_appended(std::uint64_t node) {
  if (!appended.contains(node)) return;
  appended.pop_back(node);
  --entry_count;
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

// Finds the sorted position again, because the binary searches over this list depend on its order.
void AdjacencyDelta::undo_removed(std::uint64_t node, const AdjacencyEntry& entry) {
  auto it = lists.find(node);
  if (it == lists.end()) return;
  AdjacencyList& list = it->second;
  list.insert(std::lower_bound(list.begin(), list.end(), entry), entry);
  ++entry_count;
}

// Subtracts whatever the slot holds now, normally nothing after a clear, so the count stays exact
// if the slot is not empty.
void AdjacencyDelta::undo_cleared(std::uint64_t node, AdjacencyList list) {
  AdjacencyList& slot = lists[node];
  entry_count -= slot.size();
  entry_count += list.size();
  slot = std::move(list);
}

namespace {

// The node's entries that pass the filter, in list order: the delta's layers
// over the published pages.
Result<> gather_entries(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                        const RelFilter& filter, const NodeLayers& l, AdjacencyList& out) {
  // `out` may already hold entries from the caller. Marking where this node's begin keeps the
  // merge below from reordering them.
  const std::size_t from = out.size();
  if (l.complete != nullptr) {
    for (const AdjacencyEntry& e : *l.complete) {
      if (filter.passes(e.direction, e.rel_type)) out.push_back(e);
    }
  } else {
    std::optional<std::uint8_t> direction;
    if (filter.direction != kBothDirections) direction = filter.direction;
    QDB_TRY(expand_node_entries(view, stores, node, direction, filter.rel_type, out));
  }
  const std::size_t mid = out.size();
  for (const AppendedLists* added : l.appended) {
    if (added == nullptr) continue;
    added->for_each_entry(node, [&](const AdjacencyEntry& e) {
      if (filter.passes(e.direction, e.rel_type)) out.push_back(e);
    });
  }
  if (out.size() == mid) return {};
  // Iterators are taken only after the last push_back, since growth would invalidate them.
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(from);
  const auto middle = out.begin() + static_cast<std::ptrdiff_t>(mid);
  // Appended entries come in order of arrival and from up to two layers, so they are sorted before
  // being merged with the base, which is already in order.
  std::sort(middle, out.end());
  std::inplace_merge(first, middle, out.end());
  return {};
}

}  // namespace

Result<> read_dense_adjacency(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                              std::uint64_t node, const RelFilter& filter, std::vector<std::uint64_t>& out) {
  const NodeLayers l = layers_of(delta, node);
  // Must be tested before the complete list, which on its own would miss the appended entries.
  // Whole entries are gathered because sorting needs more than the relationship id.
  if (l.has_appended()) {
    AdjacencyList entries;
    QDB_TRY(gather_entries(view, stores, node, filter, l, entries));
    out.reserve(out.size() + entries.size());
    for (const AdjacencyEntry& e : entries) out.push_back(e.rel);
    return {};
  }
  if (l.complete != nullptr) {
    // The delta's list is complete: the pages are not read.
    for (const AdjacencyEntry& e : *l.complete) {
      if (filter.passes(e.direction, e.rel_type)) out.push_back(e.rel);
    }
    return {};
  }
  // Nothing in the delta covers this node, so the pages answer alone. An unset direction asks for
  // both.
  std::optional<std::uint8_t> direction;
  if (filter.direction != kBothDirections) direction = filter.direction;
  return expand_node(view, stores, node, direction, filter.rel_type, out);
}

Result<> read_adjacency_entries(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                                std::uint64_t node, const RelFilter& filter, AdjacencyList& out) {
  return gather_entries(view, stores, node, filter, layers_of(delta, node), out);
}

}  // namespace qdb
