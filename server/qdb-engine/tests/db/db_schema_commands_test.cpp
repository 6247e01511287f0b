/*
 * Runs schema commands (constraints, range, composite, fulltext and vector indexes) against a real
 * on-disk database and checks what they record, what they change, and what rollback and reopen
 * leave behind. Tests reach the commands through `db_->schema()`, then read the outcome from the
 * constraint and index registries, from pending mutations or from query results. The fixture owns
 * one temporary directory and one database per test, and `reopen()` closes and opens that same
 * directory so that state must come back from storage. The vector index test goes further,
 * comparing the index with an expectation rebuilt from node data after each phase: written,
 * reopened, loaded and repaired.
 */
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/index_queries.h"
#include "db_test_util.h"
#include "paged/paged_graph.h"
#include "temp_dir.h"
#include "index/constraint_registry.h"
#include "index/property_type.h"
#include "index/range_index.h"
#include "index/vector_index.h"
#include "storage/commit_log.h"
#include "storage/record_loc.h"
#include "db/dumps.h"
#include "db/schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

class SchemaCommandTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override { reopen(); }
  // Destroys the current database before opening the directory again, so two instances never hold
  // it at once. References and pointers taken from the old `db_` are dead after this call. A
  // failed assertion here returns from this helper only, not from the calling test.
  void reopen() {
    db_.reset();
    db_ = testing::must_open(tmp_ / "db", GetParam());
    ASSERT_TRUE(db_);
  }
  // Dereferences without a check, so the name must already be defined. Tests that expect a name to
  // be absent call `label_id` or `prop_key_id` on the database instead.
  LabelId label(std::string_view n) const { return *db_->label_id(n); }
  PropKeyId key(std::string_view n) const { return *db_->prop_key_id(n); }
  static std::string text_of(const Result<>& r) { return r ? std::string("ok") : r.error().text(); }
  // The mutations the command records, seen inside a unit rolled back after.
  template <class F>
  std::vector<Mutation> recorded(F&& command) {
    // The pending list is copied before the rollback discards the unit. An ASSERT failing inside
    // `command` leaves only that lambda, so the rollback still runs and the unit doesn't stay
    // open. Names defined by the command are taken back too, which lets a test record a command
    // first and then run it for real.
    EXPECT_TRUE(db_->begin_unit());
    command();
    std::vector<Mutation> out = db_->pending();
    EXPECT_TRUE(db_->rollback_unit());
    return out;
  }

  // Declared before `db_`, so it is destroyed after it: the database closes while its directory
  // still exists.
  TempDir tmp_;
  std::unique_ptr<Database> db_;
};

