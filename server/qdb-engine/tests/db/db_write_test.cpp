/*
 * Writes nodes, relationships, labels and properties through a Database and checks what reads
 * back, from the live object and from one opened again on the same directory. The parameterised
 * tests run under the Resident, Hybrid and Paged engines and share one set of expectations, given
 * as literals or as a model map kept in step with the writes. Tests that reopen destroy the first
 * Database before opening the next, by ending its scope or by reset(). The plain tests at the end
 * look closer, at the undo log, the pending list and single mutations, or use a volatile database.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db/index_queries.h"
#include "db_test_util.h"
#include "index/hash_index.h"
#include "temp_dir.h"
#include "storage/commit_log.h"
#include "storage/record_loc.h"
#include "store/bits.h"
#include "store/graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::NodeImage;
using testing::node_image;
using testing::sv;
using testing::TempDir;

// GoogleTest builds a new fixture for each test and each engine, so no test sees another's
// directory. The fixture outlives the locals of the test body, so a Database held there is
// destroyed before tmp_ is.
class DatabaseWriteTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  // The path is the same on each call, so a second open() in one test finds what the first
  // Database wrote.
  std::unique_ptr<Database> open() { return testing::must_open(tmp_ / "db", GetParam()); }
  TempDir tmp_;
};

// Everything acknowledged reads back the same before and after a reopen:
// the log replays into the same state in every engine.
TEST_P(DatabaseWriteTest, WritesReadBackAndSurviveAReopen) {
  // The expected state is declared outside the first database's scope, because the ids it is keyed
  // by are compared again after the reopen.
  std::map<NodeId, NodeImage> nodes;
  std::map<RelId, std::tuple<std::string, NodeId, NodeId, std::map<std::string, Value>>> rels;
  {
    // The enclosing block ends this Database before the loop below opens the directory again.
    auto db = open();
    ASSERT_TRUE(db);
    const NodeId a = *db->create_node({"Person", "Admin"}, {{"name", sv("ann")}, {"age", iv(41)}});
    const NodeId b = *db->create_node({"Person"}, {{"name", sv("bob")}});
    // Created bare, so that its label arrives by a later add_label and an empty node has to come
    // back from the log as well.
    const NodeId c = *db->create_node({}, {});
    const NodeId gone = *db->create_node({"Temp"}, {{"x", iv(1)}});
    const RelId ab = *db->create_rel("KNOWS", a, b, {{"since", iv(2001)}});
    const RelId bc = *db->create_rel("KNOWS", b, c, {});
    const RelId self = *db->create_rel("SELF", c, c, {{"w", Value::float64(0.5)}});
    const RelId doomed = *db->create_rel("TO", gone, a, {{"y", iv(2)}});
    // Two writes to one key: replay must apply them in order and end at 31, not 30.
    ASSERT_TRUE(db->set_node_prop(b, "age", iv(30)));
    ASSERT_TRUE(db->set_node_prop(b, "age", iv(31)));
    ASSERT_TRUE(db->remove_node_prop(a, "age"));
    // Removing a key that no element has succeeds, and it must not define the key as a side
    // effect; the prop_key_id check below would find it.
    ASSERT_TRUE(db->remove_node_prop(a, "never-used"));
    ASSERT_TRUE(db->add_label(c, "Thing"));
    ASSERT_TRUE(db->remove_label(a, "Admin"));
    ASSERT_TRUE(db->set_rel_prop(bc, "w", sv("heavy")));
    ASSERT_TRUE(db->remove_rel_prop(ab, "since"));
    ASSERT_TRUE(db->delete_rel(self));
    // The default for delete_node is to detach. With detach set to false, the call on a node that
    // has relationships is refused, as RefusedWritesLeaveNothingBehind checks.
    ASSERT_TRUE(db->delete_node(gone));  // takes `doomed` with it
    EXPECT_FALSE(db->rel_record(doomed));
    EXPECT_FALSE(db->prop_key_id("never-used"));

    nodes[a] = {{"Person"}, {{"name", sv("ann")}}};
    nodes[b] = {{"Person"}, {{"age", iv(31)}, {"name", sv("bob")}}};
    nodes[c] = {{"Thing"}, {}};
    rels[ab] = {"KNOWS", a, b, {}};
    rels[bc] = {"KNOWS", b, c, {{"w", sv("heavy")}}};
    for (const auto& [id, want] : nodes) EXPECT_EQ(*node_image(*db, id), want);
    // Four nodes were made and one deleted, which leaves 3. Four relationships were made; `self`
    // was deleted directly and `doomed` went with its source node, which leaves 2.
    EXPECT_EQ(db->graph().node_count(), 3u);
    EXPECT_EQ(db->graph().rel_count(), 2u);
  }
  // The second round opens what the first one left, including its own create and delete of a node,
  // so it covers a log that was extended after a replay.
  for (int round = 0; round < 2; ++round) {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->graph().node_count(), 3u);
    EXPECT_EQ(db->graph().rel_count(), 2u);
    for (const auto& [id, want] : nodes) {
      auto got = node_image(*db, id);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, want) << "node " << id.value << " round " << round;
    }
    for (const auto& [id, want] : rels) {
      const auto rec = db->rel_record(id);
      ASSERT_TRUE(rec);
      EXPECT_EQ(testing::rel_type_name(*db, rec->type), std::get<0>(want));
      EXPECT_EQ(rec->source, std::get<1>(want));
      EXPECT_EQ(rec->target, std::get<2>(want));
      std::map<std::string, Value> props;
      const auto rel_props = db->rel_properties(id);
      ASSERT_TRUE(rel_props);
      // Properties come back keyed by id. They are turned into names by trying each defined key,
      // so the comparison does not depend on which ids the keys were given.
      for (const auto& [k, v] : *rel_props) {
        for (const auto& n : db->prop_key_names()) {
          if (db->prop_key_id(n) == k) props.emplace(n, v);
        }
      }
      EXPECT_EQ(props, std::get<3>(want));
    }
    // Tokens stay defined when their last user goes; "New" is the first
    // round's.
    std::vector<std::string> labels{"Admin", "Person", "Temp", "Thing"};
    // Names are listed in sorted order, so "New" belongs between "Admin" and "Person", at index 1.
    if (round > 0) labels.insert(labels.begin() + 1, "New");
    EXPECT_EQ(db->label_names(), labels);
    // A new node after the reopen takes a fresh id or a freed one, never a
    // live one.
    const NodeId fresh = *db->create_node({"New"}, {});
    EXPECT_FALSE(nodes.contains(fresh));
    // Deleting the node brings the count back to 3 for the next round, while its label stays
    // defined.
    ASSERT_TRUE(db->delete_node(fresh));
  }
}

// A refused write leaves nothing behind: no element, no token, nothing in
// the log for the next open to replay.
TEST_P(DatabaseWriteTest, RefusedWritesLeaveNothingBehind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kept outside the block so that the reopened database can be checked for the same nodes.
  NodeId a, b;
  {
    auto db = open();
    ASSERT_TRUE(db);
    a = *db->create_node({"A"}, {{"k", iv(1)}});
    b = *db->create_node({"A"}, {});
    ASSERT_TRUE(db->create_rel("R", a, b, {}));
    // Remembered before the refused writes. A create that failed after taking an id would move
    // this number on, and the check after the loop would see it.
    const NodeId next = db->graph().next_node_id();
    // An empty text means that only the kind of the error is compared. The new names differ from
    // case to case (fresh1, Fresh2, and so on), so a token that leaks into the name lists shows
    // which case defined it.
    struct Case {
      std::string what;
      std::function<Result<>()> op;
      EngineError::Kind kind;
      std::string text;
    };
    // The lambdas capture by reference and run in the loop below, one after another on the same
    // database, so a later case also runs on whatever an earlier one left.
    const Case cases[] = {
        {"property of a missing node", [&] { return db->set_node_prop(NodeId(999), "fresh1", iv(1)); },
         EngineError::Kind::NodeNotFound, ""},
        {"label of a missing node", [&] { return db->add_label(NodeId(999), "Fresh2"); },
         EngineError::Kind::NodeNotFound, ""},
        {"NaN on a new node",
         [&] { return testing::no_value(db->create_node({"Fresh3"}, {{"fresh4", Value::float64(nan)}})); },
         EngineError::Kind::Constraint, "cannot store NaN as the value of 'fresh4': NaN is not equality-comparable"},
        {"NaN in a list",
         [&] {
           // The valid property "ok" comes before the refused one, so a write that defined its
           // tokens as it went would leave "ok" behind. The NaN sits inside a list, and the error
           // still names the property that holds the list.
           return testing::no_value(
               db->create_node({}, {{"ok", iv(1)}, {"fresh5", Value::list({iv(1), Value::float64(nan)})}}));
         },
         EngineError::Kind::Constraint, "cannot store NaN as the value of 'fresh5': NaN is not equality-comparable"},
        {"NaN on an existing node", [&] { return db->set_node_prop(a, "fresh6", Value::float64(nan)); },
         EngineError::Kind::Constraint, "cannot store NaN as the value of 'fresh6': NaN is not equality-comparable"},
        {"NaN on a new relationship",
         [&] { return testing::no_value(db->create_rel("FRESH7", a, b, {{"w", Value::float64(nan)}})); },
         EngineError::Kind::Constraint, "cannot store NaN as the value of 'w': NaN is not equality-comparable"},
        {"relationship to a missing node",
         [&] { return testing::no_value(db->create_rel("FRESH8", a, NodeId(999), {{"fresh9", iv(1)}})); },
         EngineError::Kind::NodeNotFound, ""},
        {"deleting a node with relationships", [&] { return db->delete_node(a, /*detach=*/false); },
         EngineError::Kind::Query, fmt::format("node {} still has relationships; use DETACH DELETE", a.value)},
        {"deleting a missing relationship", [&] { return db->delete_rel(RelId(77)); }, EngineError::Kind::RelNotFound,
         ""},
    };
    for (const Case& c : cases) {
      const auto r = c.op();
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().to_string();
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text) << c.what;
      }
      // A single write outside an explicit unit must not leave a unit open when it fails, or the
      // next begin_unit would be refused.
      EXPECT_FALSE(db->unit_open()) << c.what;
    }
    // All four checks compare with the state before the loop: the same next id, and just the
    // tokens "A", "R" and "k" from the three accepted writes.
    EXPECT_EQ(db->graph().next_node_id(), next);
    EXPECT_EQ(db->label_names(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(db->rel_type_names(), (std::vector<std::string>{"R"}));
    EXPECT_EQ(db->prop_key_names(), (std::vector<std::string>{"k"}));
  }
  // The second open replays the log. A refused write that had been logged would show here as an
  // extra node, relationship or token.
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->graph().node_count(), 2u);
  EXPECT_EQ(db->graph().rel_count(), 1u);
  EXPECT_EQ(db->label_names(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(db->prop_key_names(), (std::vector<std::string>{"k"}));
  EXPECT_EQ(*node_image(*db, a), (NodeImage{{"A"}, {{"k", iv(1)}}}));
}

// Rolling an explicit unit back restores a deleted node under its own id
// with its labels, properties and relationships, and drops the tokens the
// unit defined.
TEST_P(DatabaseWriteTest, RollbackRestoresWhatTheUnitDeleted) {
  auto db = open();
  ASSERT_TRUE(db);
  const NodeId a = *db->create_node({"A"}, {{"k", iv(1)}});
  const NodeId b = *db->create_node({"B"}, {});
  const RelId r1 = *db->create_rel("R", a, b, {{"w", iv(5)}});
  const RelId r2 = *db->create_rel("R", b, a, {});
  ASSERT_TRUE(db->begin_unit());
  // A second begin is refused and must leave the first unit open, since the writes and the
  // rollback below still belong to it.
  const auto again = db->begin_unit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a transaction is already open on this database");
  // The node is changed before it is deleted, so the rollback has to pass through both steps: k
  // went from 1 to 2 and then away, and must come back as 1, not as the 2 it held when deleted.
  ASSERT_TRUE(db->set_node_prop(a, "k", iv(2)));
  ASSERT_TRUE(db->add_label(a, "InUnit"));
  // Takes r1 and r2 with it, one leaving the node and one arriving, so both directions have to be
  // restored.
  ASSERT_TRUE(db->delete_node(a));
  ASSERT_TRUE(db->create_node({"Other"}, {{"z", iv(0)}}));
  EXPECT_FALSE(db->rel_record(r1));
  ASSERT_TRUE(db->rollback_unit());
  EXPECT_FALSE(db->unit_open());
  EXPECT_EQ(*node_image(*db, a), (NodeImage{{"A"}, {{"k", iv(1)}}}));
  EXPECT_EQ(db->rel_record(r1)->source, a);
  EXPECT_EQ(db->rel_record(r2)->target, a);
  // The property of a relationship that was deleted only through its node must come back too.
  EXPECT_EQ(*db->rel_property(r1, *db->prop_key_id("w")), iv(5));
  // "InUnit" and "Other" were defined inside the unit and are gone, while "A" and "B" came before
  // it and stay.
  EXPECT_EQ(db->label_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(db->prop_key_id("z"));
  EXPECT_EQ(db->graph().node_count(), 2u);
  // Nothing of the unit reached the log.
  db.reset();
  // The reset comes first because an assignment alone would run open() while the old Database
  // still existed.
  db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(*node_image(*db, a), (NodeImage{{"A"}, {{"k", iv(1)}}}));
  EXPECT_EQ(db->label_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(db->graph().node_count(), 2u);
}

// A committed unit reaches the log as its net effect.
TEST_P(DatabaseWriteTest, ACommittedUnitLogsItsNetEffect) {
  // Declared outside the block because the log records and the reopened node are both checked by
  // this id.
  NodeId n;
  {
    auto db = open();
    ASSERT_TRUE(db);
    n = *db->create_node({"L"}, {{"keep", iv(0)}});
    ASSERT_TRUE(db->begin_unit());
    // Three writes to one key should leave a single record holding the last value, 3.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->set_node_prop(n, "p", iv(i)));
    // This key goes from 0 to 9 and back to 0. Its net effect is nothing, so no record for it may
    // appear in the second frame.
    ASSERT_TRUE(db->set_node_prop(n, "keep", iv(9)));
    ASSERT_TRUE(db->set_node_prop(n, "keep", iv(0)));
    ASSERT_TRUE(db->commit_unit());
    // The create outside any unit was version 1 and the whole unit is version 2, however many
    // writes it held.
    EXPECT_EQ(db->committed_version(), 2u);
  }
  // Reads the log directly, with the Database already closed, because a reopened database would
  // show just the final state and not which records led to it.
  auto log = CommitLog::recover(posix_file_system(), tmp_ / "db", Durability::Sync);
  ASSERT_TRUE(log);
  std::vector<std::vector<Mutation>> frames;
  // Each decoded frame becomes one list of mutations, so the list index tells the commits apart.
  ASSERT_TRUE((*log)->replay(0, [&](const DecodedFrame& f) -> Result<> {
    frames.emplace_back();
    for (const auto& r : f.records) frames.back().push_back(r.mutation);
    return {};
  }));
  ASSERT_EQ(frames.size(), 2u);
  // The node's writes in order, each token defined before its first use in
  // the same frame (a node made in one step defines its tokens first).
  const auto at = [&](const Mutation& m) { return std::ranges::find(frames[0], m) - frames[0].begin(); };
  // The five records are the two token definitions, CreateNode, AddLabel and SetNodeProp. The
  // order checks below leave open where the definitions stand relative to CreateNode.
  ASSERT_EQ(frames[0].size(), 5u);
  const std::ptrdiff_t create = at(Mutation(Mutation::CreateNode{n}));
  const std::ptrdiff_t label = at(Mutation(Mutation::AddLabel{n, LabelId(0)}));
  const std::ptrdiff_t set = at(Mutation(Mutation::SetNodeProp{n, PropKeyId(0), iv(0)}));
  EXPECT_LT(create, label);
  EXPECT_LT(label, set);
  // A record that is not found gets position 5, the end of the frame. The chain create < label <
  // set < 5 therefore also proves that all three are present, and the two checks after it do the
  // same for the definitions.
  EXPECT_LT(set, 5);
  EXPECT_LT(at(Mutation(Mutation::DefineLabel{"L"})), label);
  EXPECT_LT(at(Mutation(Mutation::DefinePropKey{"keep"})), set);
  // The exact records of the second frame are compared for the other two engines. For Hybrid, the
  // read after the reopen checks the result of the unit instead.
  if (GetParam() != StorageEngine::Hybrid) {
    // The first property write defines "p" after "keep": key ids 0 and 1.
    EXPECT_EQ(frames[1], (std::vector<Mutation>{Mutation(Mutation::DefinePropKey{"p"}),
                                                Mutation(Mutation::SetNodeProp{n, PropKeyId(1), iv(3)})}));
  }
  // Closes the log before the database opens the same directory.
  log->reset();
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(*node_image(*db, n), (NodeImage{{"L"}, {{"keep", iv(0)}, {"p", iv(3)}}}));
}

// After a storage failure every entry refuses work until a reopen.
TEST_P(DatabaseWriteTest, AFailedDatabaseRefusesWork) {
  auto db = open();
  ASSERT_TRUE(db);
  const NodeId n = *db->create_node({}, {{"k", iv(1)}});
  // Puts the guard into its failed state directly. No read or write has really failed, so the
  // stored data is intact for the reopen below.
  db->storage_guard().mark_failed();
  const std::string want(kStorageFailedMessage);
  // The list covers a write to an existing node, a create, the start of a unit and a read. All
  // four must give the same kind and text, so a caller sees one answer whichever entry it used.
  const Result<> results[] = {
      db->set_node_prop(n, "k", iv(2)),
      testing::no_value(db->create_node({}, {})),
      db->begin_unit(),
      testing::no_value(db->node_property(n, PropKeyId(0))),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    EXPECT_EQ(r.error().text(), want);
  }
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  // The failed state went with the old Database object. The value is 1 because the write of 2 was
  // refused while the guard was failed. PropKeyId(0) is "k", the first key defined here.
  EXPECT_EQ(*db->node_property(n, PropKeyId(0)), iv(1));
}

// Asks for one label twice and expects one id, then turns the open database into a replica and
// checks that a refused create defines neither a node nor its label.
TEST_P(DatabaseWriteTest, AReplicaRefusesWritesAndTokensAreDefinedOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  const LabelId l = *db->label_or_define("L");
  EXPECT_EQ(*db->label_or_define("L"), l);
  EXPECT_EQ(db->label_names(), std::vector<std::string>{"L"});
  // The setting is changed on the running database, so the label defined before it stays and the
  // next write is already refused.
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.read_only_replica = true; });
  const auto r = db->create_node({"M"}, {{"k", iv(1)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::ReadOnly);
  EXPECT_EQ(r.error().text(), "database 'test' is a read-only replica; write to its source, or PROMOTE it");
  EXPECT_EQ(db->graph().node_count(), 0u);
  EXPECT_EQ(db->label_names(), std::vector<std::string>{"L"});
}

// A deleted element's properties are gone with it: reading one it had fails
// as for an element that never was, whether its values sat in the stored
// records (written by a checkpoint before the delete) or only in memory, and
// again after the delete is checkpointed and the database reopened. A live
// element's missing key reads as no value.
TEST_P(DatabaseWriteTest, PropertiesOfADeletedElementReadAsNotFound) {
  auto db = open();
  ASSERT_TRUE(db);
  const NodeId stored = *db->create_node({"A"}, {{"k", iv(1)}});
  const NodeId kept = *db->create_node({"A"}, {{"k", iv(2)}});
  const RelId stored_rel = *db->create_rel("R", stored, kept, {{"w", iv(3)}});
  const RelId kept_rel = *db->create_rel("R", kept, kept, {{"w", iv(4)}});
  // Splits the test data: elements made so far are written to the stored records here, while those
  // made below are still outside them when they are deleted.
  ASSERT_TRUE(db->checkpoints().checkpoint());
  const NodeId fresh = *db->create_node({"A"}, {{"k", iv(5)}});
  const RelId fresh_rel = *db->create_rel("R", fresh, kept, {{"w", iv(6)}});
  ASSERT_TRUE(db->delete_node(stored));  // takes stored_rel with it
  ASSERT_TRUE(db->delete_node(fresh));   // takes fresh_rel with it
  // Takes the Database as an argument because the same checks run on the object that is open now
  // and on the one that replaces it. The ids are captured and must stay valid across the reopen.
  const auto check = [&](Database& d, const char* when) {
    SCOPED_TRACE(when);
    const PropKeyId k = *d.prop_key_id("k");
    const PropKeyId w = *d.prop_key_id("w");
    for (NodeId n : {stored, fresh}) {
      const auto v = d.node_property(n, k);
      // The message is evaluated just when the assertion fails, which means when v holds a result,
      // so *v can be read there. The inner test tells a value from a successful read that found
      // none.
      ASSERT_FALSE(v) << "node " << n.value << " still reads " << (*v ? (*v)->debug_string() : "nothing");
      EXPECT_EQ(v.error().kind(), EngineError::Kind::NodeNotFound);
    }
    for (RelId r : {stored_rel, fresh_rel}) {
      const auto v = d.rel_property(r, w);
      ASSERT_FALSE(v) << "relationship " << r.value << " still reads";
      EXPECT_EQ(v.error().kind(), EngineError::Kind::RelNotFound);
    }
    // The first star opens the Result and the second the optional value. The comparison is by
    // identity, which is stricter than equality: an integer 2 and a float 2.0 are equal but not
    // identical.
    EXPECT_TRUE(Value::identical(**d.node_property(kept, k), iv(2)));
    // "w" is a defined key that this node lacks, so the read succeeds and holds no value, unlike
    // the errors above.
    EXPECT_EQ(*d.node_property(kept, w), std::nullopt);
    EXPECT_TRUE(Value::identical(**d.rel_property(kept_rel, w), iv(4)));
    EXPECT_EQ(*d.rel_property(kept_rel, k), std::nullopt);
    // A missing element is an ordinary answer. If it marked the storage as failed, later calls on
    // this database would be refused.
    EXPECT_FALSE(d.storage_guard().failed());
  };
  check(*db, "deleted");
  // Writes the deletions themselves to the stored records, so the next two checks no longer rest
  // on the state in memory alone.
  ASSERT_TRUE(db->checkpoints().checkpoint());
  check(*db, "checkpointed");
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  check(*db, "reopened");
}

// Over every engine: committed values sit in the property store itself (its
// table, or the record locations of its key directory), or in the paged
// records and the blobs they name.
class PropertyCountsTest : public DatabaseWriteTest {};

// Nodes holding none, one and two properties move between those counts
// both ways (one to two, two to one to none), one value in four too long to
// be held beside its owner in the key directory; every read after each
// round, a checkpoint and a reopen matches a model.
TEST_P(PropertyCountsTest, NoneOneAndTwoPropertiesSurviveACheckpointAndAReopen) {
  auto db = open();
  ASSERT_TRUE(db);
  std::map<NodeId, std::map<std::string, Value>> model;
  // The round is part of each value, so a later write differs from the one before it. For example,
  // value(5, 1) is the integer 51, and value(8, 2) is a string of 5000 letters 'c', since 8
  // divides by 4.
  const auto value = [](int i, int round) {
    return i % 4 == 0 ? sv(std::string(5000, static_cast<char>('a' + round))) : iv(i * 10 + round);
  };
  // Changes the database first and the model second. A failed assertion leaves just this lambda,
  // before the model is touched.
  const auto set = [&](Database& d, NodeId n, const std::string& key, Value v) {
    ASSERT_TRUE(d.set_node_prop(n, key, v));
    model[n].insert_or_assign(key, std::move(v));
  };
  const auto remove = [&](Database& d, NodeId n, const std::string& key) {
    ASSERT_TRUE(d.remove_node_prop(n, key));
    model[n].erase(key);
  };
  // Compares the whole property map of each node in the model, so a property that should have gone
  // is found as well as one that is missing or wrong. Nodes erased from the model are not looked
  // up.
  const auto check = [&](Database& d, const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [n, props] : model) {
      const auto img = node_image(d, n);
      ASSERT_TRUE(img) << img.error().to_string();
      EXPECT_EQ(img->props, props) << "node " << n.value;
    }
  };
  std::vector<NodeId> nodes;
  // The remainder of i by 3 is the number of properties at creation. Passing i + 1 for "b" puts
  // the long string on a different key from node to node: node 8 has a long "a" and b = 90, node
  // 11 has a = 110 and a long "b".
  for (int i = 0; i < 60; ++i) {
    PropertyList props;
    if (i % 3 >= 1) props.emplace_back("a", value(i, 0));
    if (i % 3 == 2) props.emplace_back("b", value(i + 1, 0));
    const NodeId n = *db->create_node({"N"}, props);
    nodes.push_back(n);
    model[n] = std::map<std::string, Value>(props.begin(), props.end());
  }
  check(*db, "created");
  for (int i = 0; i < 60; ++i) {
    const NodeId n = nodes[i];
    if (i % 3 == 0) set(*db, n, "a", value(i, 1));  // none to one
    if (i % 3 == 1) set(*db, n, "b", value(i + 1, 1));  // one to two
    if (i % 3 == 2) remove(*db, n, "a");  // two to one
    // Runs after the steps above, so its effect depends on them: node 0 goes on to two properties,
    // while nodes 5 and 10 have their "b" replaced.
    if (i % 5 == 0) set(*db, n, "b", value(i + 2, 1));  // over a value, or one more
  }
  check(*db, "first round");
  ASSERT_TRUE(db->checkpoints().checkpoint());
  check(*db, "checkpointed");
  // These changes come after a checkpoint, so they replace and remove values that are already in
  // the stored records. Remainder 0 ends with two properties, 1 goes from two to none, and 2 loses
  // its last one.
  for (int i = 0; i < 60; ++i) {
    const NodeId n = nodes[i];
    if (i % 3 == 0) set(*db, n, "b", value(i, 2));
    if (i % 3 == 1) {
      remove(*db, n, "a");
      remove(*db, n, "b");
    }
    if (i % 3 == 2) remove(*db, n, "b");
  }
  // One node of each remainder: node 6 holds two properties when it is deleted, and nodes 7 and 8
  // hold none.
  for (int i : {6, 7, 8}) {
    ASSERT_TRUE(db->delete_node(nodes[i]));
    model.erase(nodes[i]);
  }
  check(*db, "second round");
  // No checkpoint has run since the second round, so the reopen has to bring those changes back
  // from the log on top of the checkpointed state.
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  check(*db, "replayed");
  // This checkpoint starts from replayed state rather than from state built by direct writes, and
  // the last reopen reads what it stored.
  ASSERT_TRUE(db->checkpoints().checkpoint());
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  check(*db, "checkpointed and reopened");
}

// The generator puts the engine's name into the test name, so a failure shows the engine.
// GoogleTest needs these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseWriteTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });
// A derived fixture is a suite of its own and does not take over the instantiation above. Without
// this one its test would run for no engine.
INSTANTIATE_TEST_SUITE_P(Engines, PropertyCountsTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

// A write that finds nothing to do changes nothing: no counter, no undo
// entry, nothing pending for the log.
TEST(DatabaseApplyTest, NoOpWritesCountAndRecordNothing) {
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", StorageEngine::Resident);
  ASSERT_TRUE(db);
  const NodeId a = *db->create_node({"A"}, {{"k", iv(1)}});
  const NodeId b = *db->create_node({}, {});
  const RelId r = *db->create_rel("R", a, b, {{"w", iv(2)}});
  const RelId loop = *db->create_rel("SELF", b, b, {});
  (void)db->take_stats();
  // Opens a unit so that the undo entries and pending records of the calls below would stay in
  // place to be counted.
  ASSERT_TRUE(db->begin_unit());
  const std::size_t undo = db->undo_log().size();
  const std::size_t pending = db->pending().size();
  // Each of the five calls asks for what is already so: a label or value that is present, or the
  // removal of one that is absent. The names are all defined beforehand, so no token definition
  // can add a record either.
  ASSERT_TRUE(db->add_label(a, "A"));
  ASSERT_TRUE(db->set_node_prop(a, "k", iv(1)));
  ASSERT_TRUE(db->set_rel_prop(r, "w", iv(2)));
  ASSERT_TRUE(db->remove_node_prop(b, "k"));
  ASSERT_TRUE(db->remove_label(b, "A"));
  EXPECT_FALSE(db->take_stats().has_updates());
  EXPECT_EQ(db->undo_log().size(), undo);
  EXPECT_EQ(db->pending().size(), pending);
  // Deleting a node counts the node only, and visits its self-loop once.
  ASSERT_TRUE(db->delete_node(b));
  const UpdateStats s = db->take_stats();
  EXPECT_EQ(s.nodes_deleted, 1u);
  // The node takes both `r` and `loop` with it, yet relationships removed through their node are
  // not counted here.
  EXPECT_EQ(s.relationships_deleted, 0u);
  EXPECT_FALSE(db->rel_record(loop));
  EXPECT_FALSE(db->rel_record(r));
  ASSERT_TRUE(db->rollback_unit());
  // The self-loop has the same node at both ends, so undoing the delete must restore it once: with
  // `r` the count is 2 again.
  EXPECT_EQ(db->rel_record(loop)->source, b);
  EXPECT_EQ(db->graph().rel_count(), 2u);
}

// A node's creation and property writes applied one by one outside a unit,
// as replication applies them: the resident table's own path (Resident) and
// the stores' general one (Hybrid, Paged) give the same answers, errors,
// properties and index entries, with an index or a uniqueness constraint on
// the key or neither.
TEST(DatabaseApplyTest, NodeWritesAgreeAcrossEngines) {
  // Chooses what covers the label and key during the steps: nothing, a plain index or a uniqueness
  // constraint.
  enum class Guard { None, Index, Unique };
  // Mutations carry ids rather than names, so the ids are fixed here. The asserts after each open
  // check that defining "L", "k" and "t" in that order yields exactly these.
  const LabelId l(0);
  const PropKeyId k(0), t(1);
  // The order matters, since each expected answer depends on the steps before it. Node 0's k goes
  // 1, 1, 2, 2.0, 2 and then refuses NaN, so it still holds the integer 2 when node 1 asks for the
  // same value.
  const std::vector<Mutation> steps = {
      Mutation(Mutation::CreateNode{NodeId(0)}),
      Mutation(Mutation::AddLabel{NodeId(0), l}),
      Mutation(Mutation::SetNodeProp{NodeId(0), k, iv(1)}),
      Mutation(Mutation::SetNodeProp{NodeId(0), k, iv(1)}),  // set twice: no change
      Mutation(Mutation::SetNodeProp{NodeId(0), k, iv(2)}),
      Mutation(Mutation::SetNodeProp{NodeId(0), k, Value::float64(2.0)}),  // equal, but not identical
      Mutation(Mutation::SetNodeProp{NodeId(0), t, sv("x")}),
      Mutation(Mutation::SetNodeProp{NodeId(0), t, sv("x")}),
      Mutation(Mutation::SetNodeProp{NodeId(0), k, iv(2)}),
      Mutation(Mutation::SetNodeProp{NodeId(0), k, Value::float64(std::nan(""))}),
      Mutation(Mutation::SetNodeProp{NodeId(7), k, iv(3)}),  // no such node
      Mutation(Mutation::CreateNode{NodeId(1)}),
      Mutation(Mutation::AddLabel{NodeId(1), l}),
      Mutation(Mutation::SetNodeProp{NodeId(1), k, iv(2)}),  // the unique constraint refuses it
      Mutation(Mutation::SetNodeProp{NodeId(1), k, iv(5)}),
      Mutation(Mutation::CreateNode{NodeId(1)}),  // an id already used
  };
  // Turns a result into text, so that successes and errors of the three engines can be compared as
  // plain strings.
  auto outcome = [](const Result<bool>& r) { return r ? std::string(*r ? "changed" : "unchanged") : r.error().to_string(); };
  for (Guard guard : {Guard::None, Guard::Index, Guard::Unique}) {
    std::map<StorageEngine, std::vector<std::string>> got;
    for (StorageEngine engine : {StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged}) {
      SCOPED_TRACE(testing::engine_env_name(engine));
      // Each engine and guard starts from an empty directory. It is declared before db, so it is
      // destroyed after it.
      TempDir tmp;
      auto db = testing::must_open(tmp / "db", engine);
      ASSERT_TRUE(db);
      ASSERT_EQ(*db->label_or_define("L"), l);
      ASSERT_EQ(*db->prop_key_or_define("k"), k);
      ASSERT_EQ(*db->prop_key_or_define("t"), t);
      if (guard == Guard::Index) {
        ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateIndex{l, k})));
      } else if (guard == Guard::Unique) {
        ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateUniqueConstraint{l, k})));
      }
      std::vector<std::string>& out = got[engine];
      for (const Mutation& m : steps) out.push_back(debug_string(m) + ": " + outcome(db->apply_mutation(m)));
      // No step creates node 2, and the refused last CreateNode must not leave one there. Its line
      // is compared between the engines but not with a literal.
      for (std::uint64_t n = 0; n < 3; ++n) {
        auto props = db->node_properties(NodeId(n));
        std::string image = "node " + std::to_string(n) + ":";
        if (!props) {
          image += " " + props.error().to_string();
        } else {
          for (const auto& [key, v] : *props) image += " " + std::to_string(key.value) + "=" + v.debug_string();
        }
        out.push_back(image);
      }
      // These lines go in the order the index returns them, so the comparison between engines
      // covers the order of entries and of ids too.
      if (guard == Guard::Index) {
        const auto entries = db->hash_indexes().hash_entries(l, k);
        ASSERT_TRUE(entries && *entries);
        for (const HashEntry& e : **entries) {
          std::string line = "index " + e.value.debug_string() + ":";
          for (NodeId id : e.ids) line += " " + std::to_string(id.value);
          out.push_back(line);
        }
      }
    }
    const std::vector<std::string>& resident = got[StorageEngine::Resident];
    // The guard is printed as its number, because a scoped enum has no stream output of its own.
    EXPECT_EQ(resident, got[StorageEngine::Hybrid]) << static_cast<int>(guard);
    EXPECT_EQ(resident, got[StorageEngine::Paged]) << static_cast<int>(guard);
    // The answers themselves, so that all three agreeing on a wrong one fails too.
    const std::vector<std::string> want = {
        "changed", "changed", "changed", "unchanged", "changed", "changed", "changed", "unchanged", "changed",
        "constraint violation: cannot store NaN as the value of 'k': NaN is not equality-comparable",
        "node 7 not found", "changed", "changed",
        guard == Guard::Unique ? "constraint violation: uniqueness violation: another node already has :L(k) = 2"
                               : "changed",
        "changed", "corrupt data: node id mismatch: expected 1, got 2"};
    // There are 16 steps and 3 node lines, which makes 19, and with an index two entry lines more,
    // 21. The check comes first because the lines below are picked by position.
    ASSERT_EQ(resident.size(), steps.size() + 3 + (guard == Guard::Index ? 2 : 0));
    // Each line starts with the text of its mutation, so just the end is compared. The ": "
    // matters: "unchanged" ends with "changed", but not with ": changed".
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(resident[i].ends_with(": " + want[i])) << resident[i];
    EXPECT_EQ(resident[steps.size()], "node 0: 0=Int(2) 1=String(\"x\")");
    EXPECT_EQ(resident[steps.size() + 1], "node 1: 0=Int(5)");
    if (guard == Guard::Index) {
      // The last two lines are the index entries, compared as a set so that their order is free.
      // Nothing may remain under 1, which node 0 held first, nor node 1 under 2, which it held
      // before 5.
      EXPECT_EQ(std::set<std::string>(resident.end() - 2, resident.end()),
                (std::set<std::string>{"index Int(2): 0", "index Int(5): 1"}));
    }
  }
}

