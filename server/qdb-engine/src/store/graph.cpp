/*
 * Holds a property graph's nodes, relationships and adjacency lists, either in memory (nodes_,
 * rels_) or by forwarding to an attached graph whenever paged_ is set. Creation takes ids from the
 * free lists before extending the tables, and deleted ids return to them only through
 * reclaim_node, reclaim_rel or rebuild_free_lists. Typed traversals may read a flat copy of the
 * adjacency lists, kept in step_lists_, which any change to relationships must drop. Between
 * begin_bulk_load and finish_bulk_load, inserted relationships wait in pending_ends_ and reach the
 * nodes' lists together in attach_pending.
 */
#include "store/graph.h"

#include <algorithm>
#include <limits>

#include "store/property_store.h"
#include "util/worker_pool.h"

namespace qdb {

namespace {

// These go as the kind argument to the attached graph's slot calls (slot_flags, mark_slot_free,
// free_slot_ids, take_free_slot), since the same number can name both a node and a relationship.
constexpr std::uint8_t kNodeKind = 0;
constexpr std::uint8_t kRelKind = 1;

EngineError unknown_label_set(NodeId id, std::uint32_t set) {
  return corrupt("node {} names unknown label set {}", id.value, set);
}

}  // namespace

// Filters steps already read for one node and appends them to the typed columns. The steps carry
// no mark of the side they came from, so for Both the direction is worked out from each record's
// ends.
void append_typed_steps(NodeId at, AdjDirection dir, std::span<const RelStep> steps, std::span<const RelTypeId> types,
                        TypedSteps& out) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const RelRecord& rec = steps[k].rec;
    // A self-loop shows up twice in a Both listing, with the same relationship id. Only the later
    // one finds an equal id before it and is dropped; the backward search runs for self-loops
    // alone, so ordinary steps don't pay for it.
    const bool repeat = dir == AdjDirection::Both && rec.source == rec.target &&
                        std::any_of(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k),
                                    [&](const RelStep& e) { return e.rel == steps[k].rel; });
    if (repeat || !step_type_allowed(types, rec.type)) continue;
    // The far end is the source for an incoming step and the target otherwise. Seen from node 7
    // with Both, a record 3 -> 7 has a source other than 7, so it counts as incoming and 3 is
    // written; 7 -> 9 writes 9.
    const bool incoming = dir == AdjDirection::Incoming || (dir == AdjDirection::Both && rec.source != at);
    out.push(at.value, steps[k].rel.value, incoming ? rec.source.value : rec.target.value);
  }
}

namespace {

// typed_steps_of over the contiguous copy: the same entries in the same
// order as the walk of the lists, without a table read per step.
void typed_steps_from(const StepLists& lists, std::span<const NodeId> ids, AdjDirection dir,
                      std::span<const RelTypeId> types, TypedSteps& out) {
  // A single wanted type is the case worth a plain integer compare per entry; an empty or longer
  // type list goes through step_type_allowed.
  const bool one_type = types.size() == 1;
  const std::uint32_t only = one_type ? types.front().value : 0;
  const auto allowed = [&](std::uint32_t t) {
    return one_type ? t == only : step_type_allowed(types, RelTypeId(t));
  };
  const StepLists::Side& outgoing = lists.outgoing();
  const StepLists::Side& incoming = lists.incoming();
  const bool take_out = dir != AdjDirection::Incoming;
  const bool take_in = dir != AdjDirection::Outgoing;
  const bool want_starts = out.want_starts;
  const bool want_rels = out.want_rels;
  // Lists taken whole go into the ends and rels columns as runs: those of
  // consecutive nodes lie end to end in both, and are copied at once when a
  // list that breaks the run comes.
  struct Run {
    const StepLists::Side* side = nullptr;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::size_t at = 0;  // its place in the columns
  } run;
  // Copies the waiting run into the columns. The entries were already counted in out.n when their
  // list was taken, so until this runs their ends and rels places hold nothing valid. Afterwards
  // the run is empty but stands at the next free place, so a following list may still extend it.
  const auto flush = [&] {
    if (run.from == run.to) return;
    const std::uint32_t count = run.to - run.from;
    std::copy_n(run.side->ends.data() + run.from, count, out.ends.data() + run.at);
    if (want_rels) std::copy_n(run.side->rels.data() + run.from, count, out.rels.data() + run.at);
    run.from = run.to;
    run.at += count;
  };
  // One node's list in one side, appended; for Both, a self-loop's
  // incoming listing is left out, as it was taken outgoing already.
  const auto walk = [&](const StepLists::Side& side, std::uint64_t at, bool skip_loops) __attribute__((always_inline)) {
    // The list's length comes from the next node's head, which is why each side holds one head
    // more than there are nodes.
    const StepLists::Head head = side.heads[at];
    const std::uint32_t begin = head.begin;
    const std::uint32_t count = side.heads[at + 1].begin - begin;
    if (count == 0) return;
    const bool mixed = head.type == StepLists::kMixed;
    // With no types given even a mixed list is taken whole. With types {3}, a list whose head says
    // 3 is taken whole, one whose head says 5 is skipped without reading an entry, and a mixed one
    // is tested entry by entry.
    const bool whole = types.empty() || (!mixed && allowed(head.type));
    if (!whole && !mixed) return;
    // Room must exist before anything is written, as the code below stores straight through the
    // columns. The run remembers its place as an index, not a pointer, so it stays right if the
    // columns move here.
    out.reserve_more(count);
    if (whole && !skip_loops) {
      // A list extends the run only if it is from the same side, starts where the run ends and
      // would land right behind it in the columns. With entries 10 to 13 waiting, a list at 13 to
      // 15 makes the run 10 to 15; a list at 20 forces a flush and a new run.
      if (run.side != &side || run.to != begin || run.at + (run.to - run.from) != out.n) {
        flush();
        run = Run{&side, begin, begin, out.n};
      }
      run.to = begin + count;
      // The starts column can't be copied from the side, which holds no such column, so it is
      // filled at once rather than left for the flush.
      if (want_starts) std::fill_n(out.starts.data() + out.n, count, at);
      out.n += count;
      return;
    }
    flush();
    // The columns' addresses held here: stores through them would otherwise
    // make the compiler load them again per entry.
    std::uint64_t* starts = out.starts.data() + out.n;
    std::uint64_t* rels = out.rels.data() + out.n;
    std::uint64_t* ends = out.ends.data() + out.n;
    const std::uint32_t* from_rels = side.rels.data() + begin;
    const std::uint32_t* from_ends = side.ends.data() + begin;
    const std::uint32_t* from_types = side.types.data() + begin;
    std::size_t n = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (!whole && !allowed(from_types[k])) continue;
      // The far end equals the node itself only for a self-loop, so no relationship record is
      // needed to spot one.
      if (skip_loops && from_ends[k] == at) continue;
      starts[n] = at;
      rels[n] = from_rels[k];
      ends[n] = from_ends[k];
      ++n;
    }
    out.n += n;
  };
  // Anchors may lie anywhere: each one's heads and entries are asked for a
  // few anchors ahead, so their misses overlap. Ascending neighbours (a scan
  // of all nodes) are left to the hardware's prefetch.
  constexpr std::size_t kHeadsAhead = 16;
  constexpr std::size_t kEntriesAhead = 8;
  // Compares the distance between first and last id with the length: 5, 6, 7 gives 7 - 5 = 2 = 3 -
  // 1 and counts as neighbours. The ids in between aren't checked, which is fine because the
  // answer decides only whether to prefetch, not what is returned.
  const bool scattered = !ids.empty() && ids.back().value - ids.front().value != ids.size() - 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (scattered) {
      if (i + kHeadsAhead < ids.size()) {
        if (take_out) StepLists::prefetch_head(outgoing, ids[i + kHeadsAhead].value);
        if (take_in) StepLists::prefetch_head(incoming, ids[i + kHeadsAhead].value);
      }
      if (i + kEntriesAhead < ids.size()) {
        if (take_out) StepLists::prefetch_entries(outgoing, ids[i + kEntriesAhead].value);
        if (take_in) StepLists::prefetch_entries(incoming, ids[i + kEntriesAhead].value);
      }
    }
    const std::uint64_t at = ids[i].value;
    // The copy may predate nodes created since, because create_node doesn't drop it. Such a node
    // has no relationships yet, as attaching one would have dropped the copy, so skipping it gives
    // the right answer.
    if (at >= lists.node_count()) continue;
    if (take_out) walk(outgoing, at, false);
    if (take_in) walk(incoming, at, dir == AdjDirection::Both);
  }
  // The last run has no later list to push it out; without this its ends and rels would be counted
  // in out.n but never written.
  flush();
}

}  // namespace