TEST_P(SchemaCommandTest, NamesAreDefinedInOrderAndDropsAnswerWhetherSomethingWent) {
  // The property first, then each label in list order.
  const auto ms = recorded([&] { ASSERT_TRUE(db_->schema().create_group_unique_constraint({"B", "A", "B"}, "p")); });
  // One property, two labels and the constraint itself. The second "B" is already defined by then,
  // so it adds no definition.
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_TRUE(ms[0].is<Mutation::DefinePropKey>());
  EXPECT_EQ(std::get<Mutation::DefineLabel>(ms[1].op).name, "B");
  EXPECT_EQ(std::get<Mutation::DefineLabel>(ms[2].op).name, "A");
  // The recorded list keeps the caller's order and the repeat: B became 0 and A became 1, giving
  // {0, 1, 0}. The registry collapses the repeat later, which is why the group has two labels and
  // not three.
  EXPECT_EQ(std::get<Mutation::CreateGroupUniqueConstraint>(ms[3].op).labels,
            (std::vector<LabelId>{LabelId(0), LabelId(1), LabelId(0)}));

  ASSERT_TRUE(db_->schema().create_group_unique_constraint({"B", "A", "B"}, "p"));
  EXPECT_EQ(db_->constraints().group_unique_labels(key("p"))->size(), 2u);

  // Drops of names never defined record nothing and define nothing.
  EXPECT_EQ(db_->schema().drop_unique_constraint("Nope", "p").value_or(true), false);
  // `value_or` is given the opposite of the expected answer in these checks, so an error result
  // fails them just as a wrong answer does.
  EXPECT_EQ(db_->schema().drop_existence_constraint("A", "nope").value_or(true), false);
  EXPECT_EQ(db_->schema().drop_node_key_constraint("A", {"p", "nope"}).value_or(true), false);
  EXPECT_EQ(db_->schema().drop_element_unique_constraint("A", "nope").value_or(true), false);
  EXPECT_EQ(db_->schema().drop_property_type_constraint(true, "A", "p").value_or(true), false);
  EXPECT_FALSE(db_->label_id("Nope"));
  EXPECT_FALSE(db_->prop_key_id("nope"));

  // Only undefined labels: the group stays whole.
  EXPECT_EQ(db_->schema().drop_group_unique_constraint({"X", "Y"}, "p").value_or(true), false);
  EXPECT_EQ(db_->constraints().group_unique_labels(key("p"))->size(), 2u);
  EXPECT_TRUE(recorded([&] { (void)db_->schema().drop_group_unique_constraint({"X"}, "p"); }).empty());

  // A single-label drop takes the label out of the group and keeps the rest.
  EXPECT_EQ(db_->schema().drop_unique_constraint("A", "p").value_or(false), true);
  // A was constrained only through the group, so the single-label drop had to fall back to it.
  EXPECT_EQ(db_->constraints().group_unique_labels(key("p")), std::vector<LabelId>{label("B")});
  // Both in `unique` and in the group: only the `unique` entry goes.
  ASSERT_TRUE(db_->schema().create_unique_constraint("B", "p"));
  EXPECT_EQ(db_->schema().drop_unique_constraint("B", "p").value_or(false), true);
  EXPECT_FALSE(db_->constraints().has_unique(label("B"), key("p")));
  EXPECT_TRUE(db_->constraints().label_in_group_unique(label("B"), key("p")));
  // The undefined X is skipped and B is still dropped. B was the last label, so the whole group
  // entry disappears and the lookup below finds nothing.
  EXPECT_EQ(db_->schema().drop_group_unique_constraint({"X", "B"}, "p").value_or(false), true);
  EXPECT_FALSE(db_->constraints().group_unique_labels(key("p")));

  // Node keys and composite-range indexes are named in their own order.
  ASSERT_TRUE(db_->schema().create_node_key_constraint("A", {"x", "y"}));
  ASSERT_TRUE(db_->schema().create_composite_range_index("A", {"x", "y"}));
  // {"y", "x"} doesn't match a key created as {"x", "y"}. The drops in the original order then
  // return true, which shows the mismatched ones removed nothing.
  EXPECT_EQ(db_->schema().drop_node_key_constraint("A", {"y", "x"}).value_or(true), false);
  EXPECT_EQ(db_->schema().drop_composite_range_index("A", {"y", "x"}).value_or(true), false);
  EXPECT_EQ(db_->schema().drop_node_key_constraint("A", {"x", "y"}).value_or(false), true);
  EXPECT_EQ(db_->schema().drop_composite_range_index("A", {"x", "y"}).value_or(false), true);
  EXPECT_TRUE(db_->constraints().node_key().empty());

  ASSERT_TRUE(db_->schema().create_existence_constraint("A", "x"));
  ASSERT_TRUE(db_->schema().create_element_unique_constraint("A", "t"));
  EXPECT_EQ(db_->schema().drop_existence_constraint("A", "x").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_element_unique_constraint("A", "t").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_existence_constraint("A", "x").value_or(true), false);
  EXPECT_TRUE(db_->constraints().existence().empty());
  EXPECT_TRUE(db_->constraints().element_unique().empty());
}

