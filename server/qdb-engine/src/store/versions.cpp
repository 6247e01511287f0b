/*
 * Keeps overwritten states in queues per key, oldest commit first, and finds the one a snapshot
 * should read. A recording call appends to its key's queue, adds a charge to bytes_ and notes the
 * key in a list grouped by commit. Pruning walks those commit lists from the front, so it reaches
 * the queues to shorten without scanning the maps. Secondary sets for labels, property keys and
 * relationship ends follow the graph queues: they are filled on recording and cleared when a key's
 * last state goes. All of this relies on commits arriving in ascending order.
 */
#include "store/versions.h"

#include <algorithm>
#include <cassert>

namespace qdb {

namespace {

// Removes the map entry along with its last member, so the secondary maps don't collect empty sets
// as keys come and go. A missing key or member is no error.
template <class Map, class Key, class Member>
void erase_member(Map& map, const Key& key, const Member& member) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(member);
  if (it->second.empty()) map.erase(it);
}

// Returns a reference in both cases: to the set inside the map, or to one static empty set shared
// by lookups that miss. The lookup never inserts, so it works on a const map.
template <class Map, class Key>
const auto& set_or_empty(const Map& map, const Key& key) {
  static const typename Map::mapped_type kEmpty;
  const auto it = map.find(key);
  return it == map.end() ? kEmpty : it->second;
}

// The key length counts twice because the key is entered both in the queue map and in the commit
// list. A 10-byte key with 30 earlier bytes is charged 72 + 20 + 30 = 122.
std::uint64_t index_charge(std::size_t key_len, const std::optional<SharedBytes>& before) {
  return Versions::kStateBytes + 2 * std::uint64_t{key_len} + (before ? before->size() : 0);
}

std::uint64_t table_row_charge(std::size_t pk_len, const std::optional<PendingValue>& before) {
  // Both a missing row and a present but empty PendingValue add nothing beyond the key; the second
  // test also guards the dereference.
  return Versions::kStateBytes + 2 * std::uint64_t{pk_len} + (before && *before ? (*before)->size() : 0);
}

}  // namespace

// Only a present property value adds heap bytes to the fixed charge. Recording adds this amount
// and pruning recomputes it from the kept state, so the result must depend on nothing else, or
// bytes_ would drift.
std::uint64_t Versions::charge(const VersionKey& key, const VersionState& state) {
  const bool property = key.kind == VersionKey::Kind::NodeProperty || key.kind == VersionKey::Kind::RelProperty;
  return kStateBytes + (property && state.present ? value_heap_size(state.value) : 0);
}

const Version* Versions::visible_version(const VersionKey& key, std::uint64_t snapshot) const {
  if (versions_.empty()) return nullptr;
  const auto it = versions_.find(key);
  if (it == versions_.end()) return nullptr;
  // The queue ascends by commit, so the first match is the oldest. With states tagged 5 and 9,
  // snapshot 4 gets the one tagged 5, snapshot 5 gets the one tagged 9, and snapshot 9 gets null
  // and reads the live state.
  for (const Version& v : it->second) {
    if (v.commit > snapshot) return &v;
  }
  return nullptr;
}

bool Versions::record(std::uint64_t commit, const VersionKey& key, VersionState before,
                      std::optional<std::pair<NodeId, NodeId>> live_ends) {
  auto& queue = versions_[key];
  if (!queue.empty()) {
    assert(queue.back().commit <= commit && "commits are recorded in ascending order");
    // A second change in the same commit would offer a state from the middle of that commit, which
    // no snapshot may see. Returning here also keeps the charge and the commit list at one entry
    // per key and commit.
    if (queue.back().commit == commit) return false;
  }
  // The charge and the secondary sets read `before`, so they come ahead of the move into the
  // queue.
  bytes_ += charge(key, before);
  const NodeId n(key.id);
  switch (key.kind) {
    case VersionKey::Kind::NodeLabel:
      // label_nodes_ takes the node whether it had the label or not; only a state with the label
      // also enters label_had_nodes_.
      label_nodes_[LabelId(key.sub)].insert(n);
      node_labels_[n].insert(LabelId(key.sub));
      if (before.present) label_had_nodes_[LabelId(key.sub)].insert(n);
      break;
    case VersionKey::Kind::NodeProperty: node_prop_keys_[n].insert(PropKeyId(key.sub)); break;
    case VersionKey::Kind::RelProperty: rel_prop_keys_[RelId(key.id)].insert(PropKeyId(key.sub)); break;
    case VersionKey::Kind::Rel:
      if (before.present) {
        // The ends come from the kept record when there is one. A state kept as absent has no
        // record, so without live_ends the relationship is not entered under any node.
        record_rel_ends(RelId(key.id), before.rel.source, before.rel.target);
      } else if (live_ends) {
        record_rel_ends(RelId(key.id), live_ends->first, live_ends->second);
      }
      break;
    case VersionKey::Kind::Node: break;
  }
  queue.push_back(Version{std::move(before), commit});
  // Only the last group is compared, which is enough because commits ascend: a new group starts as
  // soon as the number changes.
  if (commit_keys_.empty() || commit_keys_.back().first != commit) commit_keys_.emplace_back(commit, std::vector<VersionKey>{});
  commit_keys_.back().second.push_back(key);
  return true;
}