// The binary search relies on labels() being in ascending order.
bool NodeRecord::has_label(LabelId label) const { return std::ranges::binary_search(labels(), label); }

// The slot state is loaded before the free lists are rebuilt, because the rebuild asks the
// attached graph for its free slot ids. A failure to load returns before any store exists.
Result<GraphStore> GraphStore::attach_paged(std::unique_ptr<AttachedGraph> graph) {
  QDB_TRY(graph->load_slot_state());
  GraphStore store;
  store.paged_ = std::move(graph);
  store.rebuild_free_lists();
  return store;
}

// --- lookups ---------------------------------------------------------------

Result<const NodeSlot*> GraphStore::node_slot(NodeId id) const {
  // An id past the table and an id whose slot is vacant give the same error. The pointer returned
  // points into nodes_, so growing the table can leave it dangling.
  if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) {
    return Unexpected(EngineError::node_not_found(id.value));
  }
  return &nodes_[id.value];
}

// Joins the stored record with its label set. A missing node is an ordinary not-found error, but a
// record naming a label set the graph doesn't know is reported as corruption.
Result<NodeRecord> GraphStore::paged_node_record(NodeId id) const {
  const auto rec = QDB_TRY(paged_->read_node(id));
  if (!rec) return Unexpected(EngineError::node_not_found(id.value));
  auto labels = paged_->label_set(rec->label_set);
  if (labels == nullptr) return Unexpected(unknown_label_set(id, rec->label_set));
  return NodeRecord(NodeRecord::Paged{rec->out_degree, rec->in_degree, std::move(labels)});
}

Result<NodeRecord> GraphStore::node_record(NodeId id) const {
  if (paged_) return paged_node_record(id);
  const NodeSlot* slot = QDB_TRY(node_slot(id));
  return NodeRecord(slot);
}

Result<RelRecord> GraphStore::rel_record(RelId id) const {
  if (paged_) {
    const auto rec = QDB_TRY(paged_->read_relationship(id));
    if (!rec) return Unexpected(EngineError::rel_not_found(id.value));
    return *rec;
  }
  const auto rec = rels_.get(id.value);
  if (!rec) return Unexpected(EngineError::rel_not_found(id.value));
  return *rec;
}

// On an attached graph a failed read also answers false, so false there doesn't prove that the
// node is absent.
bool GraphStore::node_exists(NodeId id) const {
  if (paged_) {
    const auto rec = paged_->read_node(id);
    return rec && rec->has_value();
  }
  return id.value < nodes_.size() && nodes_[id.value].occupied();
}

// The return type has no room for an error, so a failed read on an attached graph is handed to
// note_scan_error instead. In memory, an unknown or vacant node gives an empty iterator.
AdjacencyIter GraphStore::adjacency(NodeId id, AdjDirection dir) const {
  if (paged_) {
    std::vector<RelId> ids;
    if (auto r = paged_->read_dense_adjacency(id, dir, std::nullopt, ids); !r) paged_->note_scan_error(r.error());
    return AdjacencyIter(std::move(ids));
  }
  if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) return AdjacencyIter();
  return AdjacencyIter(nodes_[id.value].adjacency, dir);
}

// Like adjacency, but filtered by type. The in-memory filter compares the type held in the
// adjacency entry, so the relationship table isn't touched.
std::vector<RelId> GraphStore::node_rels(NodeId id, AdjDirection dir, std::optional<RelTypeId> type) const {
  std::vector<RelId> out;
  if (paged_) {
    if (auto r = paged_->read_dense_adjacency(id, dir, type, out); !r) paged_->note_scan_error(r.error());
    return out;
  }
  if (!type) return adjacency(id, dir).collect();
  if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) return out;
  nodes_[id.value].adjacency.for_each(dir, [&](const AdjEntry& e, bool) {
    if (e.type == *type) out.push_back(e.rel);
  });
  return out;
}

// The relationship is created first because the property mutations that follow name its id. The
// first failing mutation ends the sequence and its error is returned.
Result<> AttachedGraph::create_rel_with_properties(RelId id, const RelRecord& record,
                                                  std::span<const std::pair<std::uint32_t, Value>> properties) {
  QDB_TRY(apply_mutations(Mutation(Mutation::CreateRel{id, record.type, record.source, record.target})));
  for (const auto& [key, value] : properties) {
    QDB_TRY(apply_mutations(Mutation(Mutation::SetRelProp{id, PropKeyId(key), value})));
  }
  return {};
}

// The node's mutation comes first, then its labels, then its properties, as the later ones refer
// to the node by id.
Result<> AttachedGraph::create_node_with_properties(NodeId id, std::span<const LabelId> labels,
                                                   std::span<const std::pair<std::uint32_t, Value>> properties) {
  QDB_TRY(apply_mutations(Mutation(Mutation::CreateNode{id})));
  for (LabelId label : labels) QDB_TRY(apply_mutations(Mutation(Mutation::AddLabel{id, label})));
  for (const auto& [key, value] : properties) {
    QDB_TRY(apply_mutations(Mutation(Mutation::SetNodeProp{id, PropKeyId(key), value})));
  }
  return {};
}

