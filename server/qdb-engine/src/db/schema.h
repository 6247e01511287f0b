// schema.h: Schema, the indexes and constraints of one database: the index
// and constraint commands, the schema mutations' application with the
// backfill of a new index and the validation of a new constraint against the
// stored data, and the constraint checks every write runs first.
//
// A Schema is a short-lived view of its database (`db.schema()`). Commands
// record one schema mutation in the caller's unit or an implicit one; the
// checks of existing data run when the mutation is applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/mutation.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class Database;
class PropertyType;
struct DatabaseContents;
struct IndexDescription;

class Schema {
 public:
  explicit Schema(Database& db);

  // ---- index definitions ----------------------------------------------------
  // Creates define the names they use; drops answer whether an index went,
  // and refuse to drop an index a constraint relies on.
  // Every index of every kind, kinds in dump order, for listings
  // (index/secondary_index.h describes the rows).
  std::vector<IndexDescription> indexes() const;
  Result<> create_index(std::string_view label, std::string_view property);
  Result<bool> drop_index(std::string_view label, std::string_view property);
  Result<> create_range_index(std::string_view label, std::string_view property);
  Result<bool> drop_range_index(std::string_view label, std::string_view property);
  Result<> create_rel_index(std::string_view type, std::string_view property);
  Result<bool> drop_rel_index(std::string_view type, std::string_view property);
  Result<> create_point_index(std::string_view name, std::string_view label, std::string_view property);
  Result<bool> drop_point_index(std::string_view name);
  Result<> create_spatial_index(std::string_view name, std::string_view label, std::string_view property);
  Result<bool> drop_spatial_index(std::string_view name);
  Result<> create_vector_index(std::string_view name, std::string_view label, std::string_view property,
                               std::uint32_t dimensions, std::uint8_t similarity);
  Result<bool> drop_vector_index(std::string_view name);
  Result<> create_fulltext_index(std::string_view label, std::string_view property,
                                 std::optional<std::string> language);
  Result<bool> drop_fulltext_index(std::string_view label, std::string_view property);
  Result<> create_composite_index(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_composite_index(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_composite_range_index(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_composite_range_index(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_element_index(std::string_view label, std::string_view property);
  Result<bool> drop_element_index(std::string_view label, std::string_view property);

  // ---- constraint commands ----------------------------------------------------
  // Each resolves its names (defining them for a create, never for a drop).
  // A drop answers false, recording nothing, when there is nothing to drop.
  // Inside an explicit unit the change is undone when the unit rolls back.
  Result<> create_unique_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_unique_constraint(std::string_view label, std::string_view property);
  Result<> create_existence_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_existence_constraint(std::string_view label, std::string_view property);
  Result<> create_node_key_constraint(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_node_key_constraint(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_element_unique_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_element_unique_constraint(std::string_view label, std::string_view property);
  Result<> create_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property);
  Result<bool> drop_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property);
  // A constraint equal to one in force records nothing; a different type on
  // the same pair is refused.
  Result<> create_property_type_constraint(bool on_relationship, std::string_view token, std::string_view property,
                                           const PropertyType& type);
  Result<bool> drop_property_type_constraint(bool on_relationship, std::string_view token, std::string_view property);
  // The first node that keeps a node key on (label, keys) from holding: one
  // lacking a key property or repeating another's key tuple.
  Result<std::optional<std::string>> find_node_key_violation(LabelId label, const std::vector<PropKeyId>& keys);

  // Indexes found damaged at load and rebuilt, each with what was wrong,
  // oldest first; taking them empties the list.
  std::vector<EngineError> take_index_repairs();

 private:
  friend class Applier;
  friend class Database;
  // Applies a schema mutation: an index definition through its kind (with
  // the fill of a new index), a constraint with its validation. Whether it
  // changed anything.
  Result<bool> apply_schema(const Mutation& m);
  Result<bool> apply_schema_change(const Mutation& m);
  // One index kind's mutation, also the index behind a constraint.
  Result<> apply_index_change(const Mutation& m);
  // Records the drop when the index it names exists; whether it did.
  Result<bool> record_drop_if_defined(Mutation drop);
  Result<std::vector<NodeId>> nodes_with_label(LabelId label) const;
  Result<std::vector<PropKeyId>> define_keys(const std::vector<std::string>& names);
  Result<> check_property_types(std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_element_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_group_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  // Every check for a write of (key, value) against the labels.
  Result<> check_node_write(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<std::optional<NodeId>> find_node_missing_property(LabelId label, PropKeyId key);
  Result<std::optional<Value>> find_group_duplicate(const std::vector<LabelId>& labels, PropKeyId key) const;
  Result<std::optional<std::string>> find_type_violation(bool on_rel, std::uint32_t token, PropKeyId key,
                                                         const PropertyType& type);
  // The mutations that undo a schema mutation, in the order they are to be
  // pushed, computed before it is applied.
  std::vector<Mutation> schema_inverses(const Mutation& m) const;

  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
