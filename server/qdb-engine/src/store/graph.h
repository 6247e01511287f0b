// graph.h: GraphStore, a database's node and relationship ids, the labels of
// each node, the relationships attached to each node, the type and ends of
// each relationship, the free id lists and the live counts. Property values
// live in the property store.
//
// Two forms. Resident: everything in memory (node slots and the packed
// relationship table). Attached: lookups read an attached paged graph
// (AttachedGraph), every change is handed to it as one Mutation, and only the
// free id lists stay here.
//
// No lock of its own: the database changes it from its one writer and reads
// it under its shared access. Ids of deleted elements reach the free lists
// only through reclaim_*, which the database calls once no reader can see the
// deletion any more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "storage/mutation.h"
#include "store/adjacency.h"
#include "store/bits.h"
#include "store/id_bound.h"
#include "store/step_lists.h"
#include "util/error.h"
#include "util/huge_alloc.h"
#include "value/ids.h"

namespace qdb {

class PropertyStore;

// One entry of a node's relationship lists with the relationship's record:
// what an expansion step reads of it.
struct RelStep {
  RelId rel;
  RelRecord rec;
};

// One-step expansions of many nodes as id lists side by side: per step the
// node it is taken from, the relationship and its far end; the first size()
// entries of each list are held. Cleared by nothing but the caller; its
// lists only grow, so a reused one allocates no more.
struct TypedSteps {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> rels;
  std::vector<std::uint64_t> ends;
  std::size_t n = 0;
  // Whether the caller reads starts and rels: a walk may leave a column it
  // does not read unwritten.
  bool want_starts = true;
  bool want_rels = true;

  std::size_t size() const { return n; }
  void clear() { n = 0; }
  // Room for k more entries.
  void reserve_more(std::size_t k) {
    if (n + k > ends.size()) [[unlikely]] grow(n + k);
  }
  // Within the room reserved.
  void add(std::uint64_t start, std::uint64_t rel, std::uint64_t end) {
    starts.data()[n] = start;
    rels.data()[n] = rel;
    ends.data()[n] = end;
    ++n;
  }
  void push(std::uint64_t start, std::uint64_t rel, std::uint64_t end) {
    reserve_more(1);
    add(start, rel, end);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t least) {
    const std::size_t len = std::max(2 * ends.size(), least);
    starts.resize(len);
    rels.resize(len);
    ends.resize(len);
  }
};

// The steps of `at` in `steps` (its lists as GraphStore::rel_steps gives
// them) whose type is one of the types (any when empty), appended to out
// with their far ends; for Both a self-loop's second listing is left out,
// as an undirected step takes it once.
void append_typed_steps(NodeId at, AdjDirection dir, std::span<const RelStep> steps, std::span<const RelTypeId> types,
                        TypedSteps& out);

// A type filter of a node's lists: any type when `types` is empty.
inline bool step_type_allowed(std::span<const RelTypeId> types, RelTypeId t) {
  return types.empty() || std::ranges::find(types, t) != types.end();
}

// Slot record flags of the paged graph.
constexpr std::uint8_t kSlotLive = 0x01;
constexpr std::uint8_t kSlotRetired = 0x80;

// What the graph store needs of a paged graph it is attached to. The paged
// graph implements it; tests use doubles. Kind numbers: 0 nodes, 1
// relationships.
class AttachedGraph {
 public:
  struct Node {
    std::uint32_t out_degree = 0;
    std::uint32_t in_degree = 0;
    std::uint32_t label_set = 0;
  };
  using Rel = RelRecord;

  virtual ~AttachedGraph() = default;