// Reads the node's relationship ids, then each record. Steps are appended, so whatever out held
// before stays in front.
Result<> AttachedGraph::read_adjacency_steps(NodeId node, AdjDirection dir, std::vector<RelStep>& out) const {
  std::vector<RelId> ids;
  QDB_TRY(read_dense_adjacency(node, dir, std::nullopt, ids));
  out.reserve(out.size() + ids.size());
  for (RelId r : ids) {
    // An id whose record is absent is passed over without an error; a failed read does end the
    // call.
    if (const std::optional<Rel> rec = QDB_TRY(read_relationship(r))) out.push_back(RelStep{r, *rec});
  }
  return {};
}

// Appends the node's steps with full records. An in-memory entry holds only the other end, so the
// node's own id fills the missing side: from node 7, an incoming entry with other end 3 becomes 3
// -> 7. An unknown or vacant node adds nothing and still succeeds. For Both, a self-loop is given
// twice.
Result<> GraphStore::rel_steps(NodeId id, AdjDirection dir, std::vector<RelStep>& out) const {
  if (paged_) return paged_->read_adjacency_steps(id, dir, out);
  if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) return {};
  const PackedAdjacency& adj = nodes_[id.value].adjacency;
  const std::uint64_t outgoing = dir == AdjDirection::Incoming ? 0 : adj.out_count();
  const std::uint64_t incoming = dir == AdjDirection::Outgoing ? 0 : adj.in_count();
  out.reserve(out.size() + outgoing + incoming);
  adj.for_each(dir, [&](const AdjEntry& e, bool in) {
    out.push_back(RelStep{e.rel, in ? RelRecord{e.other, id, e.type} : RelRecord{id, e.other, e.type}});
  });
  return {};
}

// Runs rel_steps for each id into one vector, and pushes out's size after each node to mark where
// its steps stop. If out and ends start empty and three nodes have 2, 0 and 3 steps, ends becomes
// 2, 2, 5, so node i's steps run from ends[i - 1] up to ends[i]. Unknown nodes still get their
// entry, which keeps ends in line with ids.
Result<> GraphStore::rel_steps_of(std::span<const NodeId> ids, AdjDirection dir, std::vector<RelStep>& out,
                                  std::vector<std::size_t>& ends) const {
  if (paged_) {
    for (NodeId id : ids) {
      QDB_TRY(rel_steps(id, dir, out));
      ends.push_back(out.size());
    }
    return {};
  }
  // Each node waits on its slot, then its lists: the two are asked for at
  // these distances ahead, the lists once the slot has had time to arrive.
  constexpr std::size_t kSlotAhead = 96;
  constexpr std::size_t kListAhead = 64;
  // Gives null past the end of ids and for ids beyond the table, so the look-ahead needs no bounds
  // checks of its own.
  const auto slot = [&](std::size_t i) -> const NodeSlot* {
    return i < ids.size() && ids[i].value < nodes_.size() ? &nodes_[ids[i].value] : nullptr;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const NodeSlot* s = slot(i + kSlotAhead)) __builtin_prefetch(s);
    if (const NodeSlot* s = slot(i + kListAhead)) {
      if (const std::uint64_t* w = s->adjacency.words()) __builtin_prefetch(w);
    }
    QDB_TRY(rel_steps(ids[i], dir, out));
    ends.push_back(out.size());
  }
  return {};
}

// Appends the wanted steps of every listed node by one of three ways: record reads on an attached
// graph, the flat copy when step_lists() has one, or a walk of the packed lists. Unlike rel_steps,
// each way gives a self-loop once for Both, and a node that doesn't exist adds nothing.
Result<> GraphStore::typed_steps_of(std::span<const NodeId> ids, AdjDirection dir, std::span<const RelTypeId> types,
                                    TypedSteps& out) const {
  // Within the room reserved for the node's entries.
  const auto take = [&](NodeId at, RelId rel, const RelRecord& rec, bool incoming) {
    if (types.size() == 1 ? rec.type != types.front() : !step_type_allowed(types, rec.type)) return;
    // The outgoing listing of the same self-loop has already been taken or will be, so the
    // incoming one is left out.
    if (incoming && dir == AdjDirection::Both && rec.source == rec.target) return;
    out.add(at.value, rel.value, incoming ? rec.source.value : rec.target.value);
  };
  if (paged_) {
    // The lists as rel_steps gives them, of the nodes the graph holds: for
    // Both, a self-loop comes once outgoing and once incoming, the second
    // time as a repeat.
    std::vector<RelStep> steps;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      steps.clear();
      if (!QDB_TRY(paged_->read_node(ids[i]))) continue;
      QDB_TRY(rel_steps(ids[i], dir, steps));
      append_typed_steps(ids[i], dir, steps, types, out);
    }
    return {};
  }
  if (const StepLists* lists = step_lists()) {
    typed_steps_from(*lists, ids, dir, types, out);
    return {};
  }
  constexpr std::size_t kSlotAhead = 48;
  constexpr std::size_t kListAhead = 32;
  const auto slot = [&](std::size_t i) -> const NodeSlot* {
    return i < ids.size() && ids[i].value < nodes_.size() ? &nodes_[ids[i].value] : nullptr;
  };
  std::uint64_t walked = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const NodeSlot* s = slot(i + kSlotAhead)) __builtin_prefetch(s);
    if (const NodeSlot* s = slot(i + kListAhead)) {
      if (const std::uint64_t* w = s->adjacency.words()) __builtin_prefetch(w);
    }
    const NodeSlot* s = slot(i);
    if (s == nullptr || !s->occupied()) continue;
    const PackedAdjacency& adj = s->adjacency;
    const std::uint64_t outgoing = dir == AdjDirection::Incoming ? 0 : adj.out_count();
    const std::uint64_t incoming = dir == AdjDirection::Outgoing ? 0 : adj.in_count();
    out.reserve_more(outgoing + incoming);
    // Counts every entry visited, including those the type filter rejects, as the total stands for
    // work done. It is what step_lists_ is told below, and what later decides whether building the
    // copy pays.
    walked += outgoing + incoming;
    const NodeId at = ids[i];
    adj.for_each(dir, [&](const AdjEntry& e, bool in) {
      take(at, e.rel, in ? RelRecord{e.other, at, e.type} : RelRecord{at, e.other, e.type}, in);
    });
  }
  step_lists_.note_walked(walked);
  return {};
}

const StepLists* GraphStore::step_lists() const {
  // A build reads every list in both directions and each entry's table
  // record, on one thread: about twenty parallel walks of them all. Waiting
  // for kStepListWalks walks' worth keeps the build below what a store that
  // changes between queries has walked already.
  constexpr std::uint64_t kStepListWalks = 16;
  // One walk of everything costs two entries per relationship plus one visit per node. With 1000
  // nodes and 5000 relationships that is 11000, so the threshold passed is 16 * 11000 = 176000.
  return step_lists_.get(kStepListWalks * (2 * rel_count_ + nodes_.size()), [&] { return build_step_lists(); });
}

