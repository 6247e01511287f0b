// constraint_registry.h: ConstraintRegistry, the record of the constraints
// that hold in one open database: which exist, not the checks that enforce
// them (those live in the database's write, apply and commit paths, which
// look the registry up). It has no file of its own: the database rebuilds it
// at every open by applying the kept constraint mutations again.
//
// Seven tables, each hashed with its own random seed. All ids are token ids.
// No lock of its own: it is part of the database and changed by its one
// writer, read under its shared gate.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/index_catalog.h"
#include "index/property_type.h"
#include "value/ids.h"

namespace qdb {

// The kind names the constraint listings show.
inline constexpr std::string_view kUniqueKindName = "UNIQUE";
inline constexpr std::string_view kExistenceKindName = "NODE_PROPERTY_EXISTENCE";
inline constexpr std::string_view kNodeKeyKindName = "NODE_KEY";
inline constexpr std::string_view kElementUniqueKindName = "ELEMENT_UNIQUE";
inline constexpr std::string_view kGroupUniqueKindName = "GROUP_UNIQUE";
// "NODE_PROPERTY_TYPE(INTEGER)", "RELATIONSHIP_PROPERTY_TYPE(LIST<STRING NOT NULL>)".
std::string node_property_type_kind_name(const PropertyType& t);
std::string rel_property_type_kind_name(const PropertyType& t);

struct PropKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(PropKeyId k) const { return IndexKeyHash{seed}(LabelPropKey{LabelId(0), k}); }
};

class ConstraintRegistry {
 public:
  using PairSet = std::unordered_set<LabelPropKey, IndexKeyHash, IndexKeyEq>;
  using NodeKeySet = std::unordered_set<CompositeIndexKey, IndexKeyHash, IndexKeyEq>;
  using GroupMap = std::unordered_map<PropKeyId, std::set<LabelId>, PropKeyHash>;
  using NodeTypeMap = std::unordered_map<LabelPropKey, PropertyType, IndexKeyHash, IndexKeyEq>;
  using RelTypeMap = std::unordered_map<RelTypePropKey, PropertyType, IndexKeyHash, IndexKeyEq>;

  // An empty registry: seven empty tables.
  ConstraintRegistry();

  // No two nodes of the label hold equal values for the property. Each add
  // answers whether the entry is new; each drop whether it was there.
  bool add_unique(LabelId label, PropKeyId key) { return unique_.insert({label, key}).second; }
  bool drop_unique(LabelId label, PropKeyId key) { return unique_.erase({label, key}) != 0; }
  bool has_unique(LabelId label, PropKeyId key) const { return unique_.contains({label, key}); }

  // Every node of the label holds the property.
  bool add_existence(LabelId label, PropKeyId key) { return existence_.insert({label, key}).second; }
  bool drop_existence(LabelId label, PropKeyId key) { return existence_.erase({label, key}) != 0; }
  bool has_existence(LabelId label, PropKeyId key) const { return existence_.contains({label, key}); }

  // Every node of the label holds all the keys, and no two hold equal
  // tuples. The list keeps its order: [x, y] and [y, x] are two node keys.
  bool add_node_key(LabelId label, std::span<const PropKeyId> keys);
  bool drop_node_key(LabelId label, std::span<const PropKeyId> keys);
  bool has_node_key(LabelId label, std::span<const PropKeyId> keys) const;

  // No element of the property's value is held by two nodes of the label.
  bool add_element_unique(LabelId label, PropKeyId key) { return element_unique_.insert({label, key}).second; }
  bool drop_element_unique(LabelId label, PropKeyId key) { return element_unique_.erase({label, key}) != 0; }
  bool has_element_unique(LabelId label, PropKeyId key) const { return element_unique_.contains({label, key}); }

  // A property unique across the nodes of every label of its group. Creates
  // the group when the property has none and adds each label; answers the
  // labels that were not yet members, in the order given, each once.
  std::vector<LabelId> add_group_unique(PropKeyId key, std::span<const LabelId> labels);
  // The group's labels ascending, or none.
  std::optional<std::vector<LabelId>> group_unique_labels(PropKeyId key) const;
  bool label_in_group_unique(LabelId label, PropKeyId key) const;
  // Removes the listed labels (others are ignored); a group left empty goes.
  void remove_group_unique(PropKeyId key, std::span<const LabelId> labels);
  // Removes the property's whole group; answers whether there was one.
  bool drop_group_unique(PropKeyId key) { return group_unique_.erase(key) != 0; }

  // The type a property must have when present; setting it again replaces it.
  void add_node_property_type(LabelId label, PropKeyId key, PropertyType type);
  void add_rel_property_type(RelTypeId type, PropKeyId key, PropertyType t);
  bool drop_node_property_type(LabelId label, PropKeyId key) { return node_property_types_.erase({label, key}) != 0; }
  bool drop_rel_property_type(RelTypeId type, PropKeyId key) { return rel_property_types_.erase({type, key}) != 0; }
  std::optional<PropertyType> node_property_type_of(LabelId label, PropKeyId key) const;
  std::optional<PropertyType> rel_property_type_of(RelTypeId type, PropKeyId key) const;

  // The tables, for the listings and the schema summaries.
  const PairSet& unique() const { return unique_; }
  const PairSet& existence() const { return existence_; }
  const NodeKeySet& node_key() const { return node_key_; }
  const PairSet& element_unique() const { return element_unique_; }
  const GroupMap& group_unique() const { return group_unique_; }
  const NodeTypeMap& node_property_types() const { return node_property_types_; }
  const RelTypeMap& rel_property_types() const { return rel_property_types_; }

 private:
  PairSet unique_;
  PairSet existence_;
  NodeKeySet node_key_;
  PairSet element_unique_;
  GroupMap group_unique_;
  NodeTypeMap node_property_types_;
  RelTypeMap rel_property_types_;
};

}  // namespace qdb