  // The live record of an id, none when the id was never used or is deleted.
  virtual Result<std::optional<Node>> read_node(NodeId id) const = 0;
  virtual Result<std::optional<Rel>> read_relationship(RelId id) const = 0;
  // The flags byte of a slot's record (kSlotLive, kSlotRetired), none when
  // the slot holds no record.
  virtual Result<std::optional<std::uint8_t>> slot_flags(std::uint8_t kind, std::uint64_t id) const = 0;
  // The sorted labels of a label set, null when the number is not below the
  // length of the label-set table.
  virtual std::shared_ptr<const std::vector<LabelId>> label_set(std::uint32_t number) const = 0;
  virtual Result<> apply_mutations(const Mutation& m) = 0;
  // A new relationship with its properties (keys distinct). The paged graph
  // makes it all or nothing; this default applies the mutations one by one.
  virtual Result<> create_rel_with_properties(RelId id, const RelRecord& record,
                                              std::span<const std::pair<std::uint32_t, Value>> properties);
  // A new node with its labels (distinct) and properties (keys distinct), as
  // create_rel_with_properties makes a relationship.
  virtual Result<> create_node_with_properties(NodeId id, std::span<const LabelId> labels,
                                               std::span<const std::pair<std::uint32_t, Value>> properties);
  // Appends the node's relationship ids to out.
  virtual Result<> read_dense_adjacency(NodeId node, AdjDirection dir, std::optional<RelTypeId> type,
                                        std::vector<RelId>& out) const = 0;
  // Appends the node's relationships with their records, in the order of
  // read_dense_adjacency (no type filter), leaving out those without a live
  // record. This default reads each record; a graph whose lists hold the
  // type and the far end of each entry answers from the lists alone.
  virtual Result<> read_adjacency_steps(NodeId node, AdjDirection dir, std::vector<RelStep>& out) const;
  // Keeps the first error for the database's storage-failure guard.
  virtual void note_scan_error(const EngineError& e) const = 0;
  // High-water marks: the next node and relationship id never used.
  virtual std::uint64_t next_node_id() const = 0;
  virtual std::uint64_t next_rel_id() const = 0;
  virtual void raise_next_node_id(std::uint64_t at_least) = 0;
  virtual void raise_next_rel_id(std::uint64_t at_least) = 0;
  virtual std::uint64_t live_node_count() const = 0;
  virtual std::uint64_t live_rel_count() const = 0;
  // Ids recorded free for a kind, ascending.
  virtual Result<std::vector<std::uint64_t>> free_slot_ids(std::uint8_t kind) const = 0;
  virtual Result<> mark_slot_free(std::uint8_t kind, std::uint64_t id) = 0;
  virtual Result<> take_free_slot(std::uint8_t kind, std::uint64_t id) = 0;
  virtual Result<> load_slot_state() = 0;
  // Walks the records in id order until the visitor answers false.
  virtual Result<> for_each_node(const std::function<bool(NodeId, const Node&)>& visit) const = 0;
  virtual Result<> for_each_rel(const std::function<bool(RelId, const Rel&)>& visit) const = 0;
  virtual Result<std::vector<PropKeyId>> rel_property_keys(RelId id) const = 0;
};

// One node id's slot: empty, or a live node's labels and relationship lists.
struct NodeSlot {
  LabelList labels;  // absent: the slot is empty
  PackedAdjacency adjacency;

  static NodeSlot live() { return NodeSlot{LabelList::empty(), PackedAdjacency()}; }
  bool occupied() const { return labels.present(); }
};

// The answer of a node lookup.
class NodeRecord {
 public:
  struct Paged {
    std::uint32_t out_degree = 0;
    std::uint32_t in_degree = 0;
    std::shared_ptr<const std::vector<LabelId>> labels;
  };
  explicit NodeRecord(const NodeSlot* slot) : v_(slot) {}
  explicit NodeRecord(Paged p) : v_(std::move(p)) {}

  std::span<const LabelId> labels() const {
    if (const auto* s = std::get_if<const NodeSlot*>(&v_)) return (*s)->labels.labels();
    return *std::get<Paged>(v_).labels;
  }
  bool has_label(LabelId label) const;
  const NodeSlot* slot() const {
    const auto* s = std::get_if<const NodeSlot*>(&v_);
    return s == nullptr ? nullptr : *s;
  }

 private:
  std::variant<const NodeSlot*, Paged> v_;
};

struct RelWithEnds {
  RelId rel;
  NodeId source;
  NodeId target;
  bool operator==(const RelWithEnds&) const = default;
};

class GraphStore {
 public:
  GraphStore() = default;
  GraphStore(GraphStore&&) = default;
  GraphStore& operator=(GraphStore&&) = default;

  // A store in the attached form over the graph, its free lists rebuilt; or
  // the error of loading the graph's slot state.
  static Result<GraphStore> attach_paged(std::unique_ptr<AttachedGraph> graph);
  bool is_paged() const { return paged_ != nullptr; }
  const AttachedGraph* paged() const { return paged_.get(); }