// Lays all lists out end to end, one side per direction, with a head per slot so that a node id
// indexes the heads directly. A null result means that no copy can be had; typed_steps_of then
// walks the packed lists.
std::shared_ptr<const StepLists> GraphStore::build_step_lists() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Ids and list positions are narrowed to 32 bits below, so larger graphs must be turned away
  // before anything is built.
  if (nodes_.size() > kMax || rels_.count() > kMax) return nullptr;
  // The copy is derived: past kMaxStepListBytes a large graph walks its own
  // lists rather than hold them twice.
  const std::uint64_t bytes =
      2 * (nodes_.size() + 1) * sizeof(StepLists::Head) + 2 * rel_count_ * 3 * sizeof(std::uint32_t);
  if (bytes > kMaxStepListBytes) return nullptr;
  bool typed = true;  // every type lies below kMixed
  const auto side = [&](AdjDirection dir) {
    StepLists::Side out;
    out.heads.reserve(nodes_.size() + 1);
    for (StepLists::Column* c : {&out.rels, &out.ends, &out.types}) c->reserve(rel_count_);
    for (const NodeSlot& s : nodes_) {
      const auto begin = static_cast<std::uint32_t>(out.rels.size());
      std::uint32_t type = StepLists::kMixed;
      // Stays true while each entry has the type of the one before it. Types 4, 4, 7 turn it false
      // at the third entry, and it can't become true again within the list.
      bool one = true;
      s.adjacency.for_each(dir, [&](const AdjEntry& e, bool) {
        out.rels.push_back(static_cast<std::uint32_t>(e.rel.value));
        out.ends.push_back(static_cast<std::uint32_t>(e.other.value));
        out.types.push_back(e.type.value);
        // A real type equal to kMixed couldn't be told from the marker in a head, so a single such
        // entry makes the whole copy unusable.
        typed = typed && e.type.value != StepLists::kMixed;
        one = one && (out.rels.size() == begin + 1 || e.type.value == type);
        type = e.type.value;
      });
      // A list with no entries keeps kMixed as its type; readers see its zero length first. Vacant
      // slots get a head too, or the ids after them would be shifted.
      out.heads.push_back(StepLists::Head{begin, one ? type : StepLists::kMixed});
    }
    // The closing head gives the last node's list its end.
    out.heads.push_back(StepLists::Head{static_cast<std::uint32_t>(out.rels.size()), StepLists::kMixed});
    return out;
  };
  StepLists::Side outgoing = side(AdjDirection::Outgoing);
  StepLists::Side incoming = side(AdjDirection::Incoming);
  if (!typed) return nullptr;
  return std::make_shared<const StepLists>(std::move(outgoing), std::move(incoming));
}

// Counts matching entries without collecting them in memory, straight from the packed list. For
// Both a self-loop counts twice, once per listing, unlike in typed_steps_of. An unknown node
// counts as zero in memory.
Result<std::uint64_t> GraphStore::count_rel_steps(NodeId id, AdjDirection dir,
                                                  std::span<const RelTypeId> types) const {
  const auto wanted = [&](RelTypeId t) { return step_type_allowed(types, t); };
  std::uint64_t n = 0;
  if (paged_) {
    std::vector<RelStep> steps;
    QDB_TRY(paged_->read_adjacency_steps(id, dir, steps));
    for (const RelStep& s : steps) n += wanted(s.rec.type);
    return n;
  }
  if (id.value >= nodes_.size() || !nodes_[id.value].occupied()) return n;
  nodes_[id.value].adjacency.for_each(dir, [&](const AdjEntry& e, bool) { n += wanted(e.type); });
  return n;
}

// Only looks at the next id and doesn't take it: two calls in a row give the same answer. A caller
// that uses the id must afterwards raise the bound and call take_free_node.
NodeId GraphStore::next_node_id() const {
  if (!free_nodes_.empty()) return free_nodes_.back();
  return NodeId(paged_ ? paged_->next_node_id() : nodes_.size());
}

RelId GraphStore::next_rel_id() const {
  if (!free_rels_.empty()) return free_rels_.back();
  return RelId(paged_ ? paged_->next_rel_id() : rels_.count());
}

// node_count_ and rel_count_ follow live entries in memory mode only; the tables' own lengths also
// include vacant slots.
std::uint64_t GraphStore::node_count() const { return paged_ ? paged_->live_node_count() : node_count_; }
std::uint64_t GraphStore::rel_count() const { return paged_ ? paged_->live_rel_count() : rel_count_; }

Result<std::uint64_t> GraphStore::count_rels_of_types(std::span<const RelTypeId> types) const {
  if (paged_) {
    std::uint64_t n = 0;
    // Returning true from the visitor keeps the scan going, so every relationship is looked at.
    QDB_TRY(paged_->for_each_rel([&](RelId, const RelRecord& rec) {
      n += std::ranges::find(types, rec.type) != types.end();
      return true;
    }));
    return n;
  }
  return rels_.count_live_of_types(types);
}

// The vectors are counted by capacity, not by size, so room reserved but unused is included.
std::size_t GraphStore::memory_bytes() const {
  std::size_t n = nodes_.capacity() * sizeof(NodeSlot) + rels_.memory_bytes() + step_lists_.memory_bytes();
  for (const auto& s : nodes_) {
    n += s.adjacency.memory_bytes();
    if (s.labels.size() != 0) n += (s.labels.size() + 1) * sizeof(std::uint32_t);
  }
  return n + free_nodes_.capacity() * sizeof(NodeId) + free_rels_.capacity() * sizeof(RelId);
}

// --- creation --------------------------------------------------------------

Result<> GraphStore::grow_nodes_to(std::uint64_t len) {
  // Lengthens the table and never shrinks it. Slots skipped on the way are vacant and aren't put
  // on the free list here; rebuild_free_lists finds them later.
  if (len <= nodes_.size()) return {};
  // One slot more with room left, as a creation asks: without resize()'s
  // general path.
  if (len == nodes_.size() + 1 && len <= nodes_.capacity()) {
    nodes_.emplace_back();
    return {};
  }
  // Checked before reserve, which would otherwise throw for such a length; this way the caller
  // gets an ordinary error.
  if (len > nodes_.max_size()) return Unexpected(query_error("the graph cannot hold node id {}", len - 1));
  if (len > nodes_.capacity()) nodes_.reserve(grown_capacity(nodes_, len));
  nodes_.resize(len);
  return {};
}

// Sets aside room only: the number of slots stays as it was, so next_node_id isn't affected.
void GraphStore::reserve_replayed_nodes(std::uint64_t end) {
  if (!paged_) reserve_ids_below(nodes_, end);
}

// Reuses the last id of the free list, or else appends a slot. The flat step lists are kept,
// because a new node has no relationships and so changes none of them.
Result<NodeId> GraphStore::create_node() {
  if (paged_) {
    return create_attached_node({}, {});
  }
  if (!free_nodes_.empty()) {
    const NodeId id = free_nodes_.back();
    // A free-list entry naming a live node is damage: taking it would
    // overwrite that node.
    if (id.value < nodes_.size() && nodes_[id.value].occupied()) {
      return Unexpected(corrupt("free node id {} names a live node", id.value));
    }
    // The table grows before the id leaves the free list, so a failure here leaves the id
    // available for the next attempt.
    QDB_TRY(grow_nodes_to(id.value + 1));
    free_nodes_.pop_back();
    free_node_marks_.clear(id.value);
    nodes_[id.value] = NodeSlot::live();
    ++node_count_;
    if (bulk_) mark_live(id.value, true);
    return id;
  }
  const NodeId id(nodes_.size());
  QDB_TRY(grow_nodes_to(id.value + 1));
  nodes_[id.value] = NodeSlot::live();
  ++node_count_;
  if (bulk_) mark_live(id.value, true);
  return id;
}

