// The registry of index kinds: registration checks, and the loops that carry
// each schema mutation, data change and flush step to the kinds.
#include "index/secondary_index.h"

#include <algorithm>
#include <limits>

#include "storage/record_loc.h"

namespace qdb {

// Without a graph the held properties are returned. Otherwise the first call reads them from the
// graph and later calls reuse that copy. A failed read stores nothing, so the next call tries
// again. The span may point into this object and must not outlive it.
Result<std::span<const PropertyEntry>> NodeProperties::get() {
  if (graph_ == nullptr) return held_;
  if (!props_) props_ = QDB_TRY(graph_->node_properties(node_));
  return std::span<const PropertyEntry>(*props_);
}

// These defaults succeed and do nothing, so a kind overrides only the hooks that concern it.
Result<> SecondaryIndexKind::node_property_changed(const NodePropertyChange&) { return {}; }
Result<> SecondaryIndexKind::node_label_added(NodeId, LabelId, std::span<const PropertyEntry>) { return {}; }
Result<> SecondaryIndexKind::node_label_removed(NodeId, LabelId, std::span<const PropertyEntry>) { return {}; }
// A relationship kind that keeps this default is not counted by the registry's own
// indexes_rel_property.
bool SecondaryIndexKind::indexes_rel_property(RelTypeId, PropKeyId) const { return false; }
Result<> SecondaryIndexKind::rel_property_changed(RelId, RelTypeId, PropKeyId, const std::optional<Value>&,
                                                  const std::optional<Value>&) {
  return {};
}
std::vector<EngineError> SecondaryIndexKind::take_repairs() { return {}; }

// Takes ownership of the kind. Names must be unique, and a mutation variant has at most one
// claimant, so apply has a single kind to call.
Result<> IndexKindRegistry::add(std::unique_ptr<SecondaryIndexKind> kind) {
  for (const auto& k : kinds_) {
    if (k->name() == kind->name()) {
      return Unexpected(EngineError::query(fmt::format("index kind `{}` is registered twice", kind->name())));
    }
  }
  const std::vector<std::size_t> variants = kind->claimed_variants();
  for (std::size_t v : variants) {
    // A variant is an index into claimants_, so this check must come before the slot is read
    // below.
    if (v >= claimants_.size()) {
      return Unexpected(
          EngineError::query(fmt::format("index kind `{}` claims mutation variant {}, which does not exist", kind->name(), v)));
    }
    if (claimants_[v] != nullptr) {
      return Unexpected(EngineError::query(fmt::format("index kinds `{}` and `{}` both claim mutation variant {}",
                                                       claimants_[v]->name(), kind->name(), v)));
    }
  }
  // Nothing is recorded until every check passed.
  for (std::size_t v : variants) claimants_[v] = kind.get();
  by_target_[static_cast<std::size_t>(kind->target())].push_back(kind.get());
  // The move comes last because it leaves the local pointer null. The raw pointers stored above
  // stay valid, also when kinds_ grows, since the kind itself does not change place.
  kinds_.push_back(std::move(kind));
  return {};
}

// A mutation without a claimant is an error here, whereas defines answers false and inverses gives
// an empty list.
Result<> IndexKindRegistry::apply(const Mutation& m, const IndexedGraph& graph) const {
  SecondaryIndexKind* kind = claimant(m);
  if (kind == nullptr) return Unexpected(EngineError::query(fmt::format("no index kind applies {}", debug_string(m))));
  return kind->apply(m, graph);
}

bool IndexKindRegistry::defines(const Mutation& m) const {
  const SecondaryIndexKind* kind = claimant(m);
  return kind != nullptr && kind->defines(m);
}

std::vector<Mutation> IndexKindRegistry::inverses(const Mutation& m) const {
  const SecondaryIndexKind* kind = claimant(m);
  return kind != nullptr ? kind->inverses(m) : std::vector<Mutation>{};
}

std::vector<IndexDescription> IndexKindRegistry::describe() const {
  std::vector<const SecondaryIndexKind*> order;
  for (const auto& k : kinds_) order.push_back(k.get());
  // The sort works on a list of pointers and leaves kinds_ in registration order. Being stable, it
  // keeps that order among equal ranks: A, B and C with ranks 2, 1 and 1 come out as B, C, A.
  std::stable_sort(order.begin(), order.end(),
                   [](const SecondaryIndexKind* a, const SecondaryIndexKind* b) { return a->dump_rank() < b->dump_rank(); });
  std::vector<IndexDescription> out;
  for (const SecondaryIndexKind* k : order) k->describe(out);
  return out;
}

bool IndexKindRegistry::any_index(IndexTarget target) const {
  const auto of = kinds_of(target);
  // A registered kind that has no index yet does not count.
  return std::any_of(of.begin(), of.end(), [](const SecondaryIndexKind* k) { return k->index_count() != 0; });
}

// A key that several kinds index appears once in the set.
std::set<PropKeyId> IndexKindRegistry::node_property_keys() const {
  std::set<PropKeyId> keys;
  for (const auto& k : kinds_) {
    if (k->target() == IndexTarget::Nodes) k->add_property_keys(keys);
  }
  return keys;
}

// Each loop stops at the first refusal: the write fails, and the unit's
// rollback writes the old value back through every kind.
Result<> IndexKindRegistry::node_property_changed(const NodePropertyChange& change) const {
  for (SecondaryIndexKind* k : kinds_of(IndexTarget::Nodes)) {
    // A kind without indexes is not called, so it does not see the changes made before its first
    // index.
    if (k->index_count() != 0) QDB_TRY(k->node_property_changed(change));
  }
  return {};
}

// The hook gets the node's property list rather than one value, because a new label can bring the
// node into indexes on several keys.
Result<> IndexKindRegistry::node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) const {
  for (SecondaryIndexKind* k : kinds_of(IndexTarget::Nodes)) {
    if (k->index_count() != 0) QDB_TRY(k->node_label_added(node, label, props));
  }
  return {};
}