  // Lookups.
  Result<const NodeSlot*> node_slot(NodeId id) const;
  Result<NodeRecord> node_record(NodeId id) const;
  Result<RelRecord> rel_record(RelId id) const;
  bool node_exists(NodeId id) const;
  // Outgoing entries first, each list in attach order; a missing node has
  // none. With a type, only live relationships of that type.
  std::vector<RelId> node_rels(NodeId id, AdjDirection dir, std::optional<RelTypeId> type = std::nullopt) const;
  // The node's lists as an iterator (empty for a missing node).
  AdjacencyIter adjacency(NodeId id, AdjDirection dir) const;
  // Calls f(RelId, const RelRecord&) for each live relationship of the
  // node's lists, in list order: the expansion step of a traversal. The
  // resident form reads each record's type and far end from the lists
  // themselves, so a step waits on the node's slot and lists alone.
  template <class F>
  void for_each_rel(NodeId id, AdjDirection dir, F&& f) const {
    if (paged_) {
      for (RelId r : node_rels(id, dir)) {
        if (auto rec = rel_record(r)) f(r, *rec);
      }
      return;
    }
    if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) return;
    nodes_[id.value].adjacency.for_each(dir, [&](const AdjEntry& e, bool incoming) {
      f(e.rel, incoming ? RelRecord{e.other, id, e.type} : RelRecord{id, e.other, e.type});
    });
  }

  // The node's lists with each relationship's record, as adjacency() lists
  // them, appended to out (nothing for a missing node); the entries whose
  // record is gone are left out. The bulk form of for_each_rel, for callers
  // that keep the list while they walk it.
  Result<> rel_steps(NodeId id, AdjDirection dir, std::vector<RelStep>& out) const;
  // rel_steps of each node in turn, appended to out; ends receives, per
  // node, the end of its entries in out. The resident form starts loading
  // the slots and lists of the nodes a few ahead while it reads one, so a
  // walk over scattered nodes overlaps their cache misses.
  // On an error, ends holds the nodes read before it.
  Result<> rel_steps_of(std::span<const NodeId> ids, AdjDirection dir, std::vector<RelStep>& out,
                        std::vector<std::size_t>& ends) const;
  // Per node in turn, the entries rel_steps lists whose type is one of the
  // types (any when empty), appended to out; for Both a self-loop's second
  // listing (incoming) is left out, as an undirected step takes it once.
  // The resident form reads each node's lists in one pass with the memory
  // of the nodes ahead asked for, as rel_steps_of does. On an error, out
  // holds the steps of the nodes before it.
  Result<> typed_steps_of(std::span<const NodeId> ids, AdjDirection dir, std::span<const RelTypeId> types,
                          TypedSteps& out) const;
  // How many of the entries rel_steps would list have one of the types (any
  // type when `types` is empty); counts without listing them.
  Result<std::uint64_t> count_rel_steps(NodeId id, AdjDirection dir, std::span<const RelTypeId> types) const;
  // Starts loading the node's lists, which rel_steps will read soon: a walk
  // over many nodes hints a few ahead, so each node's miss overlaps the work
  // on those before it. Does nothing in the attached form.
  void prefetch_lists(NodeId id) const {
    if (paged_ || id.value >= nodes_.size()) return;
    if (const std::uint64_t* w = nodes_[id.value].adjacency.words()) __builtin_prefetch(w);
  }

  // The ids the next creations take.
  NodeId next_node_id() const;
  RelId next_rel_id() const;

  // Creation. create_* take exactly the next id.
  Result<NodeId> create_node();
  Result<> insert_node(NodeId id, NodeSlot slot);
  // Room for the node ids below `end` that a replay is about to insert,
  // grown as insert_node grows the table, ahead of the inserts. Ids
  // insert_node would refuse reserve nothing.
  void reserve_replayed_nodes(std::uint64_t end);
  Result<RelId> create_rel(const RelRecord& record);
  // Of an attached graph only: the relationship and its properties (keys
  // distinct, values in stored form) made in one step.
  Result<RelId> create_attached_rel(const RelRecord& record,
                                    std::span<const std::pair<std::uint32_t, Value>> properties);
  // Of an attached graph only: the node with its labels and properties
  // (distinct, values in stored form) made in one step.
  Result<NodeId> create_attached_node(std::span<const LabelId> labels,
                                      std::span<const std::pair<std::uint32_t, Value>> properties);
  // Of an attached graph only: the id create_attached_rel would make, taken
  // for a relationship the caller makes in the attached graph itself.
  RelId take_attached_rel_id();
  Result<> insert_rel(RelId id, const RelRecord& record);

  // Bulk loading, for a replay into a resident store that nothing reads yet
  // (a restore's staging contents): from begin_bulk_load on, insert_rel
  // records a relationship without attaching it to its ends, and
  // finish_bulk_load attaches all of them, each node's lists sized once and
  // filled in the order the relationships came: the lists one insert at a
  // time would have left, without a repack per push or a cache miss per end
  // check. Until then no node's lists may be read; a deletion or create_rel
  // attaches what is waiting first. Attaching fails only as the inserts
  // would have: a list past kMaxPerDirection.
  void begin_bulk_load();
  Result<> finish_bulk_load();
  bool bulk_loading() const { return bulk_; }