TEST_P(SchemaCommandTest, PropertyTypeConstraints) {
  const PropertyType str = *parse_property_type("STRING");
  const PropertyType integer = *parse_property_type("INTEGER");
  ASSERT_TRUE(db_->schema().create_property_type_constraint(false, "A", "p", str));
  // The same type again records nothing; another type is refused.
  EXPECT_TRUE(recorded([&] { ASSERT_TRUE(db_->schema().create_property_type_constraint(false, "A", "p", str)); }).empty());
  EXPECT_EQ(text_of(db_->schema().create_property_type_constraint(false, "A", "p", integer)),
            "`p` on :A is already constrained to STRING; drop that constraint first");
  // A relationship type of the same name is a separate pair.
  ASSERT_TRUE(db_->schema().create_property_type_constraint(true, "A", "p", integer));
  EXPECT_EQ(db_->constraints().node_property_type_of(label("A"), key("p")), str);
  // The leading `true` selects relationship types, whose names are separate from labels: "A"
  // carries STRING as a label and INTEGER as a relationship type. Dropping the relationship side
  // below leaves the node side in force.
  EXPECT_EQ(db_->constraints().rel_property_type_of(*db_->rel_type_id("A"), key("p")), integer);
  EXPECT_EQ(db_->schema().drop_property_type_constraint(true, "A", "p").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_property_type_constraint(true, "A", "p").value_or(true), false);
  EXPECT_TRUE(db_->constraints().node_property_type_of(label("A"), key("p")));
  const NodeId n = *db_->create_node({"A"}, {});
  // The node constraint still stands, so an integer is refused for the STRING property.
  EXPECT_FALSE(db_->set_node_prop(n, "p", iv(1)));
}

TEST_P(SchemaCommandTest, NodeKeyScanReportsTheFirstFinding) {
  const LabelId a = *db_->label_or_define("A");
  const LabelId empty = *db_->label_or_define("Empty");
  const PropKeyId x = *db_->prop_key_or_define("x");
  const PropKeyId y = *db_->prop_key_or_define("y");
  // The outer dereference unwraps the result and the inner optional holds the finding. With no
  // nodes under the label there is nothing to report.
  EXPECT_EQ(*db_->schema().find_node_key_violation(empty, {x}), std::nullopt);
  const NodeId lacking = *db_->create_node({"A"}, {{"x", iv(1)}});
  const NodeId first = *db_->create_node({"A"}, {{"x", iv(1)}, {"y", iv(2)}});
  const NodeId second = *db_->create_node({"A"}, {{"x", iv(1)}, {"y", iv(2)}});
  // `lacking` has x but no y, and it is reported ahead of the duplicate (1, 2) pair that the two
  // later nodes form.
  EXPECT_EQ(*db_->schema().find_node_key_violation(a, {x, y}), fmt::format("node {} lacks a key property", lacking.value));
  // Over x alone all three nodes hold 1 and none lacks the key. The scan names the node that
  // repeats an earlier tuple, so it is `first`, which collides with `lacking`.
  EXPECT_EQ(*db_->schema().find_node_key_violation(a, {x}), fmt::format("a duplicate key tuple exists (node {})", first.value));
  ASSERT_TRUE(db_->delete_node(lacking));
  // With `lacking` gone, `first` is the earlier holder of (1, 2) and `second` is the one reported.
  EXPECT_EQ(*db_->schema().find_node_key_violation(a, {x, y}), fmt::format("a duplicate key tuple exists (node {})", second.value));
  // An Int and a Float of the same number are different values.
  ASSERT_TRUE(db_->set_node_prop(second, "y", Value::float64(2.0)));
  EXPECT_EQ(*db_->schema().find_node_key_violation(a, {x, y}), std::nullopt);
  // The tuples (1, 2) and (1, 2.0) differ, but over x alone both nodes still hold 1. The command
  // wraps the scan's finding in its error and must leave no key registered.
  EXPECT_EQ(text_of(db_->schema().create_node_key_constraint("A", {"x"})),
            fmt::format("cannot create node key on :A: a duplicate key tuple exists (node {})", second.value));
  EXPECT_TRUE(db_->constraints().node_key().empty());
  ASSERT_TRUE(db_->schema().create_node_key_constraint("A", {"x", "y"}));
}

