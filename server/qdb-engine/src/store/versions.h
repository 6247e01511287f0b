// versions.h: Versions, the earlier states of graph elements and index
// entries that commits overwrote, each tagged with the commit version that
// replaced it, so that a reader pinned to an older commit still sees the
// graph as it was. The same structure is an open unit's pending view, every
// state tagged with kPendingCommit, so readers outside the unit see the
// graph without its uncommitted changes.
//
// The database records into its committed store only while a live reader's
// snapshot is older than the commit being made; pruning at each commit drops
// what no reader needs and hands back the deleted ids no reader can see. The
// store counts its memory (bytes()) so the database can bound it.
//
// No lock of its own: the committed store is changed only by the committing
// writer, which the database admits alone; readers look versions up under
// the database's shared access. A pending view is immutable once built and
// shared by reference count.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "paged/pending_merge.h"
#include "store/bits.h"
#include "value/ids.h"
#include "value/shared.h"
#include "value/value.h"
#include "util/hash.h"

namespace qdb {

// The commit of every state in a pending view, and the snapshot it is read at.
constexpr std::uint64_t kPendingCommit = ~std::uint64_t{0};
constexpr std::uint64_t kPendingSnapshot = kPendingCommit - 1;

// What a kept state belongs to. Node kinds come first: a kind below Rel
// names a node.
struct VersionKey {
  enum class Kind : std::uint8_t { Node = 0, NodeLabel = 1, NodeProperty = 2, Rel = 3, RelProperty = 4 };
  Kind kind = Kind::Node;
  std::uint32_t sub = 0;  // the label or property key id; 0 for Node and Rel
  std::uint64_t id = 0;

  static VersionKey node(NodeId n) { return {Kind::Node, 0, n.value}; }
  static VersionKey node_label(NodeId n, LabelId l) { return {Kind::NodeLabel, l.value, n.value}; }
  static VersionKey node_property(NodeId n, PropKeyId k) { return {Kind::NodeProperty, k.value, n.value}; }
  static VersionKey rel(RelId r) { return {Kind::Rel, 0, r.value}; }
  static VersionKey rel_property(RelId r, PropKeyId k) { return {Kind::RelProperty, k.value, r.value}; }

