// secondary_index.h: SecondaryIndexKind, what every kind of secondary index
// (hash, range, composite, element, relationship, full-text, point, vector,
// ...) offers the database, and IndexKindRegistry, the kinds one database
// holds in their fixed order.
//
// A kind owns the index set of its kind (the FlushableStore the paged flush
// drains) and answers for it: the schema mutations that create and drop its
// indexes (with the fill from the stored graph), the upkeep of its entries on
// every data change, the definitions that recreate its indexes, and the
// property keys they cover. Queries go to the kind's own set (set()), since
// each kind answers questions of its own shape. A new kind is one class and
// one registration; the database loops over the registry for everything
// else.
//
// Registration order is the order the paged flush writes the stores in,
// which a stored generation depends on: new kinds go last.
//
// No lock: the registry is part of the database's contents, changed by its
// one writer and read under its shared gate (see index_catalog.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paged/index_tree.h"
#include "storage/mutation.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

// What the indexes of a kind are over.
enum class IndexTarget : std::uint8_t { Nodes, Relationships };

// What a kind reads of the stored graph to fill a new index; the database
// implements it over its stores. Failed reads are errors, never a shorter
// answer.
class IndexedGraph {
 public:
  virtual ~IndexedGraph() = default;
  // The live nodes carrying the label, ascending.
  virtual Result<std::vector<NodeId>> nodes_with_label(LabelId label) const = 0;
  virtual Result<std::optional<Value>> node_property(NodeId node, PropKeyId key) const = 0;
  virtual Result<std::vector<PropertyEntry>> node_properties(NodeId node) const = 0;
  // The live relationships of the type, ascending.
  virtual Result<std::vector<RelId>> rels_of_type(RelTypeId type) const = 0;
  virtual Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key) const = 0;
  // The running statement's stop test, for fills whose steps are costly;
  // OK when nothing runs one.
  virtual Result<> check_stop() const { return {}; }
};

// A node's properties as a write left them, read on first use and then kept:
// most writes touch no kind that needs them.
class NodeProperties {
 public:
  NodeProperties(const IndexedGraph& graph, NodeId node) : graph_(&graph), node_(node) {}
  // Properties the caller holds, for a write the graph holds more than yet.
  explicit NodeProperties(std::span<const PropertyEntry> held) : held_(held) {}
  Result<std::span<const PropertyEntry>> get();

 private:
  const IndexedGraph* graph_ = nullptr;
  NodeId node_;
  std::span<const PropertyEntry> held_;
  std::optional<std::vector<PropertyEntry>> props_;
};

// One property write of a node, after the store holds it: the node's
// labels, the key, its value before (none when it was absent) and after
// (none when removed).
struct NodePropertyChange {
  NodeId node;
  std::span<const LabelId> labels;
  PropKeyId key;
  const std::optional<Value>& old_value;
  const std::optional<Value>& new_value;
  NodeProperties& properties;
};

// One index as dumps and listings see it.
struct IndexDescription {
  // The schema mutation that recreates it.
  Mutation create;
  // The registered name of its kind.
  std::string_view kind;
  IndexTarget target = IndexTarget::Nodes;
  // Its label, or its relationship type.
  std::uint32_t token = 0;
  // Its property keys, in the index's order.
  std::vector<PropKeyId> keys;
  // The name it was declared with; kinds without declared names leave it
  // to listings to make one from name_prefix, the token and the keys.
  std::optional<std::string> name;
  std::string_view name_prefix;
  // The type word of the catalogue listing ("RANGE", "POINT", ...), and the
  // one SHOW INDEXES gives; kinds with listings of their own have none there.
  std::string_view listing_type;
  std::optional<std::string_view> show_type;
};

// Where definitions stand in a dump: kinds ranked below this come before the
// constraints, the others after, each rank in ascending order. Restored
// images keep the order, so a kind's rank never changes.
inline constexpr int kConstraintsDumpRank = 100;

class SecondaryIndexKind {
 public:
  virtual ~SecondaryIndexKind() = default;

  // ---- identity -------------------------------------------------------------
  virtual std::string_view name() const = 0;
  virtual IndexTarget target() const = 0;
  virtual int dump_rank() const = 0;
  // The Mutation variant indexes it applies: the creates and drops of its
  // indexes. No two kinds of a registry claim the same variant.
  virtual std::vector<std::size_t> claimed_variants() const = 0;

  // ---- definitions ----------------------------------------------------------
  // Applies a claimed mutation. A create that must fill its index fills it
  // from the graph; a failed fill drops the index again, so that no query
  // ever reads a half-filled one. A drop of an absent index changes nothing.
  virtual Result<> apply(const Mutation& m, const IndexedGraph& graph) = 0;
  // Whether the index a claimed create or drop names exists.
  virtual bool defines(const Mutation& m) const = 0;
  // The mutations that undo a claimed mutation, computed before it applies.
  virtual std::vector<Mutation> inverses(const Mutation& m) const = 0;
  // Appends a description of every index of the kind.
  virtual void describe(std::vector<IndexDescription>& out) const = 0;
  virtual std::size_t index_count() const = 0;
  // Adds the node property keys its indexes cover.
  virtual void add_property_keys(std::set<PropKeyId>& keys) const = 0;