// Uses a volatile database to check that asking for an unknown name, a missing property or an
// index that does not exist returns a clear answer and defines no token.
TEST(DatabaseReadTest, LookupsDefineNothingAndNamesSortByBytes) {
  const MapEnv env;
  auto db = *Database::open_with_options("r", DatabaseOptions::is_volatile(env), posix_file_system(), env);
  EXPECT_TRUE(db->label_names().empty());
  const NodeId n = *db->create_node({"b", "a", "ab"}, {});
  EXPECT_EQ(db->label_names(), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_FALSE(db->prop_key_id("nothing"));
  EXPECT_TRUE(db->prop_key_names().empty());
  // Key 9 was never defined, and a live node still reads it as no value. After the delete the same
  // kind of read is an error, because the node is looked for before the key matters.
  EXPECT_EQ(*db->node_property(n, PropKeyId(9)), std::nullopt);
  ASSERT_TRUE(db->delete_node(n));
  const auto gone = db->node_property(n, PropKeyId(0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineError::Kind::NodeNotFound);
  EXPECT_FALSE(db->storage_guard().failed());
  struct Case {
    Result<std::vector<IndexHit>> r;
    std::string text;
  };
  // Each query names an index that was never created. The error text quotes the index, or the
  // label and property, that was asked for.
  IndexQueries queries = db->index_queries();
  const Case cases[] = {
      {queries.point_nearest("places", GeoPoint{7203, {0, 0}}, 3), "no point index named `places`"},
      {queries.point_within_distance("places", GeoPoint{7203, {0, 0}}, 1.0), "no point index named `places`"},
      {queries.vector_nearest("emb", 2, {0.5, 0.5}, std::nullopt), "no vector index named `emb`"},
      {queries.fulltext_search_on("Doc", "body", "some words", 2), "no full-text index on :Doc(body)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().text(), c.text);
  }
  // The full-text query above mentioned "Doc" and must not have defined it as a label.
  EXPECT_FALSE(db->label_id("Doc"));
  // A string no element holds any more leaves the intern set with the unit
  // that let it go: nothing is left to purge.
  const NodeId t = *db->create_node({}, {{"s", sv("transient text")}});
  ASSERT_TRUE(db->delete_node(t));
  EXPECT_EQ(db->purge_interned_strings(), 0u);
}

// Checks that a unit can be rolled back when the database is not durable, under the two engines
// named in the loop.
TEST(DatabaseVolatileTest, WritesAndRollbackWithoutALog) {
  for (const char* engine : {"resident", "paged"}) {
    // The engine is chosen through the environment map handed to the database, not through the
    // process environment.
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine}});
    auto db = *Database::open_with_options("v", DatabaseOptions::is_volatile(env), posix_file_system(), env);
    const NodeId a = *db->create_node({"A"}, {{"k", sv("v")}});
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(db->set_node_prop(a, "k", sv("w")));
    ASSERT_TRUE(db->rollback_unit());
    EXPECT_EQ(*node_image(*db, a), (NodeImage{{"A"}, {{"k", sv("v")}}})) << engine;
    EXPECT_FALSE(db->is_durable());
  }
}

}  // namespace
}  // namespace qdb