// Places a node under an id chosen by the caller, as replay does, rather than one picked by the
// store. The free list isn't updated: an id still on it has to be taken off by purge_free_ids or
// rebuild_free_lists, or create_node will later report it as damage.
Result<> GraphStore::insert_node(NodeId id, NodeSlot slot) {
  if (paged_) {
    if (far_beyond(id.value, paged_->next_node_id())) {
      return Unexpected(corrupt("node id {} is far beyond the node id bound {}", id.value, paged_->next_node_id()));
    }
    QDB_TRY(paged_->apply_mutations(Mutation(Mutation::CreateNode{id})));
    for (LabelId l : slot.labels.labels()) QDB_TRY(paged_->apply_mutations(Mutation(Mutation::AddLabel{id, l})));
    paged_->raise_next_node_id(id.value + 1);
    return {};
  }
  // Without this bound, one absurd id would make the table grow to match it. Moderate gaps are
  // accepted and become vacant slots.
  if (far_beyond(id.value, nodes_.size())) {
    return Unexpected(corrupt("node id {} is far beyond the node id bound {}", id.value, nodes_.size()));
  }
  step_lists_.drop();
  if (id.value < nodes_.size() && nodes_[id.value].occupied()) {
    return Unexpected(corrupt("node id {} already exists on replay", id.value));
  }
  QDB_TRY(grow_nodes_to(id.value + 1));
  if (!slot.labels.present()) slot.labels = LabelList::empty();
  nodes_[id.value] = std::move(slot);
  ++node_count_;
  if (bulk_) mark_live(id.value, true);
  return {};
}

// Creates node, labels and properties together on an attached graph. The id is only looked up at
// first; the bound is raised and the free list shortened after the creation succeeded, so a failed
// one doesn't use the id up.
Result<NodeId> GraphStore::create_attached_node(std::span<const LabelId> labels,
                                               std::span<const std::pair<std::uint32_t, Value>> properties) {
  if (!paged_) return Unexpected(corrupt("a node with properties in one step needs an attached graph"));
  const NodeId id = next_node_id();
  QDB_TRY(paged_->create_node_with_properties(id, labels, properties));
  paged_->raise_next_node_id(id.value + 1);
  take_free_node(id);
  return id;
}

// Checks both ends before a relationship is stored. In a bulk load it reads one bit per node
// instead of the whole slot, which touches far less memory. Node 130 is bit 2 of word 2, since 130
// / 64 = 2 and 130 % 64 = 2; a word past the bitmap means not live.
Result<> GraphStore::check_live_ends(const RelRecord& record) const {
  for (NodeId end : {record.source, record.target}) {
    const bool live = end.value < nodes_.size() &&
                      (bulk_ ? end.value / 64 < live_bits_.size() && (live_bits_[end.value / 64] >> (end.value % 64) & 1) != 0
                             : nodes_[end.value].occupied());
    if (!live) return Unexpected(EngineError::node_not_found(end.value));
  }
  return {};
}

// Must be called for each node created or deleted while bulk_ is set, or check_live_ends would go
// by stale bits.
void GraphStore::mark_live(std::uint64_t node, bool live) {
  // At least doubling keeps the cost of many ascending ids low. The added words are zero, so bits
  // beyond the last node read as not live.
  if (node / 64 >= live_bits_.size()) live_bits_.resize(std::max(node / 64 + 1, live_bits_.size() * 2), 0);
  const std::uint64_t bit = std::uint64_t{1} << (node % 64);
  live_bits_[node / 64] = live ? live_bits_[node / 64] | bit : live_bits_[node / 64] & ~bit;
}

// Builds the bitmap from the slots as they stand; 65 nodes need (65 + 63) / 64 = 2 words. From
// here insert_rel queues its ends, so the nodes' lists lack those relationships until
// attach_pending has run. Does nothing on an attached graph or when a load is already under way.
void GraphStore::begin_bulk_load() {
  if (paged_ || bulk_) return;
  bulk_ = true;
  live_bits_.assign((nodes_.size() + 63) / 64, 0);
  for (std::uint64_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].occupied()) live_bits_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

Result<> GraphStore::finish_bulk_load() {
  if (!bulk_) return {};
  // The result is kept and returned last, so the bulk state is cleared whether or not attaching
  // succeeded.
  auto attached = attach_pending();
  bulk_ = false;
  live_bits_ = {};
  pending_ends_ = {};
  return attached;
}

// A bulk load that leaves at least this many relationships waiting attaches
// them in parts of the nodes side by side: each part reads every waiting
// relationship but writes only its own nodes' lists.
constexpr std::size_t kAttachSplitRels = std::size_t{1} << 15;
constexpr std::uint64_t kAttachParts = 4;