Result<> IndexKindRegistry::node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) const {
  for (SecondaryIndexKind* k : kinds_of(IndexTarget::Nodes)) {
    if (k->index_count() != 0) QDB_TRY(k->node_label_removed(node, label, props));
  }
  return {};
}

// True when at least one kind indexes the pair; the index count is tested first, so kinds without
// indexes are not asked.
bool IndexKindRegistry::indexes_rel_property(RelTypeId type, PropKeyId key) const {
  const auto of = kinds_of(IndexTarget::Relationships);
  return std::any_of(of.begin(), of.end(), [&](const SecondaryIndexKind* k) {
    return k->index_count() != 0 && k->indexes_rel_property(type, key);
  });
}

Result<> IndexKindRegistry::rel_property_changed(RelId rel, RelTypeId type, PropKeyId key,
                                                 const std::optional<Value>& old_value,
                                                 const std::optional<Value>& new_value) const {
  // Kinds that took the change before a refusal are not undone here, as in the node loops.
  for (SecondaryIndexKind* k : kinds_of(IndexTarget::Relationships)) {
    if (k->index_count() != 0) QDB_TRY(k->rel_property_changed(rel, type, key, old_value, new_value));
  }
  return {};
}

// Gives one borrowed pointer for each kind, in registration order, whether or not the kind has
// indexes.
std::vector<FlushableStore*> IndexKindRegistry::stores() const {
  std::vector<FlushableStore*> out;
  out.reserve(kinds_.size());
  for (const auto& k : kinds_) out.push_back(&k->store());
  return out;
}

std::uint64_t IndexKindRegistry::delta_bytes() const {
  std::uint64_t total = 0;
  for (const auto& k : kinds_) {
    // The sum stops at the largest value instead of wrapping: 20 bytes added to a total 10 below
    // the maximum would otherwise come out as 9.
    if (__builtin_add_overflow(total, k->store().delta_bytes(), &total)) return std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

// Although const, this can change the kinds, since const covers the registry's pointers and not
// what they point to.
void IndexKindRegistry::refresh_readers() const {
  for (const auto& k : kinds_) k->refresh_reader();
}

std::vector<EngineError> IndexKindRegistry::take_repairs() const {
  std::vector<EngineError> out;
  for (const auto& k : kinds_) {
    // The returned vector is a temporary that lives until the loop ends, so its errors can be
    // moved out rather than copied.
    for (EngineError& e : k->take_repairs()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qdb
