/*
 * Adapts the paged graph's raw integer records to the typed ids and records the graph store reads
 * through. Lookups pass storage errors up, while an element that is not live comes back as an
 * empty optional, so callers can tell absence from failure. The two walks skip slots that are not
 * live. The id marks are only raised here, by load_slot_state, from what the paged graph has
 * stored.
 */
#include "db/paged_attachment.h"

namespace qdb {

Result<std::optional<AttachedGraph::Node>> PagedAttachment::read_node(NodeId id) const {
  const PagedGraph::NodeRecord r = QDB_TRY(graph_->read_node(id.value));
  if (!r.live()) return std::optional<Node>();
  return std::optional<Node>(Node{r.out_degree, r.in_degree, r.label_set});
}

Result<std::optional<AttachedGraph::Rel>> PagedAttachment::read_relationship(RelId id) const {
  const auto r = QDB_TRY(graph_->read_live_relationship(id.value));
  if (!r) return std::optional<Rel>();
  return std::optional<Rel>(Rel{NodeId(r->source), NodeId(r->target), RelTypeId(r->rel_type)});
}

// Kind 0 is a node and every other value is read as a relationship. The test is is_zero(), not
// live(), so a slot whose element is gone but whose record is not zero still reports its flags,
// where read_node would report nothing.
Result<std::optional<std::uint8_t>> PagedAttachment::slot_flags(std::uint8_t kind, std::uint64_t id) const {
  if (kind == 0) {
    const PagedGraph::NodeRecord r = QDB_TRY(graph_->read_node(id));
    if (r.is_zero()) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(r.flags);
  }
  const PagedGraph::RelRecord r = QDB_TRY(graph_->read_relationship(id));
  if (r.is_zero()) return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(r.flags);
}

// Null means the dictionary has no such set: with three sets, numbers 0 to 2 answer and 3 gives
// null.
std::shared_ptr<const std::vector<LabelId>> PagedAttachment::label_set(std::uint32_t number) const {
  const LabelSetTable& sets = graph_->dictionary().label_sets();
  if (number >= sets.size()) return nullptr;
  const TokenSet& set = sets.set(number);
  auto out = std::make_shared<std::vector<LabelId>>();
  out->reserve(set.size());
  for (std::uint32_t l : set) out->push_back(LabelId(l));
  return out;
}

Result<> PagedAttachment::read_dense_adjacency(NodeId node, AdjDirection dir, std::optional<RelTypeId> type,
                                               std::vector<RelId>& out) const {
  RelFilter filter;
  filter.direction = static_cast<std::uint8_t>(dir);
  if (type) filter.rel_type = type->value;
  std::vector<std::uint64_t> ids;
  // The result is held rather than unwrapped, so ids gathered before a failure are still appended;
  // a caller must check the result before relying on out.
  const auto r = graph_->read_dense_adjacency(node.value, filter, ids);
  for (std::uint64_t id : ids) out.push_back(RelId(id));
  return r;
}

// The lists name each relationship's type and far end, so no record is
// read: the outgoing entries of a node are relationships it starts.
Result<> PagedAttachment::read_adjacency_steps(NodeId node, AdjDirection dir, std::vector<RelStep>& out) const {
  RelFilter filter;
  filter.direction = static_cast<std::uint8_t>(dir);
  AdjacencyList entries;
  QDB_TRY(graph_->read_adjacency_entries(node.value, filter, entries));
  out.reserve(out.size() + entries.size());
  for (const AdjacencyEntry& e : entries) {
    const NodeId far(e.neighbor);
    // The list knows only the far end, so direction decides the roles: for node 5, neighbor 9
    // becomes 5 to 9 when outgoing and 9 to 5 otherwise.
    const RelRecord rec = e.direction == kOutgoing ? RelRecord{node, far, RelTypeId(e.rel_type)}
                                                   : RelRecord{far, node, RelTypeId(e.rel_type)};
    out.push_back(RelStep{RelId(e.rel), rec});
  }
  return {};
}

Result<> PagedAttachment::load_slot_state() {
  const SlotState s = QDB_TRY(graph_->load_slot_state());
  // Raising instead of assigning keeps a mark that is already higher than the stored one.
  raise_next_node_id(s.next_node_id);
  raise_next_rel_id(s.next_rel_id);
  return {};
}

Result<> PagedAttachment::for_each_node(const std::function<bool(NodeId, const Node&)>& visit) const {
  QDB_TRY(graph_->for_each_node([&](std::uint64_t id, const PagedGraph::NodeRecord& r) -> Result<WalkStep> {
    if (!r.live()) return WalkStep::Continue;
    // A visitor that returns false ends the walk early, and the caller still gets success.
    return visit(NodeId(id), Node{r.out_degree, r.in_degree, r.label_set}) ? WalkStep::Continue : WalkStep::Stop;
  }));
  return {};
}

Result<> PagedAttachment::for_each_rel(const std::function<bool(RelId, const Rel&)>& visit) const {
  QDB_TRY(graph_->for_each_relationship([&](std::uint64_t id, const PagedGraph::RelRecord& r) -> Result<WalkStep> {
    if (!r.live()) return WalkStep::Continue;
    return visit(RelId(id), Rel{NodeId(r.source), NodeId(r.target), RelTypeId(r.rel_type)}) ? WalkStep::Continue
                                                                                            : WalkStep::Stop;
  }));
  return {};
}

Result<std::vector<PropKeyId>> PagedAttachment::rel_property_keys(RelId id) const {
  const auto keys = QDB_TRY(graph_->property_keys(EntityKind::Rel, id.value));
  std::vector<PropKeyId> out;
  out.reserve(keys.size());
  for (std::uint32_t k : keys) out.push_back(PropKeyId(k));
  return out;
}

}  // namespace qdb