Result<> GraphStore::attach_pending() {
  if (pending_ends_.empty()) return {};
  step_lists_.drop();
  // The queue is emptied up front, so a later call finds nothing to do and can't attach the same
  // ends twice.
  const std::vector<PendingEnds> pending = std::exchange(pending_ends_, {});
  RelTypeId top_type(0);
  for (const PendingEnds& p : pending) top_type = std::max(top_type, p.type);
  // The widths a push would give the last of them.
  const AdjWidths min_widths = list_widths(rels_.count(), top_type);
  // Each node's new entries are gathered side by side first (a counting
  // sort by node that keeps their order), then every list is sized once and
  // written in one go, node after node: pushing them where they came would
  // miss the cache twice per relationship. The lists hold what the pushes
  // one by one would have left.
  const auto attach_nodes = [&](std::uint64_t from, std::uint64_t to) -> Result<> {
    const std::uint64_t count = to - from;
    // Counts go in one place to the right, so the running sum below turns them into start
    // positions. For sources 0, 2, 0 over three nodes the counts are 0, 2, 0, 1 and the sums 0, 2,
    // 2, 3: node 0 owns places 0 and 1, node 1 none, node 2 place 2.
    std::vector<std::uint64_t> out_at(count + 1, 0);
    std::vector<std::uint64_t> in_at(count + 1, 0);
    // An end below `from` wraps past `count`.
    for (const PendingEnds& p : pending) {
      if (p.source - from < count) ++out_at[p.source - from + 1];
      if (p.target - from < count) ++in_at[p.target - from + 1];
    }
    for (std::uint64_t n = 0; n < count; ++n) {
      out_at[n + 1] += out_at[n];
      in_at[n + 1] += in_at[n];
    }
    std::vector<AdjEntry> outs(out_at[count]);
    std::vector<AdjEntry> ins(in_at[count]);
    {
      // Separate write positions are needed because they move on with each entry, while out_at and
      // in_at must still give the list bounds afterwards.
      std::vector<std::uint64_t> out_next(out_at.begin(), out_at.end() - 1);
      std::vector<std::uint64_t> in_next(in_at.begin(), in_at.end() - 1);
      for (const PendingEnds& p : pending) {
        if (p.source - from < count) {
          outs[out_next[p.source - from]++] = AdjEntry{RelId(p.rel), p.type, NodeId(p.target)};
        }
        if (p.target - from < count) {
          ins[in_next[p.target - from]++] = AdjEntry{RelId(p.rel), p.type, NodeId(p.source)};
        }
      }
    }
    for (std::uint64_t n = 0; n < count; ++n) {
      const std::uint64_t more_out = out_at[n + 1] - out_at[n];
      const std::uint64_t more_in = in_at[n + 1] - in_at[n];
      if (more_out == 0 && more_in == 0) continue;
      PackedAdjacency& adj = nodes_[from + n].adjacency;
      QDB_TRY(adj.reserve(more_out, more_in, min_widths));
      for (std::uint64_t k = out_at[n]; k < out_at[n + 1]; ++k) {
        QDB_TRY(adj.push(AdjDirection::Outgoing, outs[k], min_widths));
      }
      for (std::uint64_t k = in_at[n]; k < in_at[n + 1]; ++k) {
        QDB_TRY(adj.push(AdjDirection::Incoming, ins[k], min_widths));
      }
    }
    return {};
  };
  const std::uint64_t nodes = nodes_.size();
  // Small queues stay on the calling thread. Larger ones use up to kAttachParts parts, but no more
  // than there are nodes.
  const std::uint64_t parts = pending.size() < kAttachSplitRels ? 1 : std::clamp<std::uint64_t>(nodes, 1, kAttachParts);
  std::vector<Result<>> attached(parts);
  const auto attach_part = [&](std::size_t k) {
    // Each part starts where the one before it stops, so no node is left out or taken twice: ten
    // nodes in four parts split at 0, 2, 5, 7, 10.
    attached[k] = attach_nodes(nodes * k / parts, nodes * (k + 1) / parts);
  };
  {
    // The pool is offered parts 1 and up. Those beyond what it granted are run here, and so is
    // part 0, so the work is complete even if no helper is granted. The block closes the pass
    // before the results are read.
    PoolPass pass(WorkerPool::shared(), parts - 1, [&](std::size_t k) { attach_part(k + 1); });
    for (std::size_t k = pass.granted() + 1; k < parts; ++k) attach_part(k);
    attach_part(0);
  }
  // The first failure in node order, as one node after another meets it.
  for (Result<>& r : attached) {
    if (!r) return std::move(r);
  }
  return {};
}

// Gives the least field widths for a list entry, from the relationship bound, the type and the
// number of nodes. Sizing by the whole graph instead of the entry at hand means that lists needn't
// be widened for each slightly larger id.
AdjWidths GraphStore::list_widths(std::uint64_t rel_bound, RelTypeId type) const {
  return AdjWidths{std::max(bits::bit_length(rel_bound) + 1, 2u), bits::bit_length(type.value),
                   bits::bit_length(nodes_.size()) + 1};
}

// Enters a relationship in its source's outgoing and its target's incoming list, both or neither.
// The ends index nodes_ unchecked, so check_live_ends has to come first.
Result<> GraphStore::attach_ends(RelId id, const RelRecord& record) {
  step_lists_.drop();
  const AdjWidths min = list_widths(std::max(rels_.count(), id.value), record.type);
  QDB_TRY(nodes_[record.source.value].adjacency.push(AdjDirection::Outgoing,
                                                      AdjEntry{id, record.type, record.target}, min));
  if (auto r = nodes_[record.target.value].adjacency.push(AdjDirection::Incoming,
                                                           AdjEntry{id, record.type, record.source}, min);
      !r) {
    // The outgoing entry is already in place when the incoming push fails; left there, it would
    // name a relationship that was never stored.
    nodes_[record.source.value].adjacency.remove(AdjDirection::Outgoing, id);
    return r;
  }
  return {};
}

// Attaches both ends, then stores the record, having first checked whatever can be checked without
// changing anything. Waiting bulk entries are attached beforehand so that the lists keep the order
// in which relationships came.
Result<RelId> GraphStore::create_rel(const RelRecord& record) {
  if (paged_) return create_attached_rel(record, {});
  QDB_TRY(attach_pending());
  QDB_TRY(check_live_ends(record));
  const bool reuse = !free_rels_.empty();
  const RelId id = reuse ? free_rels_.back() : RelId(rels_.count());
  if (reuse && rels_.is_live(id.value)) {
    return Unexpected(corrupt("free relationship id {} names a live relationship", id.value));
  }
  if (reuse) {
    QDB_TRY(rels_.ensure_len(id.value + 1));
  } else if (!words_for(id.value + 1, rels_.entry_bits())) {
    // Tests up front whether a table one entry longer can be held at all, before any list is
    // touched.
    return Unexpected(query_error("relationship table cannot hold {} entries", id.value + 1));
  }
  QDB_TRY(attach_ends(id, record));
  if (reuse) {
    free_rels_.pop_back();
    free_rel_marks_.clear(id.value);
    rels_.grow(record);
    rels_.set(id.value, record);
  } else if (auto r = rels_.push(record); !r) {
    // The lists were changed before the push, so both entries are taken back, leaving no trace of
    // the failed relationship.
    nodes_[record.source.value].adjacency.remove(AdjDirection::Outgoing, id);
    nodes_[record.target.value].adjacency.remove(AdjDirection::Incoming, id);
    return Unexpected(r.error());
  }
  ++rel_count_;
  return id;
}

// As with create_attached_node, the id leaves the free list only once the relationship has been
// created.
Result<RelId> GraphStore::create_attached_rel(const RelRecord& record,
                                              std::span<const std::pair<std::uint32_t, Value>> properties) {
  if (!paged_) return Unexpected(corrupt("a relationship with properties in one step needs an attached graph"));
  const RelId id = next_rel_id();
  QDB_TRY(insert_attached_rel(id, record, properties));
  take_free_rel(id);
  return id;
}

// Shared by creation and replay on an attached graph, so it leaves the free list to the caller. It
// uses paged_ unchecked and must not be called on an in-memory store.
Result<> GraphStore::insert_attached_rel(RelId id, const RelRecord& record,
                                         std::span<const std::pair<std::uint32_t, Value>> properties) {
  if (far_beyond(id.value, paged_->next_rel_id())) {
    return Unexpected(corrupt("rel id {} is far beyond the rel id bound {}", id.value, paged_->next_rel_id()));
  }
  QDB_TRY(paged_->create_rel_with_properties(id, record, properties));
  paged_->raise_next_rel_id(id.value + 1);
  return {};
}

// Hands out an id without creating anything: unlike next_rel_id, a second call gives a different
// id. It requires an attached graph, as paged_ is used unchecked.
RelId GraphStore::take_attached_rel_id() {
  const RelId id = next_rel_id();
  paged_->raise_next_rel_id(id.value + 1);
  take_free_rel(id);
  return id;
}