  Result<bool> add_label(NodeId node, LabelId label);
  Result<bool> remove_label(NodeId node, LabelId label);

  Result<> delete_rel(RelId id);
  // Also deletes the node's relationships.
  Result<> delete_node(NodeId id);

  // Id reuse.
  void reclaim_node(NodeId id);
  void reclaim_rel(RelId id);
  void rebuild_free_lists();
  // Takes ids whose reuse still waits for readers off the free lists.
  void purge_free_ids(const std::unordered_set<NodeId>& nodes, const std::unordered_set<RelId>& rels);

  // Id scans in id order; they append to out.
  void collect_live_node_ids(std::vector<NodeId>& out) const;
  void collect_live_rel_ids(std::vector<RelId>& out) const;
  void collect_rels_with_ends(std::optional<RelTypeId> type, std::vector<RelWithEnds>& out) const;
  void collect_rels_with_key(RelTypeId type, PropKeyId key, const PropertyStore& props,
                             std::vector<RelId>& out) const;

  std::uint64_t node_count() const;
  std::uint64_t rel_count() const;
  // The live relationships of the types: one pass over their records.
  Result<std::uint64_t> count_rels_of_types(std::span<const RelTypeId> types) const;

  const std::vector<NodeId>& free_nodes() const { return free_nodes_; }
  const std::vector<RelId>& free_rels() const { return free_rels_; }
  const PackedSlots& rels() const { return rels_; }
  std::uint64_t slot_count() const { return nodes_.size(); }
  // Heap bytes of the resident structures.
  std::size_t memory_bytes() const;

 private:
  // One bit per id: set while the id stands on its free list, so a reclaim
  // never lists it twice.
  class IdMarks {
   public:
    bool test(std::uint64_t id) const { return id / 64 < words_.size() && (words_[id / 64] >> (id % 64) & 1) != 0; }
    void set(std::uint64_t id) {
      if (id / 64 >= words_.size()) words_.resize(id / 64 + 1, 0);
      words_[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    void clear(std::uint64_t id) {
      if (id / 64 < words_.size()) words_[id / 64] &= ~(std::uint64_t{1} << (id % 64));
    }
    void clear_all() { words_.clear(); }

   private:
    std::vector<std::uint64_t> words_;
  };

  Result<> grow_nodes_to(std::uint64_t len);
  // Attaches the relationships a bulk load recorded; the load goes on.
  Result<> attach_pending();
  void mark_live(std::uint64_t node, bool live);
  Result<> attach_ends(RelId id, const RelRecord& record);
  Result<> insert_attached_rel(RelId id, const RelRecord& record,
                               std::span<const std::pair<std::uint32_t, Value>> properties);
  // A free id handed out is no longer free.
  void take_free_rel(RelId id);
  void take_free_node(NodeId id);
  // The least widths of the fields of a list entry given a node now: one
  // spare bit for the ids, so a node's lists are rewritten wider only once
  // the id range has doubled since their last widening.
  AdjWidths list_widths(std::uint64_t rel_bound, RelTypeId type) const;
  Result<> check_live_ends(const RelRecord& record) const;
  Result<NodeRecord> paged_node_record(NodeId id) const;
  // The contiguous copy of the lists, when one stands or is worth building
  // now (StepListCache).
  const StepLists* step_lists() const;
  std::shared_ptr<const StepLists> build_step_lists() const;

  std::vector<NodeSlot, HugePageAlloc<NodeSlot>> nodes_;
  PackedSlots rels_;
  std::vector<NodeId> free_nodes_;
  std::vector<RelId> free_rels_;
  std::uint64_t node_count_ = 0;
  std::uint64_t rel_count_ = 0;
  std::unique_ptr<AttachedGraph> paged_;
  IdMarks free_node_marks_;
  IdMarks free_rel_marks_;
  // A bulk load's relationships not yet attached, in insert order, and one
  // bit per node id, set while the slot is occupied: the ends are checked
  // against the bits, which stay in the cache where the slots do not.
  struct PendingEnds {
    std::uint64_t rel;
    std::uint64_t source;
    std::uint64_t target;
    RelTypeId type;
  };
  std::vector<PendingEnds> pending_ends_;
  std::vector<std::uint64_t> live_bits_;
  bool bulk_ = false;
  // Dropped by every change of a node's lists or of the table.
  StepListCache step_lists_;
};

}  // namespace qdb
