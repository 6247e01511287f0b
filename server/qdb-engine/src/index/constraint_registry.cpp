/*
 * Adds, drops and looks up the constraint entries that take more than a single set call: node
 * keys, unique groups and property types. Queries go through find, so asking about an absent entry
 * creates nothing. Adding to and removing from a group together keep one rule: a property is in
 * the group table only while it has at least one label.
 */
#include "index/constraint_registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace qdb {

std::string node_property_type_kind_name(const PropertyType& t) {
  return fmt::format("NODE_PROPERTY_TYPE({})", property_type_name(t));
}
std::string rel_property_type_kind_name(const PropertyType& t) {
  return fmt::format("RELATIONSHIP_PROPERTY_TYPE({})", property_type_name(t));
}

// The zero bucket counts only serve to reach the hasher argument, through which each table gets
// its seed.
ConstraintRegistry::ConstraintRegistry()
    : unique_(0, IndexKeyHash{random_hash_seed()}),
      existence_(0, IndexKeyHash{random_hash_seed()}),
      node_key_(0, IndexKeyHash{random_hash_seed()}),
      element_unique_(0, IndexKeyHash{random_hash_seed()}),
      group_unique_(0, PropKeyHash{random_hash_seed()}),
      node_property_types_(0, IndexKeyHash{random_hash_seed()}),
      rel_property_types_(0, IndexKeyHash{random_hash_seed()}) {}

bool ConstraintRegistry::add_node_key(LabelId label, std::span<const PropKeyId> keys) {
  // A repeated list is answered from a view over the caller's keys; the owning vector is built
  // only for a list that goes in.
  if (has_node_key(label, keys)) return false;
  node_key_.insert(CompositeIndexKey{label, {keys.begin(), keys.end()}});
  return true;
}

bool ConstraintRegistry::drop_node_key(LabelId label, std::span<const PropKeyId> keys) {
  auto it = node_key_.find(CompositeKeyView{label, keys});
  if (it == node_key_.end()) return false;
  node_key_.erase(it);
  return true;
}

bool ConstraintRegistry::has_node_key(LabelId label, std::span<const PropKeyId> keys) const {
  return node_key_.find(CompositeKeyView{label, keys}) != node_key_.end();
}

std::vector<LabelId> ConstraintRegistry::add_group_unique(PropKeyId key, std::span<const LabelId> labels) {
  std::vector<LabelId> added;
  if (labels.empty()) return added;  // a group is never empty
  // operator[] creates a missing group, so an empty label list has to return before this line.
  std::set<LabelId>& group = group_unique_[key];
  for (LabelId label : labels) {
    // With the group {1, 2} and the labels 2, 3, 3 the answer is {3}: the second 3 is a member by
    // then.
    if (group.insert(label).second) added.push_back(label);
  }
  return added;
}

std::optional<std::vector<LabelId>> ConstraintRegistry::group_unique_labels(PropKeyId key) const {
  auto it = group_unique_.find(key);
  if (it == group_unique_.end()) return std::nullopt;
  return std::vector<LabelId>(it->second.begin(), it->second.end());
}

bool ConstraintRegistry::label_in_group_unique(LabelId label, PropKeyId key) const {
  auto it = group_unique_.find(key);
  return it != group_unique_.end() && it->second.contains(label);
}

void ConstraintRegistry::remove_group_unique(PropKeyId key, std::span<const LabelId> labels) {
  auto it = group_unique_.find(key);
  if (it == group_unique_.end()) return;
  for (LabelId label : labels) it->second.erase(label);
  // An emptied set left behind would make group_unique_labels answer an empty list instead of
  // none.
  if (it->second.empty()) group_unique_.erase(it);
}

void ConstraintRegistry::add_node_property_type(LabelId label, PropKeyId key, PropertyType type) {
  // A plain insert would keep the old type when the pair already has one.
  node_property_types_.insert_or_assign(LabelPropKey{label, key}, std::move(type));
}

void ConstraintRegistry::add_rel_property_type(RelTypeId type, PropKeyId key, PropertyType t) {
  rel_property_types_.insert_or_assign(RelTypePropKey{type, key}, std::move(t));
}

// Answers a copy, which stays valid when the entry is later replaced or dropped.
std::optional<PropertyType> ConstraintRegistry::node_property_type_of(LabelId label, PropKeyId key) const {
  auto it = node_property_types_.find(LabelPropKey{label, key});
  if (it == node_property_types_.end()) return std::nullopt;
  return it->second;
}

std::optional<PropertyType> ConstraintRegistry::rel_property_type_of(RelTypeId type, PropKeyId key) const {
  auto it = rel_property_types_.find(RelTypePropKey{type, key});
  if (it == rel_property_types_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qdb
