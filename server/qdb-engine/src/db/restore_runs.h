// restore_runs.h: RestoreRuns, what a paged restore keeps of the dump while
// the bulk build reads it, so that the reopen fills the indexes from memory
// instead of reading every labelled node back out of the new store: per label
// the nodes that carry it, per property key the (node, value) pairs, each in
// the dump's node order (a run). The index definitions come last in a dump,
// so the runs cover every label and node property key.
//
// The runs are held under a byte budget. Past it, or at a mutation a run
// cannot follow (a removal), they are dropped, and the reopen's fills read
// the store as they do at any open. RunsIndexedGraph answers the index kinds'
// fills from the runs and asks the store for everything else.
//
// Not thread-safe: the restore's one thread notes and reads, or hands the
// finished runs to one other thread for the prefill.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "index/secondary_index.h"
#include "storage/mutation.h"

namespace qdb {

// The restore's budget for its runs.
inline constexpr std::uint64_t kRestoreRunBytes = 134217728;

class RestoreRuns {
 public:
  explicit RestoreRuns(std::uint64_t budget_bytes);
  ~RestoreRuns();
  RestoreRuns(const RestoreRuns&) = delete;
  RestoreRuns& operator=(const RestoreRuns&) = delete;

  // Follows one mutation of the dump, in dump order.
  void note(const Mutation& m);
  // Sorts what arrived out of order; call once, after the last note.
  void finish();
  bool usable() const { return !dropped_; }
  std::uint64_t bytes() const { return bytes_; }

  // The nodes carrying the label, ascending; none when dropped.
  std::optional<std::vector<NodeId>> nodes_with_label(LabelId label) const;
  // The node's value of the key. `hint` keeps the place of the last lookup
  // of this key: lookups in ascending node order cost one step each.
  std::optional<Value> node_property(NodeId node, PropKeyId key, std::size_t& hint) const;

  // Fills the indexes the schema defines from the runs alone, when each is a
  // hash or range index (their fills read nothing else), so that this work
  // can run while the store is still being built. Anything else, or a fill
  // that fails, keeps nothing: the reopen then fills as it would, with its
  // own errors. Call after finish(), while nothing else uses the runs.
  void prefill_indexes(const std::vector<Mutation>& schema);
  // Moves the prefilled sets into `kinds`, a new database's, when they were
  // filled for exactly this schema; whether it did. The sets go with the
  // first take.
  bool take_prefilled(const std::vector<Mutation>& schema, IndexKindRegistry& kinds) const;

 private:
  struct Entry {
    NodeId node;
    Value value;
  };
  struct LabelRun {
    std::vector<NodeId> nodes;
    bool sorted = true;
  };
  struct KeyRun {
    std::vector<Entry> entries;
    bool sorted = true;
  };
  void add(std::uint64_t bytes);
  void drop();

  struct Prefilled;
  // Owned apart from the runs: taking the sets changes no run.
  std::unique_ptr<Prefilled> prefilled_;

  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  bool dropped_ = false;
  std::unordered_map<std::uint32_t, LabelRun> labels_;
  std::unordered_map<std::uint32_t, KeyRun> keys_;
  // The runs of the first tokens by id, so that a note costs no hash
  // probe: a dump's tokens are numbered densely from 0. Emptied by a drop.
  static constexpr std::uint32_t kDirectTokens = 4096;
  std::vector<LabelRun*> label_index_;
  std::vector<KeyRun*> key_index_;
  template <class Run>
  static Run& run_of(std::unordered_map<std::uint32_t, Run>& runs, std::vector<Run*>& index, std::uint32_t token);
};

// The fills' view of the restored graph: node labels and node properties from
// the runs, the rest from `store`.
class RunsIndexedGraph final : public IndexedGraph {
 public:
  RunsIndexedGraph(const RestoreRuns& runs, const IndexedGraph& store) : runs_(runs), store_(store) {}

  Result<std::vector<NodeId>> nodes_with_label(LabelId label) const override;
  Result<std::optional<Value>> node_property(NodeId node, PropKeyId key) const override;
  Result<std::vector<PropertyEntry>> node_properties(NodeId node) const override { return store_.node_properties(node); }
  Result<std::vector<RelId>> rels_of_type(RelTypeId type) const override { return store_.rels_of_type(type); }
  Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key) const override {
    return store_.rel_property(rel, key);
  }
  Result<> check_stop() const override { return store_.check_stop(); }

 private:
  const RestoreRuns& runs_;
  const IndexedGraph& store_;
  // The place of the last lookup per key, for fills walking nodes in order;
  // a fill asks for one key many times over, so the last key's place is
  // kept at hand (a map's elements stay put).
  mutable std::unordered_map<std::uint32_t, std::size_t> hints_;
  mutable std::optional<std::uint32_t> last_key_;
  mutable std::size_t* last_hint_ = nullptr;
};

}  // namespace qdb
