/*
 * Turns a mutation into the prior states of what it touches, then files those states in a version
 * store. collect_overwritten branches on the mutation's kind and appends to the caller's
 * Overwritten; deletions fan out through collect_rel_deletion and collect_property to whatever
 * goes with the element. It reads live state, so it has to run before the stores change. The
 * gathered unit then goes to record_overwritten under a commit number, or to build_pending_view
 * under kPendingCommit.
 */
#include "store/overwritten.h"

#include <unordered_set>

namespace qdb {

namespace {

// The value is read before anything is appended, so a failed read leaves no entry for this key.
Result<> collect_property(const PropertyStore& props, const RecordReader* log, const PropertyKey& key,
                          Overwritten& out) {
  auto value = QDB_TRY(props.read_value(log, key));
  // The owner's kind picks the key form, since node 5 and relationship 5 are different owners.
  const VersionKey vk = key.owner.is_node() ? VersionKey::node_property(NodeId(key.owner.id), key.prop)
                                            : VersionKey::rel_property(RelId(key.owner.id), key.prop);
  out.states.push_back({vk, VersionState::property(std::move(value)), std::nullopt});
  return {};
}

Result<> collect_rel_deletion(const GraphStore& graph, const PropertyStore& props,
                              const RecordReader* log, RelId rel, Overwritten& out) {
  const auto rec = graph.rel_record(rel);
  if (!rec) return {};  // the deletion itself will fail
  out.states.push_back({VersionKey::rel(rel), VersionState::relationship(*rec), std::nullopt});
  for (PropKeyId k : props.keys_of(OwnerKind::Rel, rel.value)) {
    QDB_TRY(collect_property(props, log, make_key(OwnerKind::Rel, rel.value, k), out));
  }
  // Reached only once every property was read: after a failure `out` can hold some of the states
  // but not this id.
  out.deleted_rels.push_back(rel);
  return {};
}

}  // namespace

Result<> collect_overwritten(const GraphStore& graph, const PropertyStore& props, const RecordReader* log,
                             const Mutation& m, Overwritten& out) {
  using M = Mutation;
  if (const auto* x = std::get_if<M::CreateNode>(&m.op)) {
    out.states.push_back({VersionKey::node(x->node), VersionState::node(false), std::nullopt});
  } else if (const auto* x = std::get_if<M::AddLabel>(&m.op)) {
    const auto rec = graph.node_record(x->node);
    // A missing node counts as not having the label. Adding a label the node already has records
    // true, not false.
    out.states.push_back(
        {VersionKey::node_label(x->node, x->label), VersionState::label(rec && rec->has_label(x->label)), std::nullopt});
  } else if (const auto* x = std::get_if<M::RemoveLabel>(&m.op)) {
    const auto rec = graph.node_record(x->node);
    out.states.push_back(
        {VersionKey::node_label(x->node, x->label), VersionState::label(rec && rec->has_label(x->label)), std::nullopt});
  } else if (const auto* x = std::get_if<M::SetNodeProp>(&m.op)) {
    QDB_TRY(collect_property(props, log, make_key(OwnerKind::Node, x->node.value, x->key), out));
  } else if (const auto* x = std::get_if<M::RemoveNodeProp>(&m.op)) {
    QDB_TRY(collect_property(props, log, make_key(OwnerKind::Node, x->node.value, x->key), out));
  } else if (const auto* x = std::get_if<M::DeleteNode>(&m.op)) {
    const auto rec = graph.node_record(x->node);
    // Deleting a node that does not exist adds nothing and still succeeds.
    if (!rec) return {};
    out.states.push_back({VersionKey::node(x->node), VersionState::node(true), std::nullopt});
    for (LabelId l : rec->labels()) {
      out.states.push_back({VersionKey::node_label(x->node, l), VersionState::label(true), std::nullopt});
    }
    for (PropKeyId k : props.keys_of(OwnerKind::Node, x->node.value)) {
      QDB_TRY(collect_property(props, log, make_key(OwnerKind::Node, x->node.value, k), out));
    }
    // An id listed twice is collected once: 5, 7, 5 leads to two calls, so relationship 5 gets one
    // set of states and one deleted id.
    std::unordered_set<RelId> seen;
    for (RelId r : graph.node_rels(x->node, AdjDirection::Both)) {
      if (seen.insert(r).second) QDB_TRY(collect_rel_deletion(graph, props, log, r, out));
    }
    out.deleted_nodes.push_back(x->node);
  } else if (const auto* x = std::get_if<M::CreateRel>(&m.op)) {
    // The state before creation is absence, which has no record to take the ends from, so they
    // come from the mutation.
    out.states.push_back({VersionKey::rel(x->rel), VersionState::relationship(std::nullopt),
                          std::pair{x->start, x->end}});
  } else if (const auto* x = std::get_if<M::SetRelProp>(&m.op)) {
    QDB_TRY(collect_property(props, log, make_key(OwnerKind::Rel, x->rel.value, x->key), out));
  } else if (const auto* x = std::get_if<M::RemoveRelProp>(&m.op)) {
    QDB_TRY(collect_property(props, log, make_key(OwnerKind::Rel, x->rel.value, x->key), out));
  } else if (const auto* x = std::get_if<M::DeleteRel>(&m.op)) {
    QDB_TRY(collect_rel_deletion(graph, props, log, x->rel, out));
  }
  return {};
}

void record_overwritten(Versions& versions, std::uint64_t commit, const Overwritten& unit) {
  // States go in as gathered: a property changed from 1 to 2 to 3 in one unit passes 1 first, then
  // 2.
  for (const OverwrittenState& s : unit.states) versions.record(commit, s.key, s.before, s.live_ends);
  for (NodeId n : unit.deleted_nodes) versions.record_deleted_node(commit, n);
  for (RelId r : unit.deleted_rels) versions.record_deleted_rel(commit, r);
}

std::shared_ptr<const Versions> build_pending_view(const Overwritten& unit) {
  // Each call builds a new store from the states gathered so far; ones added to the unit later
  // need another call. The deleted ids are not passed on.
  auto view = std::make_shared<Versions>();
  for (const OverwrittenState& s : unit.states) view->record(kPendingCommit, s.key, s.before, s.live_ends);
  return view;
}

}  // namespace qdb