  bool names_node() const { return kind < Kind::Rel; }
  bool operator==(const VersionKey&) const = default;
};

struct VersionKeyHash {
  std::size_t operator()(const VersionKey& k) const {
    std::uint64_t h = k.id * kGoldenGamma;
    h ^= (std::uint64_t{k.sub} << 8 | static_cast<std::uint64_t>(k.kind)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// One kept state. Node: present or not; Rel: present with its record or not;
// NodeLabel: whether the node had the label; NodeProperty and RelProperty:
// the value, when the element had the property.
struct VersionState {
  bool present = false;
  RelRecord rel{};
  Value value;

  static VersionState node(bool present) { return {present, {}, {}}; }
  static VersionState label(bool had) { return {had, {}, {}}; }
  static VersionState relationship(const std::optional<RelRecord>& r) {
    return r ? VersionState{true, *r, {}} : VersionState{};
  }
  static VersionState property(std::optional<Value> v) {
    return v ? VersionState{true, {}, std::move(*v)} : VersionState{};
  }
  std::optional<Value> property_value() const { return present ? std::optional<Value>(value) : std::nullopt; }
  bool operator==(const VersionState&) const = default;
};

struct Version {
  VersionState state;
  std::uint64_t commit = 0;
};

// The earlier contents of a secondary index entry.
struct IndexVersion {
  std::optional<SharedBytes> before;
  std::uint64_t commit = 0;
};

// The earlier row of one primary key of a table: none when the key had no row.
struct TableRowVersion {
  std::optional<PendingValue> before;
  std::uint64_t commit = 0;
};
// One table's kept rows by encoded primary key, in key order.
using TableRowQueues = std::map<std::string, std::vector<TableRowVersion>, std::less<>>;

class Versions {
 public:
  // The fixed memory charge of one kept state.
  static constexpr std::uint64_t kStateBytes = 72;

  struct Released {
    std::vector<NodeId> nodes;
    std::vector<RelId> rels;
  };
  struct Held {
    std::unordered_set<NodeId> nodes;
    std::unordered_set<RelId> rels;
  };

  // The version that decides the key for a reader at the snapshot: the
  // oldest one replaced by a commit after it. None: the live state decides.
  const Version* visible_version(const VersionKey& key, std::uint64_t snapshot) const;

  // Recording a commit. Commits are recorded in ascending order. `before` is
  // the key's state before the commit; the first state recorded for a key in
  // a commit is the one kept. For a Rel key kept absent (the commit created
  // the relationship), live_ends names the live relationship's ends. Returns
  // whether the state was kept.
  bool record(std::uint64_t commit, const VersionKey& key, VersionState before,
              std::optional<std::pair<NodeId, NodeId>> live_ends = std::nullopt);
  void record_deleted_node(std::uint64_t commit, NodeId id);
  void record_deleted_rel(std::uint64_t commit, RelId id);
  void record_index_entry(std::uint64_t commit, std::uint64_t index, SharedBytes key,
                          std::optional<SharedBytes> before);
  void record_rel_ends(RelId rel, NodeId a, NodeId b);
  // A table row's state before the commit; the first one recorded for the
  // key in a commit is kept. Returns whether it was kept.
  bool record_table_row(std::uint64_t commit, std::uint64_t table, std::string_view pk,
                        std::optional<PendingValue> before);
  // The kept rows of a table; null when it has none.
  const TableRowQueues* table_rows(std::uint64_t table) const;

  // The index entry's earlier contents that decide for a reader at the snapshot.
  const IndexVersion* visible_index_version(std::uint64_t index, std::string_view key, std::uint64_t snapshot) const;

  // Drops what no reader needs: every commit when there is no reader, else
  // the commits at or below the oldest snapshot. Returns the deleted ids no
  // reader can see any more.
  Released prune(bool has_reader, std::uint64_t oldest_snapshot);
  // The deleted ids still held back for readers.
  Held pending_reclaims() const;

  // Secondary sets; empty when the key has none.
  const std::unordered_set<NodeId>& label_nodes(LabelId label) const;
  // The nodes of label_nodes with a kept state in which they had the label:
  // the only ones a reader may see with it that the live label index does
  // not list. (Kept until the node's last version of the label goes, so it
  // may name a node whose state with the label has already gone.)
  const std::unordered_set<NodeId>& label_had_nodes(LabelId label) const;
  const std::unordered_set<LabelId>& node_labels(NodeId node) const;
  const std::unordered_set<PropKeyId>& node_prop_keys(NodeId node) const;
  const std::unordered_set<PropKeyId>& rel_prop_keys(RelId rel) const;
  // Relationships with kept states that name the node as an end.
  const std::unordered_set<RelId>& rel_ends(NodeId node) const;

  // Every key that has kept states.
  template <class F>
  void for_each_key(F&& f) const {
    for (const auto& [key, queue] : versions_) f(key);
  }

  bool empty() const {
    return commit_keys_.empty() && deleted_nodes_.empty() && deleted_rels_.empty() && index_commits_.empty() &&
           table_commits_.empty();
  }
  std::size_t key_count() const { return versions_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct BytesLess {
    using is_transparent = void;
    bool operator()(const SharedBytes& a, const SharedBytes& b) const { return a.view() < b.view(); }
    bool operator()(const SharedBytes& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, const SharedBytes& b) const { return a < b.view(); }
  };
  using IndexQueues = std::map<SharedBytes, std::vector<IndexVersion>, BytesLess>;

  static std::uint64_t charge(const VersionKey& key, const VersionState& state);
  void forget_key(const VersionKey& key);

  std::deque<std::pair<std::uint64_t, std::vector<VersionKey>>> commit_keys_;
  std::deque<std::pair<std::uint64_t, NodeId>> deleted_nodes_;
  std::deque<std::pair<std::uint64_t, RelId>> deleted_rels_;
  std::deque<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, SharedBytes>>>> index_commits_;
  std::unordered_map<VersionKey, std::vector<Version>, VersionKeyHash> versions_;
  std::unordered_map<NodeId, std::unordered_set<RelId>> rel_ends_;
  std::unordered_map<RelId, std::vector<std::pair<NodeId, NodeId>>> rel_end_pairs_;
  std::unordered_map<LabelId, std::unordered_set<NodeId>> label_nodes_;
  std::unordered_map<LabelId, std::unordered_set<NodeId>> label_had_nodes_;
  std::unordered_map<NodeId, std::unordered_set<LabelId>> node_labels_;
  std::unordered_map<NodeId, std::unordered_set<PropKeyId>> node_prop_keys_;
  std::unordered_map<RelId, std::unordered_set<PropKeyId>> rel_prop_keys_;
  std::unordered_map<std::uint64_t, IndexQueues> index_versions_;
  std::deque<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>>> table_commits_;
  std::unordered_map<std::uint64_t, TableRowQueues> table_rows_;
  std::uint64_t bytes_ = 0;
};

}  // namespace qdb