void Versions::record_deleted_node(std::uint64_t commit, NodeId id) { deleted_nodes_.emplace_back(commit, id); }
void Versions::record_deleted_rel(std::uint64_t commit, RelId id) { deleted_rels_.emplace_back(commit, id); }

void Versions::record_index_entry(std::uint64_t commit, std::uint64_t index, SharedBytes key,
                                  std::optional<SharedBytes> before) {
  auto& queue = index_versions_[index][key];
  // The first contents recorded in a commit win, as in record, but a repeat is dropped without
  // telling the caller.
  if (!queue.empty() && queue.back().commit == commit) return;
  bytes_ += index_charge(key.size(), before);
  queue.push_back(IndexVersion{std::move(before), commit});
  if (index_commits_.empty() || index_commits_.back().first != commit) {
    index_commits_.emplace_back(commit, std::vector<std::pair<std::uint64_t, SharedBytes>>{});
  }
  index_commits_.back().second.emplace_back(index, std::move(key));
}

void Versions::record_rel_ends(RelId rel, NodeId a, NodeId b) {
  rel_ends_[a].insert(rel);
  rel_ends_[b].insert(rel);
  auto& pairs = rel_end_pairs_[rel];
  // One relationship id can gather several distinct pairs of ends. They are all remembered so that
  // forget_key can find each node whose set names the id. A self-loop puts the id into a single
  // set, since both inserts hit the same node.
  if (std::ranges::find(pairs, std::pair{a, b}) == pairs.end()) pairs.emplace_back(a, b);
}

bool Versions::record_table_row(std::uint64_t commit, std::uint64_t table, std::string_view pk,
                                std::optional<PendingValue> before) {
  auto& rows = table_rows_[table];
  auto it = rows.find(pk);
  // The find takes the string_view directly, so a key string for the map is built only when the
  // row has no queue yet.
  if (it == rows.end()) it = rows.emplace(std::string(pk), std::vector<TableRowVersion>{}).first;
  auto& queue = it->second;
  if (!queue.empty()) {
    assert(queue.back().commit <= commit && "commits are recorded in ascending order");
    if (queue.back().commit == commit) return false;
  }
  bytes_ += table_row_charge(pk.size(), before);
  queue.push_back(TableRowVersion{std::move(before), commit});
  if (table_commits_.empty() || table_commits_.back().first != commit) {
    table_commits_.emplace_back(commit, std::vector<std::pair<std::uint64_t, std::string>>{});
  }
  table_commits_.back().second.emplace_back(table, std::string(pk));
  return true;
}

const TableRowQueues* Versions::table_rows(std::uint64_t table) const {
  const auto it = table_rows_.find(table);
  return it == table_rows_.end() ? nullptr : &it->second;
}

const IndexVersion* Versions::visible_index_version(std::uint64_t index, std::string_view key,
                                                    std::uint64_t snapshot) const {
  const auto idx = index_versions_.find(index);
  if (idx == index_versions_.end()) return nullptr;
  const auto it = idx->second.find(key);
  if (it == idx->second.end()) return nullptr;
  for (const IndexVersion& v : it->second) {
    if (v.commit > snapshot) return &v;
  }
  return nullptr;
}

// Undoes the secondary entries that record made for the key. Call it only once the key's queue is
// gone, since readers still find kept states through these sets.
void Versions::forget_key(const VersionKey& key) {
  const NodeId n(key.id);
  switch (key.kind) {
    case VersionKey::Kind::NodeLabel:
      erase_member(label_nodes_, LabelId(key.sub), n);
      erase_member(node_labels_, n, LabelId(key.sub));
      erase_member(label_had_nodes_, LabelId(key.sub), n);
      break;
    case VersionKey::Kind::NodeProperty: erase_member(node_prop_keys_, n, PropKeyId(key.sub)); break;
    case VersionKey::Kind::RelProperty: erase_member(rel_prop_keys_, RelId(key.id), PropKeyId(key.sub)); break;
    case VersionKey::Kind::Rel: {
      const auto it = rel_end_pairs_.find(RelId(key.id));
      if (it == rel_end_pairs_.end()) break;
      for (const auto& [a, b] : it->second) {
        erase_member(rel_ends_, a, RelId(key.id));
        erase_member(rel_ends_, b, RelId(key.id));
      }
      rel_end_pairs_.erase(it);
      break;
    }
    case VersionKey::Kind::Node: break;
  }
}