  // ---- upkeep on writes -----------------------------------------------------
  // Called only while the kind has indexes; a refused entry (NaN, a key too
  // long) is an error, and the unit's rollback writes the old value back.
  virtual Result<> node_property_changed(const NodePropertyChange& change);
  // The node gained or is about to lose the label; props are all of its
  // properties.
  virtual Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props);
  virtual Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props);
  // Whether an index of the kind covers the relationship property.
  virtual bool indexes_rel_property(RelTypeId type, PropKeyId key) const;
  // A relationship property write, or (new value none) its removal, also
  // with the relationship's deletion.
  virtual Result<> rel_property_changed(RelId rel, RelTypeId type, PropKeyId key, const std::optional<Value>& old_value,
                                        const std::optional<Value>& new_value);

  // ---- the store ------------------------------------------------------------
  virtual FlushableStore& store() = 0;
  // Reads the page store's current generation (after a flush installed one).
  virtual void refresh_reader() = 0;
  // Damage found while loading and repaired, to be reported; taking empties.
  virtual std::vector<EngineError> take_repairs();
};

// A kind whose indexes live in one set of type Set.
template <class Set>
class IndexKindOf : public SecondaryIndexKind {
 public:
  Set& set() { return set_; }
  const Set& set() const { return set_; }
  std::size_t index_count() const override { return set_.index_count(); }
  FlushableStore& store() override { return set_; }
  void refresh_reader() override { set_.refresh_reader(); }

 protected:
  Set set_;
};

class IndexKindRegistry {
 public:
  IndexKindRegistry() { claimants_.fill(nullptr); }
  IndexKindRegistry(IndexKindRegistry&&) = default;
  IndexKindRegistry& operator=(IndexKindRegistry&&) = default;

  // Appends a kind; refuses a second kind of the same name and a mutation
  // variant another kind already claims.
  Result<> add(std::unique_ptr<SecondaryIndexKind> kind);
  // The kinds in registration order.
  std::span<const std::unique_ptr<SecondaryIndexKind>> kinds() const { return kinds_; }
  // The kind that applies the mutation, none when no kind claims it.
  SecondaryIndexKind* claimant(const Mutation& m) const { return claimants_[m.index()]; }
  // The set of the kind that keeps it; null when none does.
  template <class Set>
  Set* find_set() const {
    for (const auto& k : kinds_) {
      if (auto* typed = dynamic_cast<IndexKindOf<Set>*>(k.get())) return &typed->set();
    }
    return nullptr;
  }

  // ---- definitions ----------------------------------------------------------
  // Applies a claimed mutation; refuses one no kind claims.
  Result<> apply(const Mutation& m, const IndexedGraph& graph) const;
  // Whether the index a claimed create or drop names exists (false when no
  // kind claims the mutation).
  bool defines(const Mutation& m) const;
  std::vector<Mutation> inverses(const Mutation& m) const;
  // Every index, kinds in dump order.
  std::vector<IndexDescription> describe() const;
  bool any_index(IndexTarget target) const;
  // The node property keys some index covers.
  std::set<PropKeyId> node_property_keys() const;

  // ---- upkeep, each over the kinds that have indexes --------------------------
  Result<> node_property_changed(const NodePropertyChange& change) const;
  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) const;
  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) const;
  bool indexes_rel_property(RelTypeId type, PropKeyId key) const;
  Result<> rel_property_changed(RelId rel, RelTypeId type, PropKeyId key, const std::optional<Value>& old_value,
                                const std::optional<Value>& new_value) const;

  // ---- stores -----------------------------------------------------------------
  // Every kind's store, in registration order: the order of the paged flush.
  std::vector<FlushableStore*> stores() const;
  // The pending delta bytes of every store, saturating.
  std::uint64_t delta_bytes() const;
  void refresh_readers() const;
  std::vector<EngineError> take_repairs() const;

 private:
  // The kinds of each target, in registration order: the upkeep of every
  // write walks only its own, without asking each kind for its target.
  std::span<SecondaryIndexKind* const> kinds_of(IndexTarget target) const {
    return by_target_[static_cast<std::size_t>(target)];
  }

  std::vector<std::unique_ptr<SecondaryIndexKind>> kinds_;
  std::array<std::vector<SecondaryIndexKind*>, 2> by_target_;
  std::array<SecondaryIndexKind*, Mutation::kVariants> claimants_;
};

}  // namespace qdb
