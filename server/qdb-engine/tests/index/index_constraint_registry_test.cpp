/*
 * Checks the bookkeeping of declared constraints in a ConstraintRegistry: adding and dropping
 * report whether anything changed, and each kind of constraint is kept apart from the others.
 * Group constraints and property types get their own tests, because a group merges labels while a
 * property type replaces the one before it. Each test starts from a fresh registry, and its steps
 * build on one another in order.
 */
#include <gtest/gtest.h>

#include "index/constraint_registry.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

const LabelId kA{1};
const LabelId kB{2};
const PropKeyId kX{7};
const PropKeyId kY{8};

TEST(ConstraintRegistryTest, PairsAndNodeKeys) {
  ConstraintRegistry r;
  EXPECT_TRUE(r.add_unique(kA, kX));
  EXPECT_FALSE(r.add_unique(kA, kX));
  EXPECT_TRUE(r.has_unique(kA, kX));
  EXPECT_FALSE(r.has_unique(kB, kX));
  EXPECT_TRUE(r.add_existence(kA, kX));
  EXPECT_TRUE(r.drop_unique(kA, kX));
  EXPECT_FALSE(r.drop_unique(kA, kX));
  EXPECT_TRUE(r.has_existence(kA, kX));  // the tables are apart
  EXPECT_TRUE(r.add_element_unique(kA, kX));
  EXPECT_TRUE(r.drop_element_unique(kA, kX));
  EXPECT_FALSE(r.has_element_unique(kA, kX));

  const std::vector<PropKeyId> xy{kX, kY};
  const std::vector<PropKeyId> yx{kY, kX};
  EXPECT_TRUE(r.add_node_key(kA, xy));
  EXPECT_FALSE(r.add_node_key(kA, xy));
  EXPECT_FALSE(r.drop_node_key(kA, yx));  // another node key
  EXPECT_TRUE(r.has_node_key(kA, xy));
  EXPECT_TRUE(r.drop_node_key(kA, xy));
  EXPECT_TRUE(r.node_key().empty());
}

TEST(ConstraintRegistryTest, GroupsAreNeverEmpty) {
  ConstraintRegistry r;
  EXPECT_EQ(r.add_group_unique(kX, std::vector<LabelId>{kA}), std::vector<LabelId>{kA});
  // The return value lists only labels that are new to the group, each once: kA is already in and
  // the second kB is a repeat, so {kB, kA, kB} yields just kB.
  EXPECT_EQ(r.add_group_unique(kX, std::vector<LabelId>{kB, kA, kB}), std::vector<LabelId>{kB});
  EXPECT_EQ(r.group_unique_labels(kX), (std::vector<LabelId>{kA, kB}));
  EXPECT_TRUE(r.label_in_group_unique(kB, kX));
  EXPECT_FALSE(r.label_in_group_unique(kB, kY));
  // Adding no labels creates no group, so the lookup gives nullopt rather than an empty list.
  EXPECT_TRUE(r.add_group_unique(kY, {}).empty());
  EXPECT_EQ(r.group_unique_labels(kY), std::nullopt);
  r.remove_group_unique(kY, std::vector<LabelId>{kA});  // no group: nothing changes
  // Label 9 is not in the group and is ignored; kA still goes.
  r.remove_group_unique(kX, std::vector<LabelId>{kA, LabelId(9)});
  EXPECT_EQ(r.group_unique_labels(kX), std::vector<LabelId>{kB});
  // Taking out the last label removes the group itself.
  r.remove_group_unique(kX, std::vector<LabelId>{kB});
  EXPECT_EQ(r.group_unique_labels(kX), std::nullopt);
  r.add_group_unique(kX, std::vector<LabelId>{kA});
  EXPECT_TRUE(r.drop_group_unique(kX));
  EXPECT_FALSE(r.drop_group_unique(kX));
}

TEST(ConstraintRegistryTest, PropertyTypesReplaceAndStayApartByTarget) {
  ConstraintRegistry r;
  r.add_node_property_type(kA, kX, PropertyType::scalar(PropertyType::Kind::Integer));
  // The second type for the same label and key overwrites the first, so the table size stays 1.
  r.add_node_property_type(kA, kX, PropertyType::list(PropertyType::Kind::String));
  r.add_rel_property_type(RelTypeId(1), kX, PropertyType::scalar(PropertyType::Kind::Float));
  EXPECT_EQ(r.node_property_type_of(kA, kX), PropertyType::list(PropertyType::Kind::String));
  EXPECT_EQ(r.rel_property_type_of(RelTypeId(1), kX), PropertyType::scalar(PropertyType::Kind::Float));
  EXPECT_EQ(r.node_property_types().size(), 1u);
  EXPECT_EQ(node_property_type_kind_name(*r.node_property_type_of(kA, kX)),
            "NODE_PROPERTY_TYPE(LIST<STRING NOT NULL>)");
  EXPECT_EQ(rel_property_type_kind_name(*r.rel_property_type_of(RelTypeId(1), kX)),
            "RELATIONSHIP_PROPERTY_TYPE(FLOAT)");
  EXPECT_TRUE(r.drop_rel_property_type(RelTypeId(1), kX));
  EXPECT_FALSE(r.drop_rel_property_type(RelTypeId(1), kX));
  EXPECT_EQ(r.rel_property_type_of(RelTypeId(1), kX), std::nullopt);
  // Label 1 and relationship type 1 share a number and a key, yet dropping the relationship's type
  // leaves the node's in place.
  EXPECT_TRUE(r.node_property_type_of(kA, kX));
  EXPECT_TRUE(r.drop_node_property_type(kA, kX));
}

}  // namespace
}  // namespace qdb