// Removes the id only if it is the last entry, which is where next_node_id looks. An id that came
// from the end of the table isn't there, and the call then does nothing. List and mark change
// together, or reclaim_node would refuse the id later.
void GraphStore::take_free_node(NodeId id) {
  if (!free_nodes_.empty() && free_nodes_.back() == id) {
    free_nodes_.pop_back();
    free_node_marks_.clear(id.value);
  }
}

void GraphStore::take_free_rel(RelId id) {
  if (!free_rels_.empty() && free_rels_.back() == id) {
    free_rels_.pop_back();
    free_rel_marks_.clear(id.value);
  }
}

// Stores a relationship under a given id, as replay needs. Ids skipped over become vacant entries,
// and free_rels_ isn't updated here; purge_free_ids or rebuild_free_lists has to bring it in line.
Result<> GraphStore::insert_rel(RelId id, const RelRecord& record) {
  if (paged_) return insert_attached_rel(id, record, {});
  QDB_TRY(check_live_ends(record));
  if (rels_.is_live(id.value)) return Unexpected(corrupt("rel id {} already exists on replay", id.value));
  step_lists_.drop();
  if (far_beyond(id.value, rels_.count())) {
    return Unexpected(corrupt("rel id {} is far beyond the rel id bound {}", id.value, rels_.count()));
  }
  // Size the table first, so a failure to attach the ends is the only one
  // left after the lists changed.
  QDB_TRY(rels_.ensure_len(id.value + 1));
  if (bulk_) {
    // Only the ends are queued. The record itself goes into the table below at once, so lookups by
    // id and the duplicate check work during the load.
    pending_ends_.push_back(PendingEnds{id.value, record.source.value, record.target.value, record.type});
  } else {
    QDB_TRY(attach_ends(id, record));
  }
  rels_.grow(record);
  rels_.set(id.value, record);
  ++rel_count_;
  return {};
}

// --- labels ----------------------------------------------------------------

Result<bool> GraphStore::add_label(NodeId node, LabelId label) {
  // Here and in remove_label the record is read first, so a call that would change nothing sends
  // no mutation and answers false.
  if (paged_) {
    const NodeRecord rec = QDB_TRY(paged_node_record(node));
    if (rec.has_label(label)) return false;
    QDB_TRY(paged_->apply_mutations(Mutation(Mutation::AddLabel{node, label})));
    return true;
  }
  QDB_TRY(node_slot(node));
  return nodes_[node.value].labels.insert(label);
}

Result<bool> GraphStore::remove_label(NodeId node, LabelId label) {
  if (paged_) {
    const NodeRecord rec = QDB_TRY(paged_node_record(node));
    if (!rec.has_label(label)) return false;
    QDB_TRY(paged_->apply_mutations(Mutation(Mutation::RemoveLabel{node, label})));
    return true;
  }
  // The lookup is made only for its error; past it the index below is known to name a live node.
  QDB_TRY(node_slot(node));
  return nodes_[node.value].labels.remove(label);
}

// --- deletion --------------------------------------------------------------

Result<> GraphStore::delete_rel(RelId id) {
  if (paged_) {
    const auto rec = QDB_TRY(paged_->read_relationship(id));
    if (!rec) return Unexpected(EngineError::rel_not_found(id.value));
    return paged_->apply_mutations(Mutation(Mutation::DeleteRel{id}));
  }
  // The relationship may still be waiting in the queue. Deleting it first would let a later attach
  // put a dead id into the lists.
  QDB_TRY(attach_pending());
  const auto rec = rels_.get(id.value);
  if (!rec) return Unexpected(EngineError::rel_not_found(id.value));
  step_lists_.drop();
  if (rec->source.value < nodes_.size() && nodes_[rec->source.value].occupied()) {
    nodes_[rec->source.value].adjacency.remove(AdjDirection::Outgoing, id);
  }
  if (rec->target.value < nodes_.size() && nodes_[rec->target.value].occupied()) {
    nodes_[rec->target.value].adjacency.remove(AdjDirection::Incoming, id);
  }
  // Vacates the entry without offering its id for reuse; that takes a separate reclaim_rel.
  rels_.set(id.value, std::nullopt);
  --rel_count_;
  return {};
}

// On an attached graph a single mutation is sent and no relationships are deleted from here. In
// memory the node's relationships go first, while its lists can still name them.
Result<> GraphStore::delete_node(NodeId id) {
  if (paged_) {
    QDB_TRY(paged_node_record(id));
    return paged_->apply_mutations(Mutation(Mutation::DeleteNode{id}));
  }
  QDB_TRY(node_slot(id));
  QDB_TRY(attach_pending());
  // The ids are collected into a list of their own before the loop, because each delete_rel takes
  // entries out of the very adjacency being read.
  step_lists_.drop();
  // A relationship from the node to itself is listed twice; its second
  // deletion finds nothing, which is why errors are dropped here.
  for (RelId rel : AdjacencyIter(nodes_[id.value].adjacency, AdjDirection::Both).collect()) (void)delete_rel(rel);
  // Resetting the slot makes it vacant. The id isn't reused until reclaim_node puts it on the free
  // list.
  nodes_[id.value] = NodeSlot{};
  --node_count_;
  if (bulk_) mark_live(id.value, false);
  return {};
}

// --- id reuse --------------------------------------------------------------

void GraphStore::reclaim_node(NodeId id) {
  // The mark shows that the id is already listed. Listing it twice would hand the same id to two
  // nodes.
  if (free_node_marks_.test(id.value)) return;
  if (paged_) {
    if (id.value >= paged_->next_node_id()) return;
    const auto flags = paged_->slot_flags(kNodeKind, id.value);
    // An unreadable record may still be live, and a retired slot can never
    // be used again: neither may reach the free list.
    if (!flags) {
      paged_->note_scan_error(flags.error());
      return;
    }
    // A slot for which no flags come back passes this test and may be reused; only a live or
    // retired one is held back.
    if (*flags && (**flags & (kSlotLive | kSlotRetired)) != 0) return;
    free_nodes_.push_back(id);
    free_node_marks_.set(id.value);
    if (auto r = paged_->mark_slot_free(kNodeKind, id.value); !r) paged_->note_scan_error(r.error());
    return;
  }
  if (id.value < nodes_.size() && !nodes_[id.value].occupied()) {
    free_nodes_.push_back(id);
    free_node_marks_.set(id.value);
  }
}

// The same rules as reclaim_node, applied to relationships: listed once, below the id bound, and
// neither live nor retired.
void GraphStore::reclaim_rel(RelId id) {
  if (free_rel_marks_.test(id.value)) return;
  if (paged_) {
    if (id.value >= paged_->next_rel_id()) return;
    const auto flags = paged_->slot_flags(kRelKind, id.value);
    if (!flags) {
      paged_->note_scan_error(flags.error());
      return;
    }
    if (*flags && (**flags & (kSlotLive | kSlotRetired)) != 0) return;
    free_rels_.push_back(id);
    free_rel_marks_.set(id.value);
    if (auto r = paged_->mark_slot_free(kRelKind, id.value); !r) paged_->note_scan_error(r.error());
    return;
  }
  if (id.value < rels_.count() && !rels_.is_live(id.value)) {
    free_rels_.push_back(id);
    free_rel_marks_.set(id.value);
  }
}