// Schema changes made in an explicit unit are taken back by its rollback,
// with the data changes of the same unit, and never reach the log.
TEST_P(SchemaCommandTest, RollingBackAUnitUndoesItsSchemaChanges) {
  const NodeId n1 = *db_->create_node({"A"}, {{"k", iv(1)}, {"e", Value::list({iv(1), iv(2), iv(3)})}});
  ASSERT_TRUE(db_->schema().create_existence_constraint("A", "k"));
  ASSERT_TRUE(db_->schema().create_property_type_constraint(false, "A", "s", *parse_property_type("STRING")));
  ASSERT_TRUE(db_->schema().create_range_index("A", "k"));
  ASSERT_TRUE(db_->schema().create_vector_index("emb", "A", "e", 3, 1));
  ASSERT_TRUE(db_->schema().create_group_unique_constraint({"B"}, "g"));
  const LabelId a = label("A");
  const PropKeyId k = key("k");
  const std::set<PropKeyId> indexed_before = db_->indexed_prop_keys();
  // Dumps the schema as sorted text, so two dumps compare equal whatever order the entries come
  // out in. It reads the live database on each call and is used again after the rollback and after
  // the reopen.
  const auto schema_before = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->dumps().dump_schema([&](Mutation m) -> Result<> {
      out.push_back(debug_string(m));
      return {};
    }));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = schema_before();

  // The unit mixes creates, drops, a data write and a drop followed by a create under the same
  // name, so undoing it has to work across all of them.
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->schema().create_unique_constraint("A", "k"));
  ASSERT_TRUE(db_->schema().create_node_key_constraint("A", {"k"}));
  ASSERT_TRUE(db_->schema().create_element_unique_constraint("A", "e"));
  ASSERT_TRUE(db_->schema().create_group_unique_constraint({"A", "B", "C"}, "g"));
  ASSERT_TRUE(db_->schema().create_composite_range_index("A", {"k", "s"}));
  ASSERT_TRUE(db_->schema().create_fulltext_index("A", "txt", std::nullopt));
  EXPECT_EQ(db_->schema().drop_existence_constraint("A", "k").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_property_type_constraint(false, "A", "s").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_range_index("A", "k").value_or(false), true);
  EXPECT_EQ(db_->schema().drop_vector_index("emb").value_or(false), true);
  // The value changes while the range index is dropped, so the rollback must bring back both the
  // old value and an index that covers the node.
  ASSERT_TRUE(db_->set_node_prop(n1, "k", iv(5)));
  // Reuses the name "emb" with different settings. Rollback has to remove this index and bring
  // back the earlier one, which the similarity check after the rollback tells apart.
  ASSERT_TRUE(db_->schema().create_vector_index("emb", "A", "e", 0, 0));
  // Changes are visible inside the unit before any commit.
  EXPECT_TRUE(db_->constraints().has_unique(a, k));
  EXPECT_FALSE(db_->range_indexes().has_range_index(a, k));
  ASSERT_TRUE(db_->rollback_unit());

  EXPECT_EQ(schema_before(), before);
  EXPECT_EQ(db_->indexed_prop_keys(), indexed_before);
  // C was defined only as a side effect of the group constraint in the unit, so its definition
  // goes as well.
  EXPECT_FALSE(db_->label_id("C"));
  // The restored indexes hold the data as it is again.
  const auto range = db_->range_indexes().range_seek(a, k, std::nullopt, std::nullopt);
  ASSERT_TRUE(range && *range);
  EXPECT_EQ(**range, std::vector<NodeId>{n1});
  const auto near = db_->index_queries().vector_nearest("emb", 3, {1, 2, 3}, std::nullopt);
  ASSERT_TRUE(near);
  // Three hits are asked for, but only n1 has the property, so one comes back.
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ(db_->vector_indexes().find("emb")->similarity, VectorSimilarity::Euclidean);
  // No constraint of the unit holds any more.
  EXPECT_TRUE(db_->create_node({"A"}, {{"k", iv(1)}, {"e", Value::list({iv(3)})}}));

  // Anything from the rolled-back unit that had reached the log would show up as a schema
  // difference after this.
  reopen();
  EXPECT_EQ(schema_before(), before);
}

