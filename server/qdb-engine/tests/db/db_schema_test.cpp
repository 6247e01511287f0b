/*
 * Checks schema definitions end to end: creating and dropping indexes and constraints, the refusal
 * texts, what is left behind after a refusal, and the order a dump gives them. The first suite
 * sends mutations with ready-made ids through record_mutation, on the Resident and the Paged
 * engine, against a database in a temporary directory so that one test can close and reopen it.
 * The second suite goes through schema(), which takes names and answers drops with a bool. Both
 * read the outcome from the database's index and constraint registries, not only from the returned
 * result.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "temp_dir.h"
#include "index/constraint_registry.h"
#include "index/element_index.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "storage/record_loc.h"
#include "db/dumps.h"
#include "db/schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

// SetUp defines two labels and one property key up front, because the mutations carry ids and not
// names. The database starts with no nodes, so each test makes the data its constraints are to
// meet.
class SchemaTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    db_ = testing::must_open(tmp_ / "db", GetParam());
    ASSERT_TRUE(db_);
    a_ = *db_->label_or_define("A");
    b_ = *db_->label_or_define("B");
    k_ = *db_->prop_key_or_define("k");
  }
  // Hands the mutation straight to the database, without the name lookup and the drop checks that
  // the schema() calls of the second suite go through.
  Result<> apply(Mutation m) { return db_->record_mutation(std::move(m)); }
  // Turns success into "ok", so that one EXPECT_EQ can cover both outcomes and prints the error
  // text when a write that should pass is refused.
  static std::string text_of(const Result<>& r) { return r ? std::string("ok") : r.error().text(); }

  // Members are destroyed in reverse order of declaration, so db_ goes before the directory it was
  // opened in. Keep tmp_ above db_.
  TempDir tmp_;
  std::unique_ptr<Database> db_;
  LabelId a_, b_;
  PropKeyId k_;
};

// A constraint that stored data breaks is refused with a message naming the
// offending item, and leaves neither the constraint nor an index it made.
TEST_P(SchemaTest, ConstraintsOnViolatingDataAreRefusedAndLeaveNothing) {
  // The data breaks the rules below in turn: k = 1 stands on two nodes, the lists [5, 6] and [6]
  // share the element 6, and the third node has neither property.
  const NodeId n1 = *db_->create_node({"A"}, {{"k", iv(1)}, {"tags", Value::list({iv(5), iv(6)})}});
  const NodeId n2 = *db_->create_node({"A"}, {{"k", iv(1)}, {"tags", Value::list({iv(6)})}});
  const NodeId bare = *db_->create_node({"A"}, {});
  (void)n1;
  (void)n2;
  const PropKeyId tags = *db_->prop_key_id("tags");
  struct Case {
    Mutation m;
    std::string message;
  };
  // Each message is only the start of what is expected, so the node key and the first type case
  // leave the rest of their text open. The last case fails on its type name, as no table type
  // Orders is defined here; the one before it fails on the stored integers.
  const Case cases[] = {
      {Mutation(Mutation::CreateUniqueConstraint{a_, k_}),
       "cannot create uniqueness constraint on :A(k): value 1 is already duplicated"},
      {Mutation(Mutation::CreateElementUniqueConstraint{a_, tags}),
       "cannot create element uniqueness constraint on :A(tags): element 6 is already held by more than one node"},
      {Mutation(Mutation::CreateExistenceConstraint{a_, k_}),
       fmt::format("cannot create existence constraint on :A(k): node {} lacks the property", bare.value)},
      {Mutation(Mutation::CreateNodeKeyConstraint{a_, {k_}}), "cannot create node key on :A: "},
      {Mutation(Mutation::CreatePropertyTypeConstraint{false, a_.value, k_, "STRING"}),
       "cannot create the property type constraint: node"},
      {Mutation(Mutation::CreatePropertyTypeConstraint{false, a_.value, k_, "TABLE Orders"}),
       "there is no table type `Orders`"},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(apply(c.m));
    // Cuts the actual text to the length of the expected one. A shorter text, such as "ok" from a
    // mutation that was wrongly accepted, stays whole and fails the comparison.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << debug_string(c.m);
  }
  // Checked after all the refusals together, so something left by any one of the cases shows up
  // here. The two index checks cover what the unique and the element unique constraint would have
  // been backed by.
  EXPECT_FALSE(db_->hash_indexes().has_hash_index(a_, k_));
  EXPECT_FALSE(db_->element_indexes().has_element_index(a_, tags));
  EXPECT_TRUE(db_->constraints().unique().empty());
  EXPECT_TRUE(db_->constraints().element_unique().empty());
  EXPECT_TRUE(db_->constraints().existence().empty());
  EXPECT_TRUE(db_->constraints().node_key().empty());
  EXPECT_TRUE(db_->constraints().node_property_types().empty());
  // The set of indexed property keys is a separate answer from the registries above, and a refusal
  // has to leave it clean too.
  EXPECT_TRUE(db_->indexed_prop_keys().empty());

  // With the hash index already there, a refused unique constraint keeps it.
  ASSERT_TRUE(apply(Mutation(Mutation::CreateIndex{a_, k_})));
  EXPECT_FALSE(apply(Mutation(Mutation::CreateUniqueConstraint{a_, k_})));
  EXPECT_TRUE(db_->hash_indexes().has_hash_index(a_, k_));

  // Group uniqueness across A and B: a duplicate takes out only what the
  // mutation added.
  ASSERT_TRUE(db_->create_node({"B"}, {{"k", iv(2)}}));
  // The clash lies within A alone: both nodes with k = 1 carry A, while B's only node has k = 2. A
  // group constraint therefore counts holders over all its labels, including two under the same
  // one. At this point A has its hash index on k and B has none.
  const auto group = apply(Mutation(Mutation::CreateGroupUniqueConstraint{k_, {a_, b_}}));
  EXPECT_EQ(text_of(group),
            "cannot create group uniqueness constraint on k: value 1 is already held by more than one node across "
            "the label group");
  EXPECT_FALSE(db_->constraints().group_unique_labels(k_));
  // B's index could only have come from the refused mutation, so it must be gone; A's was made by
  // the earlier CreateIndex and must stay.
  EXPECT_FALSE(db_->hash_indexes().has_hash_index(b_, k_));
  EXPECT_TRUE(db_->hash_indexes().has_hash_index(a_, k_));
}

// A new index whose backfill is refused is dropped again: no query ever
// reads a half-filled index.
TEST_P(SchemaTest, AFailedBackfillLeavesNoIndex) {
  ASSERT_TRUE(db_->create_node({"A"}, {{"k", iv(1)}}));
  // Ten characters over kMaxIndexKey. The node itself is accepted because no index covers k yet;
  // the length matters only once an index has to take the value in.
  ASSERT_TRUE(db_->create_node({"A"}, {{"k", sv(std::string(kMaxIndexKey + 10, 'x'))}}));
  EXPECT_FALSE(apply(Mutation(Mutation::CreateIndex{a_, k_})));
  EXPECT_FALSE(apply(Mutation(Mutation::CreateRangeIndex{a_, k_})));
  // The two stored values differ, so this refusal is not about a duplicate: it comes from filling
  // the index behind the constraint.
  EXPECT_FALSE(apply(Mutation(Mutation::CreateUniqueConstraint{a_, k_})));
  EXPECT_FALSE(db_->hash_indexes().has_hash_index(a_, k_));
  EXPECT_FALSE(db_->range_indexes().has_range_index(a_, k_));
  EXPECT_TRUE(db_->indexed_prop_keys().empty());
  EXPECT_TRUE(db_->constraints().unique().empty());
}

// Writes that would break a constraint are refused before they change
// anything; the same value again on the same node is no violation.
TEST_P(SchemaTest, WritesBreakingAConstraintAreRefused) {
  // The starting data must satisfy all four constraints below, or creating them would fail: k is 1
  // under A and 2 under B, and the node without properties breaks no uniqueness rule.
  const NodeId n1 = *db_->create_node({"A"}, {{"k", iv(1)}, {"t", Value::list({iv(1), iv(2)})}});
  const NodeId n2 = *db_->create_node({"B"}, {{"k", iv(2)}});
  const NodeId none = *db_->create_node({"A"}, {});
  const PropKeyId t = *db_->prop_key_id("t");
  const PropKeyId n = *db_->prop_key_or_define("n");
  ASSERT_TRUE(apply(Mutation(Mutation::CreateUniqueConstraint{a_, k_})));
  ASSERT_TRUE(apply(Mutation(Mutation::CreateElementUniqueConstraint{a_, t})));
  ASSERT_TRUE(apply(Mutation(Mutation::CreateGroupUniqueConstraint{k_, {a_, b_}})));
  ASSERT_TRUE(apply(Mutation(Mutation::CreatePropertyTypeConstraint{false, a_.value, n, "LIST<INTEGER NOT NULL>"})));
  // One count for each of the four constraints; the indexes made to back them are not counted
  // here.
  EXPECT_EQ(db_->stats().constraints_added, 4u);

  // The value 1 breaks both the unique constraint on A and the group over A and B. The text pins
  // down that the label's own constraint is the one reported.
  EXPECT_EQ(text_of(db_->set_node_prop(none, "k", iv(1))),
            "uniqueness violation: another node already has :A(k) = 1");
  // One shared element is enough: 3 is free, but 2 is already in the first node's list [1, 2].
  EXPECT_EQ(text_of(db_->set_node_prop(none, "t", Value::list({iv(3), iv(2)}))),
            "element uniqueness violation: another node already has 2 as an element of :A(t)");
  // No node under A has k = 2, so the unique constraint on A lets this pass and only the group
  // refuses it, because the node under B holds the value.
  EXPECT_EQ(text_of(db_->set_node_prop(none, "k", iv(2))),
            fmt::format("group uniqueness violation: another node ({}) already has k = 2 within the label group",
                        n2.value));
  EXPECT_EQ(text_of(db_->set_node_prop(none, "n", Value::list({iv(1), Value::float64(2.5)}))),
            "property `n` on :A must be LIST<INTEGER NOT NULL> (property type constraint), but the value is LIST");
  // NOT NULL applies to the elements, so a null inside the list is refused, while the empty list
  // on the next line has no element that could break the type.
  EXPECT_FALSE(db_->set_node_prop(none, "n", Value::list({iv(1), Value::null()})));
  EXPECT_TRUE(db_->set_node_prop(none, "n", Value::list({})));
  // Gaining a label checks the node's properties against it.
  EXPECT_EQ(text_of(db_->add_label(n2, "A")), "ok");  // k = 2 is free under A
  EXPECT_EQ(text_of(db_->add_label(n1, "B")), "ok");  // its own value under both labels
  // Without a label the node falls under neither the unique nor the group constraint, so a second
  // k = 1 is accepted. Adding A is what brings it under the rule.
  const NodeId n3 = *db_->create_node({}, {{"k", iv(1)}});
  EXPECT_EQ(text_of(db_->add_label(n3, "A")), "uniqueness violation: another node already has :A(k) = 1");
  EXPECT_TRUE(db_->set_node_prop(n1, "k", iv(1)));  // unchanged
  EXPECT_TRUE(db_->set_node_prop(n1, "t", Value::list({iv(2), iv(2)})));  // its own element twice
  // The first dereference is for the result, the second level is the optional value: the lookup
  // succeeds and finds no k, although two writes of it were tried and refused.
  EXPECT_EQ(*db_->node_property(none, k_), std::nullopt);
}

// A constraint dropped leaves its backing index; replay re-applies a logged
// constraint without validating it again.
TEST_P(SchemaTest, DroppingAConstraintKeepsItsIndexAndReopenRestoresSchema) {
  ASSERT_TRUE(db_->create_node({"A"}, {{"k", iv(1)}}));
  ASSERT_TRUE(apply(Mutation(Mutation::CreateUniqueConstraint{a_, k_})));
  ASSERT_TRUE(apply(Mutation(Mutation::DropUniqueConstraint{a_, k_})));
  EXPECT_TRUE(db_->hash_indexes().has_hash_index(a_, k_));
  // Creating the constraint again has to work on top of the index that the drop left in place.
  ASSERT_TRUE(apply(Mutation(Mutation::CreateUniqueConstraint{a_, k_})));
  // The old Database is destroyed before the path is opened again. Assigning directly would call
  // must_open while the old one was still alive. The checks below go on using a_ and k_ from
  // before, so they also need the names to keep their ids over a reopen.
  db_.reset();
  db_ = testing::must_open(tmp_ / "db", GetParam());
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->constraints().has_unique(a_, k_));
  EXPECT_EQ(db_->indexed_prop_keys().count(k_), 1u);
  const NodeId other = *db_->create_node({"A"}, {});
  // Shows that the restored constraint is enforced and that its index again holds the value 1
  // written before the reopen.
  EXPECT_FALSE(db_->set_node_prop(other, "k", iv(1)));
  // As a bare mutation the drop goes through even though the unique constraint is still there. The
  // refusal for an index that backs a constraint is checked on schema().drop_index in the second
  // suite.
  ASSERT_TRUE(apply(Mutation(Mutation::DropIndex{a_, k_})));
  EXPECT_FALSE(db_->hash_indexes().has_hash_index(a_, k_));
}

// Spatial index definitions are held by their kind: a second declaration of
// the name on another property is refused with the kind's error, and later
// definitions still apply.
TEST_P(SchemaTest, SpatialIndexDefinitionsAreHeldByTheirKind) {
  const PropKeyId other = *db_->prop_key_or_define("other");
  ASSERT_TRUE(apply(Mutation(Mutation::CreateSpatialIndex{"s", a_, k_})));
  EXPECT_EQ(text_of(apply(Mutation(Mutation::CreateSpatialIndex{"s", a_, other}))),
            "Spatial.InvalidOptions: spatial index name already covers another property");
  // The refused second declaration added no entry, so position 0 is the definition on k.
  ASSERT_EQ(db_->schema().indexes().size(), 1u);
  EXPECT_EQ(db_->schema().indexes()[0].kind, "spatial");
  ASSERT_TRUE(apply(Mutation(Mutation::DropSpatialIndex{"s"})));
  EXPECT_TRUE(db_->schema().indexes().empty());
  ASSERT_TRUE(apply(Mutation(Mutation::CreateIndex{a_, k_})));
  EXPECT_TRUE(db_->hash_indexes().has_hash_index(a_, k_));
}

// A dump gives each kind's definitions in their fixed places around the
// constraints, whatever order they were made in.
TEST_P(SchemaTest, ADumpPlacesEachKindsDefinitionsAroundTheConstraints) {
  const RelTypeId r = *db_->rel_type_or_define("R");
  // One mutation of each kind, nearly in the reverse of the order the dump gives. With no nodes
  // stored, none of them can be refused over data. The positions in this list are what the
  // expected order below refers to.
  const std::vector<Mutation> made = {
      Mutation(Mutation::CreateVectorIndex{"v", a_, k_, 0, 0}),
      Mutation(Mutation::CreatePointIndex{"p", a_, k_}),
      Mutation(Mutation::CreateFulltextIndex{a_, k_, std::nullopt}),
      Mutation(Mutation::CreateExistenceConstraint{b_, k_}),
      Mutation(Mutation::CreateRelIndex{r, k_}),
      Mutation(Mutation::CreateElementIndex{a_, k_}),
      Mutation(Mutation::CreateCompositeRangeIndex{a_, {k_}}),
      Mutation(Mutation::CreateCompositeIndex{a_, {k_}}),
      Mutation(Mutation::CreateRangeIndex{a_, k_}),
      Mutation(Mutation::CreateIndex{a_, k_}),
  };
  for (const Mutation& m : made) ASSERT_TRUE(apply(m)) << debug_string(m);
  const auto dumped = db_->dumps().all_mutations();
  ASSERT_TRUE(dumped);
  std::vector<std::size_t> schema;
  // The dump may hold other mutations, such as the name definitions, so only those equal to one in
  // the list are kept. Each is reduced to its variant index, which is enough to tell them apart
  // because no kind occurs twice.
  for (const Mutation& m : *dumped) {
    if (std::find(made.begin(), made.end(), m) != made.end()) schema.push_back(m.index());
  }
  std::vector<std::size_t> want;
  // Positions in the list above: hash (9), range, composite, composite range, element and
  // relationship index (4) come before the existence constraint (3); fulltext (2), vector (0) and
  // point (1) come after it.
  for (std::size_t i : {9, 8, 7, 6, 5, 4, 3, 2, 0, 1}) want.push_back(made[i].index());
  EXPECT_EQ(schema, want);
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb

namespace qdb {
namespace QDB_FILE_LOCAL {

class IndexDefinitionTest : public testing::ResidentDbTest {};

// Drops look names up without defining them and answer whether an index
// went; the two backing a constraint refuse.
TEST_F(IndexDefinitionTest, DropsAnswerWhetherAnIndexWentAndRefuseConstraintBackedOnes) {
  // The fallback given to value_or is the opposite of the expected answer throughout this test, so
  // an error cannot pass for it: a failed drop would give true here, not false.
  EXPECT_EQ(db_->schema().drop_index("Never", "used").value_or(true), false);
  EXPECT_FALSE(db_->label_id("Never"));
  EXPECT_FALSE(db_->prop_key_id("used"));

  // Creating by name also defines the label and the key, which is why the lookups on the next line
  // can be dereferenced.
  ASSERT_TRUE(db_->schema().create_index("A", "k"));
  ASSERT_TRUE(db_->record_mutation(Mutation(Mutation::CreateUniqueConstraint{*db_->label_id("A"), *db_->prop_key_id("k")})));
  const auto refused = db_->schema().drop_index("A", "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot drop index on :A(k): it backs a uniqueness constraint; drop the constraint first");
  EXPECT_TRUE(db_->hash_indexes().has_hash_index(*db_->label_id("A"), *db_->prop_key_id("k")));

  // A group spanning the label also holds the index.
  ASSERT_TRUE(db_->schema().create_index("B", "g"));
  ASSERT_TRUE(db_->record_mutation(
      Mutation(Mutation::CreateGroupUniqueConstraint{*db_->prop_key_id("g"), {*db_->label_id("B")}})));
  EXPECT_FALSE(db_->schema().drop_index("B", "g"));

  ASSERT_TRUE(db_->schema().create_element_index("A", "t"));
  ASSERT_TRUE(db_->record_mutation(
      Mutation(Mutation::CreateElementUniqueConstraint{*db_->label_id("A"), *db_->prop_key_id("t")})));
  const auto element = db_->schema().drop_element_index("A", "t");
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().text(),
            "cannot drop element index on :A(t): it backs an element uniqueness constraint; drop the constraint first");

  ASSERT_TRUE(db_->schema().create_composite_index("A", {"x", "y"}));
  // The order of the properties is part of a composite index's identity: (y, x) does not find the
  // index on (x, y).
  EXPECT_EQ(db_->schema().drop_composite_index("A", {"y", "x"}).value_or(true), false);
  EXPECT_EQ(db_->schema().drop_composite_index("A", {"x", "y"}).value_or(false), true);
  EXPECT_EQ(db_->schema().drop_composite_index("A", {"x", "y"}).value_or(true), false);

  ASSERT_TRUE(db_->schema().create_point_index("Places", "A", "loc"));
  // Index names are matched by case, so "places" removes nothing and "Places" is still there for
  // the next line.
  EXPECT_EQ(db_->schema().drop_point_index("places").value_or(true), false);
  EXPECT_EQ(db_->schema().drop_point_index("Places").value_or(false), true);

  ASSERT_TRUE(db_->schema().create_range_index("A", "r"));
  EXPECT_EQ(db_->schema().drop_range_index("A", "r").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_range_index("A", "r").value_or(true), false);
  ASSERT_TRUE(db_->schema().create_fulltext_index("A", "body", std::string("english")));
  EXPECT_EQ(db_->schema().drop_fulltext_index("A", "body").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_vector_index("v").value_or(true), false);
  EXPECT_EQ(db_->schema().drop_spatial_index("s").value_or(true), false);
  ASSERT_TRUE(db_->schema().create_spatial_index("s", "A", "shape"));
  EXPECT_EQ(db_->schema().drop_spatial_index("s").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_spatial_index("s").value_or(true), false);
}

// Declaring a relationship index twice records one create; declaring a hash
// index twice records two, and the second backfills nothing.
TEST_F(IndexDefinitionTest, RepeatedCreates) {
  const NodeId a = *db_->create_node({}, {});
  // The relationship exists before its index does, so finding it below proves the backfill. It may
  // start and end at the same node.
  const RelId r = *db_->create_rel("R", a, a, {{"w", iv(3)}});
  (void)db_->take_stats();
  ASSERT_TRUE(db_->schema().create_rel_index("R", "w"));
  ASSERT_TRUE(db_->schema().create_rel_index("R", "w"));
  // Taking the stats also resets them: the two hash creates further down are counted as 2, not 3.
  EXPECT_EQ(db_->take_stats().indexes_added, 1u);
  // With both bounds left open the seek covers the whole index. A single hit for the relationship
  // shows that the repeated create did not enter it twice.
  const auto found = db_->rel_indexes().rel_seek(*db_->rel_type_id("R"), *db_->prop_key_id("w"), std::nullopt,
                                                  std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, std::vector<RelId>{r});
  ASSERT_TRUE(db_->schema().create_index("A", "k"));
  ASSERT_TRUE(db_->schema().create_index("A", "k"));
  EXPECT_EQ(db_->take_stats().indexes_added, 2u);
  ASSERT_TRUE(db_->schema().create_vector_index("v", "A", "emb", 3, 0));
  EXPECT_EQ(db_->schema().drop_vector_index("v").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_vector_index("v").value_or(true), false);
}

}  // namespace
}  // namespace qdb