// Starts over from the slots themselves, so lists and marks agree whatever they held before. In
// memory this also picks up the gaps that insert_node and insert_rel left behind.
void GraphStore::rebuild_free_lists() {
  free_nodes_.clear();
  free_rels_.clear();
  free_node_marks_.clear_all();
  free_rel_marks_.clear_all();
  if (paged_) {
    if (auto ids = paged_->free_slot_ids(kNodeKind)) {
      // Walked backwards because ids are taken from the end of the list: the first id reported is
      // the first one reused.
      for (auto it = ids->rbegin(); it != ids->rend(); ++it) {
        free_nodes_.push_back(NodeId(*it));
        free_node_marks_.set(*it);
      }
    } else {
      paged_->note_scan_error(ids.error());
    }
    if (auto ids = paged_->free_slot_ids(kRelKind)) {
      for (auto it = ids->rbegin(); it != ids->rend(); ++it) {
        free_rels_.push_back(RelId(*it));
        free_rel_marks_.set(*it);
      }
    } else {
      paged_->note_scan_error(ids.error());
    }
    return;
  }
  // Counts down so that the lowest vacant id ends up last and is reused first: vacant slots 3, 7
  // and 9 are pushed as 9, 7, 3. Testing before the decrement also copes with an empty table,
  // where an unsigned index must not go below zero.
  for (std::uint64_t i = nodes_.size(); i-- > 0;) {
    if (!nodes_[i].occupied()) {
      free_nodes_.push_back(NodeId(i));
      free_node_marks_.set(i);
    }
  }
  for (std::uint64_t i = rels_.count(); i-- > 0;) {
    if (!rels_.is_live(i)) {
      free_rels_.push_back(RelId(i));
      free_rel_marks_.set(i);
    }
  }
}

// Takes ids off the free lists, wherever they stand in them. Marks are cleared as well, so the ids
// can be reclaimed again later.
void GraphStore::purge_free_ids(const std::unordered_set<NodeId>& nodes, const std::unordered_set<RelId>& rels) {
  std::erase_if(free_nodes_, [&](NodeId id) { return nodes.contains(id); });
  std::erase_if(free_rels_, [&](RelId id) { return rels.contains(id); });
  for (NodeId id : nodes) free_node_marks_.clear(id.value);
  for (RelId id : rels) free_rel_marks_.clear(id.value);
  if (!paged_) return;
  for (NodeId id : nodes) {
    // The first failure is noted and ends the call, so the slots after it aren't taken; the lists
    // in memory have already been purged by then.
    if (auto r = paged_->take_free_slot(kNodeKind, id.value); !r) return paged_->note_scan_error(r.error());
  }
  for (RelId id : rels) {
    if (auto r = paged_->take_free_slot(kRelKind, id.value); !r) return paged_->note_scan_error(r.error());
  }
}

// --- scans -----------------------------------------------------------------

void GraphStore::collect_live_node_ids(std::vector<NodeId>& out) const {
  if (paged_) {
    // The visitor can only say stop or go on, so the reason for stopping is carried out in this
    // variable. Ids gathered before the bad node stay in out.
    std::optional<EngineError> bad;
    auto r = paged_->for_each_node([&](NodeId id, const AttachedGraph::Node& n) {
      if (paged_->label_set(n.label_set) == nullptr) {
        bad = unknown_label_set(id, n.label_set);
        return false;
      }
      out.push_back(id);
      return true;
    });
    if (!r) paged_->note_scan_error(r.error());
    if (bad) paged_->note_scan_error(*bad);
    return;
  }
  // Sized once: growing by doubling copies the list and touches fresh pages
  // several times over, on the one thread that all the workers wait for.
  const std::size_t from = out.size();
  // node_count_ counts the occupied slots, so equality with the table's length means that there
  // are no gaps.
  if (node_count_ == nodes_.size()) {
    // Every slot live: the ids need no look at the slots.
    out.resize(from + nodes_.size());
    for (std::uint64_t i = 0; i < nodes_.size(); ++i) out[from + i] = NodeId(i);
    return;
  }
  out.reserve(from + node_count_);
  for (std::uint64_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].occupied()) out.push_back(NodeId(i));
  }
}

// Ids are appended in table order for an in-memory store. A scan that fails on an attached graph
// is noted, and the ids found so far remain in out.
void GraphStore::collect_live_rel_ids(std::vector<RelId>& out) const {
  if (paged_) {
    auto r = paged_->for_each_rel([&](RelId id, const AttachedGraph::Rel&) {
      out.push_back(id);
      return true;
    });
    if (!r) paged_->note_scan_error(r.error());
    return;
  }
  for (std::uint64_t i = 0; i < rels_.count(); ++i) {
    if (rels_.is_live(i)) out.push_back(RelId(i));
  }
}

// Gives each relationship with both ends from a single read of its record; without a type, all
// live ones are taken.
void GraphStore::collect_rels_with_ends(std::optional<RelTypeId> type, std::vector<RelWithEnds>& out) const {
  if (paged_) {
    auto r = paged_->for_each_rel([&](RelId id, const AttachedGraph::Rel& rec) {
      if (!type || rec.type == *type) out.push_back({id, rec.source, rec.target});
      return true;
    });
    if (!r) paged_->note_scan_error(r.error());
    return;
  }
  for (std::uint64_t i = 0; i < rels_.count(); ++i) {
    const auto rec = rels_.get(i);
    if (rec && (!type || rec->type == *type)) out.push_back({RelId(i), rec->source, rec->target});
  }
}

// Finds the relationships of one type that carry a given property key. The type is tested first,
// so keys are looked up only for relationships that can match. On an attached graph the keys come
// from the graph itself and props isn't used.
void GraphStore::collect_rels_with_key(RelTypeId type, PropKeyId key, const PropertyStore& props,
                                       std::vector<RelId>& out) const {
  if (paged_) {
    auto r = paged_->for_each_rel([&](RelId id, const AttachedGraph::Rel& rec) {
      if (rec.type != type) return true;
      auto keys = paged_->rel_property_keys(id);
      if (!keys) {
        // Relationships whose keys can't be read are left out and noted, and the scan goes on with
        // the rest.
        paged_->note_scan_error(keys.error());
        return true;
      }
      if (std::ranges::find(*keys, key) != keys->end()) out.push_back(id);
      return true;
    });
    if (!r) paged_->note_scan_error(r.error());
    return;
  }
  for (std::uint64_t i = 0; i < rels_.count(); ++i) {
    const auto rec = rels_.get(i);
    if (rec && rec->type == type && props.contains_key(ElementRef::Kind::Rel, i, key)) out.push_back(RelId(i));
  }
}

}  // namespace qdb