Versions::Released Versions::prune(bool has_reader, std::uint64_t oldest_snapshot) {
  // A reader at snapshot S uses only states tagged above S. With the oldest snapshot at 7, states
  // tagged 5 and 7 can go while one tagged 9 stays.
  const auto may_go = [&](std::uint64_t commit) { return !has_reader || commit <= oldest_snapshot; };
  while (!commit_keys_.empty() && may_go(commit_keys_.front().first)) {
    // The group is moved out before the pop destroys the front element, so the keys remain valid
    // throughout the loop, even after their map entries are erased.
    const auto [commit, keys] = std::move(commit_keys_.front());
    commit_keys_.pop_front();
    for (const VersionKey& key : keys) {
      const auto it = versions_.find(key);
      if (it == versions_.end()) continue;
      auto& queue = it->second;
      std::size_t drop = 0;
      // Ascending order makes the states to drop a prefix of the queue. Their charges are taken
      // off bytes_ before the erase, while the states can still be read.
      while (drop < queue.size() && queue[drop].commit <= commit) {
        bytes_ -= charge(key, queue[drop].state);
        ++drop;
      }
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
      if (!queue.empty()) continue;
      versions_.erase(it);
      forget_key(key);
    }
  }
  while (!index_commits_.empty() && may_go(index_commits_.front().first)) {
    const auto [commit, entries] = std::move(index_commits_.front());
    index_commits_.pop_front();
    for (const auto& [index, key] : entries) {
      const auto idx = index_versions_.find(index);
      if (idx == index_versions_.end()) continue;
      const auto it = idx->second.find(key);
      if (it == idx->second.end()) continue;
      auto& queue = it->second;
      std::size_t drop = 0;
      while (drop < queue.size() && queue[drop].commit <= commit) {
        bytes_ -= index_charge(key.size(), queue[drop].before);
        ++drop;
      }
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
      // The inner entry goes first and the outer map only when that left it empty, so table and
      // index lookups don't meet leftover empty containers.
      if (queue.empty()) idx->second.erase(it);
      if (idx->second.empty()) index_versions_.erase(idx);
    }
  }
  while (!table_commits_.empty() && may_go(table_commits_.front().first)) {
    const auto [commit, entries] = std::move(table_commits_.front());
    table_commits_.pop_front();
    for (const auto& [table, pk] : entries) {
      const auto rows = table_rows_.find(table);
      if (rows == table_rows_.end()) continue;
      const auto it = rows->second.find(pk);
      if (it == rows->second.end()) continue;
      auto& queue = it->second;
      std::size_t drop = 0;
      while (drop < queue.size() && queue[drop].commit <= commit) {
        bytes_ -= table_row_charge(pk.size(), queue[drop].before);
        ++drop;
      }
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
      if (queue.empty()) rows->second.erase(it);
      if (rows->second.empty()) table_rows_.erase(rows);
    }
  }
  Released out;
  // Deleted ids wait in commit order under the same rule as the states, so the loop can stop at
  // the first one a reader may still need. They are not part of bytes_.
  while (!deleted_nodes_.empty() && may_go(deleted_nodes_.front().first)) {
    out.nodes.push_back(deleted_nodes_.front().second);
    deleted_nodes_.pop_front();
  }
  while (!deleted_rels_.empty() && may_go(deleted_rels_.front().first)) {
    out.rels.push_back(deleted_rels_.front().second);
    deleted_rels_.pop_front();
  }
  return out;
}

// Builds fresh sets from the two queues, so the result is a snapshot that later deletions and
// prunes don't change.
Versions::Held Versions::pending_reclaims() const {
  Held held;
  for (const auto& [commit, id] : deleted_nodes_) held.nodes.insert(id);
  for (const auto& [commit, id] : deleted_rels_) held.rels.insert(id);
  return held;
}

// These accessors return references into live maps: recording can add members and pruning can
// erase the set, so don't hold one across either.
const std::unordered_set<NodeId>& Versions::label_nodes(LabelId label) const { return set_or_empty(label_nodes_, label); }
const std::unordered_set<NodeId>& Versions::label_had_nodes(LabelId label) const {
  return set_or_empty(label_had_nodes_, label);
}
const std::unordered_set<LabelId>& Versions::node_labels(NodeId node) const { return set_or_empty(node_labels_, node); }
const std::unordered_set<PropKeyId>& Versions::node_prop_keys(NodeId node) const {
  return set_or_empty(node_prop_keys_, node);
}
const std::unordered_set<PropKeyId>& Versions::rel_prop_keys(RelId rel) const { return set_or_empty(rel_prop_keys_, rel); }
const std::unordered_set<RelId>& Versions::rel_ends(NodeId node) const { return set_or_empty(rel_ends_, node); }

}  // namespace qdb