// A vector index created over existing nodes finds them, follows every kind
// of write, and comes back from a reopen.
TEST_P(SchemaCommandTest, VectorIndexFollowsTheData) {
  // A fixed seed keeps the writes and queries repeatable from run to run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  auto random_vector = [&] {
    return Value::list({Value::float64(unit(rng)), Value::float64(unit(rng)), Value::float64(unit(rng)),
                        Value::float64(unit(rng))});
  };
  std::vector<NodeId> nodes;
  ASSERT_TRUE(db_->begin_unit());
  for (int i = 0; i < 500; ++i) {
    // Every fifth node is a B: 100 of the 500, leaving the 400 A nodes the new index must find.
    nodes.push_back(*db_->create_node({i % 5 == 0 ? "B" : "A"}, {{"e", random_vector()}}));
  }
  ASSERT_TRUE(db_->commit_unit());
  ASSERT_TRUE(db_->schema().create_vector_index("emb", "A", "e", 4, 1));
  EXPECT_EQ(db_->vector_indexes().find("emb")->size(), 400u);
  EXPECT_TRUE(db_->indexed_prop_keys().contains(key("e")));

  ASSERT_TRUE(db_->begin_unit());
  for (int i = 0; i < 300; ++i) {
    const NodeId n = nodes[rng() % nodes.size()];
    // Nodes are picked at random, so an operation can meet a node already in the target state,
    // such as removing a label it lacks, and must still succeed. Between them the cases move nodes
    // in and out of the index through the value and through the label. The default case does both,
    // so its node is certain to be a member afterwards.
    switch (rng() % 6) {
      case 0:
        ASSERT_TRUE(db_->set_node_prop(n, "e", random_vector()));
        break;
      case 1:
        // Neither a string nor a two-element list fits this index, so the write must succeed and
        // take the node out of it.
        ASSERT_TRUE(db_->set_node_prop(n, "e", rng() % 2 ? sv("none") : Value::list({iv(1), iv(2)})));
        break;
      case 2:
        ASSERT_TRUE(db_->remove_node_prop(n, "e"));
        break;
      case 3:
        ASSERT_TRUE(db_->add_label(n, "A"));
        break;
      case 4:
        ASSERT_TRUE(db_->remove_label(n, "A"));
        break;
      default:
        ASSERT_TRUE(db_->set_node_prop(n, "e", random_vector()));
        ASSERT_TRUE(db_->add_label(n, "A"));
        break;
    }
  }
  ASSERT_TRUE(db_->commit_unit());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(db_->delete_node(nodes.back()));
    // `nodes` must list only living nodes, because the checks below read the properties and labels
    // of each one.
    nodes.pop_back();
  }

  // Gives an empty vector when the property is missing or isn't a list.
  auto vector_of = [&](NodeId n) {
    std::vector<double> vec;
    const std::optional<Value> e = *db_->node_property(n, key("e"));
    if (e && e->kind() == Value::Kind::List) {
      for (const Value& c : e->as_list()) vec.push_back(c.kind() == Value::Kind::Float ? c.as_float() : 0.0);
    }
    return vec;
  };
  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    std::set<NodeId> want;
    for (NodeId n : nodes) {
      const auto labels = *db_->node_labels(n);
      const auto e = *db_->node_property(n, key("e"));
      // Membership is worked out from the data alone, without asking the index. Testing only the
      // first element is enough because the four-element lists written here hold floats
      // throughout.
      if (std::find(labels.begin(), labels.end(), label("A")) != labels.end() && e && e->kind() == Value::Kind::List && e->as_list().size() == 4 &&
          e->as_list()[0].kind() == Value::Kind::Float) {
        want.insert(n);
      }
    }
    const VectorIndex* index = db_->vector_indexes().find("emb");
    ASSERT_NE(index, nullptr);
    std::set<NodeId> members;
    for (std::uint64_t id : index->ids()) members.insert(NodeId(id));
    EXPECT_EQ(members, want);
    ASSERT_GE(want.size(), kVectorGraphMin);  // the graph answers, not a scan
    // Every hit carries the score of the node's current vector; the graph
    // finds nearly all of the exact top ten.
    std::size_t found = 0, asked = 0;
    for (int q = 0; q < 20; ++q) {
      const std::vector<double> query = {unit(rng), unit(rng), unit(rng), unit(rng)};
      std::vector<VectorHit> exact;
      for (NodeId n : want) {
        // The reference ranking scores each member directly, so it doesn't depend on the graph.
        exact.push_back({n, static_cast<float>(*vector_similarity(VectorSimilarity::Euclidean, query, vector_of(n)))});
      }
      sort_ranked_hits(exact);
      exact.resize(10);
      const auto got = db_->index_queries().vector_nearest("emb", 10, query, std::nullopt);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 10u);
      for (const IndexHit& h : *got) {
        const auto score = vector_similarity(VectorSimilarity::Euclidean, query, vector_of(h.node));
        ASSERT_TRUE(score) << h.node.value;
        EXPECT_FLOAT_EQ(static_cast<float>(h.score), static_cast<float>(*score));
        // Adds 1 when the hit is among the exact ten and 0 otherwise, since a node appears there
        // once at most.
        found += std::count_if(exact.begin(), exact.end(), [&](const VectorHit& x) { return x.node == h.node; });
      }
      asked += 10;
    }
    // Twenty queries of ten hits make 200 asked, so at least 190 must match the exact answer. The
    // graph search is approximate, and demanding all 200 would be too strict.
    EXPECT_GE(found * 100, asked * 95);
  };
  check("written");
  reopen();
  check("reopened");
  if (GetParam() == StorageEngine::Paged) {
    // Written to the page store, the index is loaded from its tables at the
    // next open rather than refilled.
    auto flush = [&] {
      auto* graph = const_cast<PagedGraph*>(db_->paged_graph());
      // The watermark is raised to one below the log's next LSN before the flush, so the flush
      // covers what has been logged so far. The vector indexes are passed along to be written in
      // the same flush as the graph.
      graph->raise_watermark(db_->commit_log()->next_lsn() - 1);
      FlushableStore* stores[] = {&db_->vector_indexes()};
      ASSERT_TRUE(graph->flush(std::nullopt, stores));
    };
    flush();
    reopen();
    check("loaded");
    // An undamaged load must report no repairs, which gives the count of one below its meaning.
    EXPECT_TRUE(db_->schema().take_index_repairs().empty());

    // A damaged graph record is reported and the graph rebuilt: no vector
    // leaves the index.
    auto* index = const_cast<VectorIndex*>(db_->vector_indexes().find("emb"));
    // `std::get` throws unless the index uses the paged store, which holds only inside this
    // engine's branch. Both `index` and `store` dangle once `reopen()` destroys the database.
    auto& store = std::get<PagedVectorStore>(index->store);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
    // Overwrites the adjacency record of one member and leaves its vector alone. The flush then
    // persists the damage so that the next open meets it.
    store.adjacency.put(*store.members.begin(), garbage);
    flush();
    reopen();
    const auto repairs = db_->schema().take_index_repairs();
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].kind(), EngineError::Kind::Corrupt);
    // The same membership, score and recall checks must pass on the rebuilt graph.
    check("repaired");
    // Damage that can be rebuilt from the vectors must not put the storage as a whole into the
    // failed state.
    EXPECT_FALSE(db_->storage_guard().failed());
  }
  EXPECT_EQ(db_->schema().drop_vector_index("emb").value_or(false), true);
  // "emb" was the only index on this property, so dropping it also takes the key out of the
  // indexed set.
  EXPECT_FALSE(db_->indexed_prop_keys().contains(key("e")));
}

// Each test above runs once per listed engine, and the engine's name becomes the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaCommandTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
