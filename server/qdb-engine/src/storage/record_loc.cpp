/*
 * Renders property keys, log locations and mutations as struct-like text, building each string
 * with fmt and keeping no state. A property key has its owner rendered first, as a node or a
 * relationship, and a mutation is rendered by the variant alternative it holds. Doubled braces in
 * the format strings print as single ones.
 */
#include "storage/record_loc.h"

#include <fmt/format.h>

namespace qdb {

namespace {

// Both kinds of owner carry a plain id, so the wrapper names keep them apart: id 4 gives
// Node(NodeId(4)) or Relationship(RelId(4)).
std::string owner_debug(const ElementRef& owner) {
  return owner.is_node() ? fmt::format("Node(NodeId({}))", owner.id) : fmt::format("Relationship(RelId({}))", owner.id);
}

}  // namespace

std::string debug_string(const PropertyKey& key) {
  return fmt::format("PropertyKey {{ owner: {}, prop: PropKeyId({}) }}", owner_debug(key.owner), key.prop.value);
}

std::string debug_string(const RecordLoc& loc) {
  return fmt::format("RecordLoc {{ segment_id: {}, offset: {}, len: {} }}", loc.segment_id, loc.offset, loc.len);
}

std::string debug_string(const MutationLoc& loc) {
  return fmt::format("MutationLoc {{ segment_id: {}, offset: {}, len: {}, checksum: {} }}", loc.segment_id,
                     loc.offset, loc.len, loc.checksum);
}

std::string debug_string(const Mutation& m) {
  using M = Mutation;
  // std::get_if gives null unless that alternative is the one held, so at most one of these
  // branches matches and their order does not matter.
  if (const auto* x = std::get_if<M::CreateNode>(&m.op)) return fmt::format("CreateNode {{ node: NodeId({}) }}", x->node.value);
  if (const auto* x = std::get_if<M::DeleteNode>(&m.op)) return fmt::format("DeleteNode {{ node: NodeId({}) }}", x->node.value);
  if (const auto* x = std::get_if<M::AddLabel>(&m.op)) {
    return fmt::format("AddLabel {{ node: NodeId({}), label: LabelId({}) }}", x->node.value, x->label.value);
  }
  if (const auto* x = std::get_if<M::RemoveLabel>(&m.op)) {
    return fmt::format("RemoveLabel {{ node: NodeId({}), label: LabelId({}) }}", x->node.value, x->label.value);
  }
  if (const auto* x = std::get_if<M::SetNodeProp>(&m.op)) {
    return fmt::format("SetNodeProp {{ node: NodeId({}), key: PropKeyId({}), value: {} }}", x->node.value,
                       x->key.value, x->value.debug_string());
  }
  if (const auto* x = std::get_if<M::RemoveNodeProp>(&m.op)) {
    return fmt::format("RemoveNodeProp {{ node: NodeId({}), key: PropKeyId({}) }}", x->node.value, x->key.value);
  }
  if (const auto* x = std::get_if<M::CreateRel>(&m.op)) {
    return fmt::format("CreateRel {{ rel: RelId({}), type: RelTypeId({}), start: NodeId({}), end: NodeId({}) }}",
                       x->rel.value, x->type.value, x->start.value, x->end.value);
  }
  if (const auto* x = std::get_if<M::SetRelProp>(&m.op)) {
    return fmt::format("SetRelProp {{ rel: RelId({}), key: PropKeyId({}), value: {} }}", x->rel.value, x->key.value,
                       x->value.debug_string());
  }
  if (const auto* x = std::get_if<M::RemoveRelProp>(&m.op)) {
    return fmt::format("RemoveRelProp {{ rel: RelId({}), key: PropKeyId({}) }}", x->rel.value, x->key.value);
  }
  if (const auto* x = std::get_if<M::DeleteRel>(&m.op)) return fmt::format("DeleteRel {{ rel: RelId({}) }}", x->rel.value);
  // Reached by an alternative with no branch above. It prints only the zero-based position in the
  // variant, so a newly added mutation still compiles here but shows as a number until it gets its
  // own branch.
  return fmt::format("Mutation {{ variant: {} }}", m.index());
}

}  // namespace qdb
