// Units of work end to end: commit and rollback of every kind of change, the
// commit-time constraint checks, the net effect that reaches the log, and
// the storage-failure guard around the append.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "db/commit.h"
#include "db/database.h"
#include "db/key_tuples.h"
#include "db_test_util.h"
#include "paged/paged_graph.h"
#include "storage/fault_fs.h"
#include "store/tx_view.h"
#include "temp_dir.h"
#include "storage/commit_log.h"
#include "db/dumps.h"
#include "db/read_versions.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::NodeImage;
using testing::RelImage;
using testing::rel_image;
using testing::node_image;
using testing::sv;
using testing::TempDir;

// Everything a database holds, by id and by name.
struct GraphImage {
  // Ordered maps keyed by id keep the printed form of an image stable, so two images in a failure
  // message can be compared line by line.
  std::map<std::uint64_t, NodeImage> nodes;
  std::map<std::uint64_t, RelImage> rels;
  std::vector<std::string> labels, types, keys;
  // Compares the name lists too, so a label, type or key name left behind by a rollback makes two
  // images differ even when nodes and relationships match.
  bool operator==(const GraphImage&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an image comparison fails. It has to
// stay in the namespace of GraphImage to be found.
void PrintTo(const GraphImage& g, std::ostream* os) {
  for (const auto& [id, n] : g.nodes) {
    *os << "\n  node " << id << " :" << fmt::format("{}", fmt::join(n.labels, ":"));
    for (const auto& [k, v] : n.props) *os << " " << k << "=" << v.debug_string();
  }
  for (const auto& [id, r] : g.rels) {
    *os << "\n  rel " << id << " " << r.type << " " << r.source.value << "->" << r.target.value;
    for (const auto& [k, v] : r.props) *os << " " << k << "=" << v.debug_string();
  }
  *os << "\n  labels " << fmt::format("{}", fmt::join(g.labels, ",")) << " types "
      << fmt::format("{}", fmt::join(g.types, ",")) << " keys " << fmt::format("{}", fmt::join(g.keys, ","));
}

// Reads through the database itself and not through a view, so inside an open unit the image
// includes that unit's own changes. The tests rely on this when they compare an image taken before
// a commit with one taken after it.
GraphImage image(Database& db) {
  GraphImage g;
  std::vector<NodeId> nodes;
  db.graph().collect_live_node_ids(nodes);
  for (NodeId n : nodes) g.nodes.emplace(n.value, *node_image(db, n));
  std::vector<RelId> rels;
  db.graph().collect_live_rel_ids(rels);
  for (RelId r : rels) g.rels.emplace(r.value, *rel_image(db, r));
  g.labels = db.label_names();
  g.types = db.rel_type_names();
  g.keys = db.prop_key_names();
  return g;
}

// Each test has its own temporary directory. Opening the same name again reopens the same
// database, while table-driven tests pass a new name per case to start from an empty one.
class UnitTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  std::unique_ptr<Database> open(const std::string& name = "db") { return testing::must_open(tmp_ / name, GetParam()); }
  TempDir tmp_;
};

// The committed state every change case starts from.
struct Base {
  NodeId a, b, c;
  RelId r;
};

// The three nodes differ so that every change has a target: the first has a label and two
// properties, the second a label only, the third a property only. The third also has no
// relationship, so it can be deleted without detaching.
Base make_base(Database& db) {
  Base base;
  base.a = *db.create_node({"A"}, {{"k", iv(1)}, {"s", sv("x")}});
  base.b = *db.create_node({"B"}, {});
  base.c = *db.create_node({}, {{"k", iv(3)}});
  base.r = *db.create_rel("R", base.a, base.b, {{"w", iv(1)}});
  return base;
}

// Each kind of change inside an explicit unit: the unit sees it at once, a
// reader outside the unit does not, a rollback leaves exactly the state
// before it (tokens too), and a commit keeps exactly what the unit saw,
// also after a reopen.
TEST_P(UnitTest, EveryKindOfChangeCommitsAndRollsBack) {
  // Each change runs twice on one database, first rolled back and then committed, so it must
  // succeed both times from the state make_base left.
  struct Case {
    const char* name;
    std::function<Result<>(Database&, const Base&)> change;
  };
  const Case cases[] = {
      {"create node", [](Database& db, const Base&) { return testing::no_value(db.create_node({"A", "New"}, {{"k", iv(9)}})); }},
      {"create relationship",
       [](Database& db, const Base& b) { return testing::no_value(db.create_rel("S", b.b, b.c, {{"w", iv(2)}})); }},
      {"detach delete", [](Database& db, const Base& b) { return db.delete_node(b.a, true); }},
      {"delete node", [](Database& db, const Base& b) { return db.delete_node(b.c, false); }},
      {"delete relationship", [](Database& db, const Base& b) { return db.delete_rel(b.r); }},
      {"new node property", [](Database& db, const Base& b) { return db.set_node_prop(b.b, "fresh", sv("y")); }},
      {"overwrite node property", [](Database& db, const Base& b) { return db.set_node_prop(b.a, "k", sv("one")); }},
      {"remove node property", [](Database& db, const Base& b) { return db.remove_node_prop(b.a, "s"); }},
      {"set relationship property", [](Database& db, const Base& b) { return db.set_rel_prop(b.r, "w", iv(5)); }},
      {"remove relationship property", [](Database& db, const Base& b) { return db.remove_rel_prop(b.r, "w"); }},
      {"add label", [](Database& db, const Base& b) { return db.add_label(b.c, "C"); }},
      {"remove label", [](Database& db, const Base& b) { return db.remove_label(b.a, "A"); }},
      {"write then delete",
       [](Database& db, const Base& b) -> Result<> {
         // Writes to owners that the same unit then deletes: the rollback has to bring back the
         // node and relationship with their old values of 1, not the 7 written in between.
         QDB_TRY(db.set_node_prop(b.a, "k", iv(7)));
         QDB_TRY(db.set_rel_prop(b.r, "w", iv(7)));
         return db.delete_node(b.a, true);
       }},
      {"several writes of one property",
       [](Database& db, const Base& b) -> Result<> {
         // Ten writes, 10 to 19, to a property that held 3. The rollback must go all the way back
         // to 3, and the commit must keep 19.
         for (int i = 10; i < 20; ++i) QDB_TRY(db.set_node_prop(b.c, "k", iv(i)));
         return db.add_label(b.c, "A");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is raised here, so the reopen at the end of the case uses n - 1 to reach the
    // same directory.
    auto db = open("db" + std::to_string(n++));
    ASSERT_TRUE(db);
    const Base base = make_base(*db);
    const GraphImage before = image(*db);
    const PropKeyId k = *db->prop_key_id("k");

    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(c.change(*db, base));
    const GraphImage seen = image(*db);
    // Guards the case itself: a change without effect would make the rollback check below pass for
    // nothing.
    EXPECT_NE(seen, before);
    // Outside the unit the committed state stays (a view reads properties
    // from the property store, which a paged database does not use).
    ReadVersions reads = db->read_versions();
    // The view is set to the committed version and given the unit's pending view, which lets it
    // tell the open unit's changes from the committed state.
    const TxView outside(reads.view_sources(), reads.read_context(db->committed_version(), reads.pending_view()));
    if (GetParam() != StorageEngine::Paged) {
      EXPECT_EQ(*outside.property(PropertyKey{ElementRef::node(base.a), k}), iv(1));
    }
    // These hold even in the cases where the open unit has just deleted this node or this
    // relationship.
    EXPECT_TRUE(outside.node_exists(base.a));
    EXPECT_TRUE(outside.rel_exists(base.r));
    ASSERT_TRUE(db->rollback_unit());
    EXPECT_FALSE(db->unit_open());
    EXPECT_EQ(image(*db), before);

    // Taken after the rollback. The commit below adds exactly one to it, however many changes the
    // unit made.
    const std::uint64_t version = db->committed_version();
    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(c.change(*db, base));
    // The same change again; an id the rollback gave back is not reused.
    const GraphImage again = image(*db);
    // Only sizes and key names are compared with the first run, because a created node or
    // relationship may carry a different id this time.
    ASSERT_EQ(again.nodes.size(), seen.nodes.size());
    ASSERT_EQ(again.rels.size(), seen.rels.size());
    ASSERT_EQ(again.keys, seen.keys);
    ASSERT_TRUE(db->commit_unit());
    EXPECT_EQ(db->committed_version(), version + 1);
    EXPECT_EQ(image(*db), again);
    // The first handle is closed before the directory is opened again, so the image below comes
    // from storage and not from memory.
    db.reset();
    db = open("db" + std::to_string(n - 1));
    ASSERT_TRUE(db);
    EXPECT_EQ(image(*db), again);
  }
}

// A statement rolled back to its own mark inside a unit leaves the unit's
// earlier writes, and the unit still commits them alone.
TEST_P(UnitTest, ARollbackToAMarkKeepsTheUnitsEarlierWrites) {
  auto db = open();
  ASSERT_TRUE(db);
  const Base base = make_base(*db);
  ASSERT_TRUE(db->begin_unit());
  // The property goes from 1 to 2 before the mark and from 2 to 3 after it. Rolling back to the
  // mark must give 2, while a full rollback would give 1.
  ASSERT_TRUE(db->set_node_prop(base.a, "k", iv(2)));
  const GraphImage kept = image(*db);
  const UndoMark mark = db->take_mark();
  // This also defines a new label and a new property key, so comparing with the kept image checks
  // that their names go away as well.
  ASSERT_TRUE(db->create_node({"Gone"}, {{"gone", iv(1)}}));
  ASSERT_TRUE(db->set_node_prop(base.a, "k", iv(3)));
  ASSERT_TRUE(db->rollback_to_mark(mark));
  EXPECT_EQ(image(*db), kept);
  ASSERT_TRUE(db->commit_unit());
  db.reset();
  db = open();
  EXPECT_EQ(image(*db), kept);
}

// ---- constraints at commit -----------------------------------------------------

// A unit that breaks an existence or node-key constraint is refused at
// commit with the constraint's message, and nothing of it stays: no node,
// no property, no token, no version, no frame. The database goes on.
TEST_P(UnitTest, ConstraintViolationsRefuseTheCommitAndLeaveNothing) {
  struct Case {
    const char* name;
    // Every statement of the unit must succeed on its own; the violation may only show when the
    // unit commits.
    std::function<Result<>(Database&, NodeId person, NodeId key)> unit;
    // A {} stands for the id of the node at fault, filled in per case. The messages about
    // duplicated tuples name no node and have no placeholder.
    std::string message;
    char who = 'n';  // the node the message names: 'n' new, 'p' the person, 'k' the key node
  };
  const Case cases[] = {
      {"created without the property",
       [](Database& db, NodeId, NodeId) { return testing::no_value(db.create_node({"Person"}, {{"age", iv(5)}})); },
       "node {} with label :Person must have property `name` (existence constraint)"},
      {"property removed", [](Database& db, NodeId p, NodeId) { return db.remove_node_prop(p, "name"); },
       "node {} with label :Person must have property `name` (existence constraint)", 'p'},
      {"label added to a node without it",
       [](Database& db, NodeId, NodeId k) { return db.add_label(k, "Person"); },
       "node {} with label :Person must have property `name` (existence constraint)", 'k'},
      {"node key incomplete",
       [](Database& db, NodeId, NodeId) { return testing::no_value(db.create_node({"K"}, {{"a", iv(1)}, {"tag", sv("t")}})); },
       "node {} with label :K must have property `b` (node key)"},
      {"node key duplicated",
       [](Database& db, NodeId, NodeId) { return testing::no_value(db.create_node({"K"}, {{"a", iv(1)}, {"b", sv("x")}})); },
       "another :K node already has the same node-key tuple"},
      {"node key duplicated by a write",
       [](Database& db, NodeId, NodeId) -> Result<> {
         // The tuple (2, "x") is free when the node is created. The later write turns it into (1,
         // "x"), which the key node already holds, so the check has to use the values at the end
         // of the unit.
         const NodeId n = QDB_TRY(db.create_node({"K"}, {{"a", iv(2)}, {"b", sv("x")}}));
         return db.set_node_prop(n, "a", iv(1));
       },
       "another :K node already has the same node-key tuple"},
      {"node key duplicated within the unit",
       [](Database& db, NodeId, NodeId) -> Result<> {
         // Neither tuple clashes with committed data. The two new nodes clash with each other, so
         // comparing with the committed state alone would miss it.
         QDB_TRY(db.create_node({"K"}, {{"a", iv(7)}, {"b", sv("y")}}));
         return testing::no_value(db.create_node({"K"}, {{"a", iv(7)}, {"b", sv("y")}}));
       },
       "another :K node already has the same node-key tuple"},
      {"label added that duplicates a key",
       [](Database& db, NodeId, NodeId) -> Result<> {
         // Without the label the node may repeat (1, "x") freely. Adding the label is what brings
         // it under the constraint.
         const NodeId n = QDB_TRY(db.create_node({}, {{"a", iv(1)}, {"b", sv("x")}}));
         return db.add_label(n, "K");
       },
       "another :K node already has the same node-key tuple"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open("db" + std::to_string(n++));
    ASSERT_TRUE(db);
    // The names are defined before the image is taken, because the constraints refer to them by id
    // and the refused unit must not be blamed for them.
    const LabelId person = *db->label_or_define("Person");
    const LabelId k = *db->label_or_define("K");
    const PropKeyId name = *db->prop_key_or_define("name");
    const PropKeyId a = *db->prop_key_or_define("a");
    const PropKeyId b = *db->prop_key_or_define("b");
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateExistenceConstraint{person, name})));
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{k, {a, b}})));
    const NodeId p = *db->create_node({"Person"}, {{"name", sv("ann")}});
    // Holds the tuple (1, "x") that the duplicate cases run into.
    const NodeId key = *db->create_node({"K"}, {{"a", iv(1)}, {"b", sv("x")}});
    const GraphImage before = image(*db);
    const std::uint64_t version = db->committed_version();
    // The position the next log frame would get. If it is unchanged after the refusal, nothing was
    // appended.
    const std::uint64_t lsn = db->commit_log()->next_lsn();
    // Read before the unit starts: it is the id the unit's first new node will receive, and so the
    // one an 'n' message has to name.
    const std::uint64_t next_node = db->graph().next_node_id().value;

    ASSERT_TRUE(db->begin_unit());
    ASSERT_TRUE(c.unit(*db, p, key));
    // A refused commit also ends the unit. The test calls no rollback_unit, yet the unit is closed
    // and the old image is back.
    const auto r = db->commit_unit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Constraint);
    std::string want = c.message;
    // For the removed property, {} becomes the person's id; for the added label, the key node's
    // id; otherwise the id predicted above.
    if (const auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(c.who == 'p' ? p.value : c.who == 'k' ? key.value : next_node));
    }
    EXPECT_EQ(r.error().text(), want);
    EXPECT_FALSE(db->unit_open());
    // A broken constraint is an error of the caller, not of the storage, so the guard must stay
    // untripped or the write below would be refused.
    EXPECT_FALSE(db->storage_guard().failed());
    EXPECT_EQ(image(*db), before);
    EXPECT_EQ(db->committed_version(), version);
    EXPECT_EQ(db->commit_log()->next_lsn(), lsn);
    // Still writable, and the same change within the constraints commits.
    EXPECT_TRUE(db->create_node({"Person", "K"}, {{"name", sv("bo")}, {"a", iv(9)}, {"b", sv("z")}}));
    db.reset();
    db = open("db" + std::to_string(n - 1));
    ASSERT_TRUE(db);
    // The two nodes from before plus the one committed after the refusal, so a reopen gives three.
    EXPECT_EQ(db->graph().node_count(), before.nodes.size() + 1);
  }
}

// Tuples compare by value equality: an Int 1 and a Float 1.0 differ, and a
// node lacking a key is no duplicate of anything. A node deleted later in
// the unit is not checked.
TEST_P(UnitTest, NodeKeyTuplesCompareByValueEquality) {
  auto db = open();
  ASSERT_TRUE(db);
  const LabelId k = *db->label_or_define("K");
  const PropKeyId a = *db->prop_key_or_define("a");
  ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{k, {a}})));
  // Each create outside a unit commits by itself, so the Int, the Float and the string are each
  // checked against the nodes committed before them.
  ASSERT_TRUE(db->create_node({"K"}, {{"a", iv(1)}}));
  ASSERT_TRUE(db->create_node({"K"}, {{"a", Value::float64(1.0)}}));
  ASSERT_TRUE(db->create_node({"K"}, {{"a", sv("1")}}));
  ASSERT_TRUE(db->begin_unit());
  // This node has the label but not the key property, so it would fail the commit if it were still
  // alive then.
  const NodeId gone = *db->create_node({"K"}, {});
  ASSERT_TRUE(db->delete_node(gone));
  ASSERT_TRUE(db->commit_unit());
  EXPECT_EQ(db->graph().node_count(), 3u);
}

// A read error met by the node-key check is the storage error it is, not a
// constraint error, and the commit leaves nothing durable.
TEST(UnitFaultTest, AReadErrorInTheNodeKeyCheckFailsTheCommit) {
  // Shared by both opens, so the second one finds the files the first one wrote.
  auto fs = std::make_shared<FaultFileSystem>();
  const MapEnv env;
  const auto open_hybrid = [&] {
    DatabaseOptions o = DatabaseOptions::durable("/db", env);
    o.engine = StorageEngine::Hybrid;
    o.property_cache_bytes = 0;  // committed values are read from the log
    return std::move(*Database::open("f", std::move(o), std::nullopt, fs, env));
  };
  auto db = open_hybrid();
  const LabelId k = *db->label_or_define("K");
  const PropKeyId a = *db->prop_key_or_define("a");
  ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{k, {a}})));
  const NodeId first = *db->create_node({"K"}, {{"a", iv(1)}});
  ASSERT_TRUE(db->begin_unit());
  // Repeats the tuple of the first node, so the check at commit has to read the first node's
  // committed value to compare them.
  const NodeId second = *db->create_node({"K"}, {{"a", iv(1)}});
  // Added only now, after the setup has gone through. It keeps failing reads of the log until the
  // faults are cleared.
  fs->add_fault(Fault::on(FsOp::Read).on_path("wal").repeating());
  const auto r = db->commit_unit();
  ASSERT_FALSE(r);
  // The tuples really are equal, but the check could not read the committed one, so it must report
  // the read error and not a duplicate.
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io) << r.error().to_string();
  // Unlike a constraint violation, a read error during the commit trips the guard.
  EXPECT_TRUE(db->storage_guard().failed());
  EXPECT_FALSE(db->unit_open());
  // The reopen has to read the log too, so the fault must be gone first.
  fs->clear_faults();
  db.reset();
  db = open_hybrid();
  EXPECT_TRUE(db->graph().node_exists(first));
  // The first node was committed before the fault and stays; the second was only in the failed
  // unit and must not come back.
  EXPECT_FALSE(db->graph().node_exists(second));
}

// ---- net effect ------------------------------------------------------------------

Mutation set_node(std::uint64_t n, std::uint32_t k, Value v) {
  return Mutation(Mutation::SetNodeProp{NodeId(n), PropKeyId(k), std::move(v)});
}
Mutation remove_node(std::uint64_t n, std::uint32_t k) {
  return Mutation(Mutation::RemoveNodeProp{NodeId(n), PropKeyId(k)});
}
Mutation set_rel(std::uint64_t r, std::uint32_t k, Value v) {
  return Mutation(Mutation::SetRelProp{RelId(r), PropKeyId(k), std::move(v)});
}
// Wraps the mutation that would undo a change, the form in which net_effect learns what a property
// held before.
UndoEntry inverse(Mutation m) { return UndoEntry{UndoEntry::Inverse{std::move(m)}}; }

TEST(NetEffectTest, OnlyTheNetChangeOfAUnitIsLogged) {
  const Mutation del_node(Mutation::DeleteNode{NodeId(1)});
  const Mutation del_rel(Mutation::DeleteRel{RelId(4)});
  struct Case {
    const char* name;
    std::vector<Mutation> pending;
    // The inverse of each property write, in the order of the writes. The first one for a property
    // tells its value before the unit: with 8 and then 7 written, the first inverse sets 7, which
    // equals the last write, so nothing is logged.
    std::vector<UndoEntry> undo;
    // Relationships that went away in the unit, including one deleted along with its node. That
    // one has no DeleteRel of its own in the pending list, so its writes could not be recognised
    // as obsolete without this list.
    std::vector<RelId> deleted_rels;
    std::vector<Mutation> net;
    // The number of properties whose last write restores the state before the unit. Writes dropped
    // because their owner was deleted do not count, as the delete cases leave this at 0.
    std::size_t unchanged = 0;
  };
  const Case cases[] = {
      {"three writes log the last",
       {set_node(1, 0, iv(1)), set_node(1, 0, iv(2)), set_node(1, 0, iv(3))},
       {inverse(remove_node(1, 0)), inverse(set_node(1, 0, iv(1))), inverse(set_node(1, 0, iv(2)))},
       {},
       {set_node(1, 0, iv(3))}},
      {"set back to the old value",
       {set_node(1, 0, iv(8)), set_node(1, 0, iv(7))},
       {inverse(set_node(1, 0, iv(7))), inverse(set_node(1, 0, iv(8)))},
       {},
       {},
       1},
      {"created and removed",
       {set_node(1, 0, iv(5)), remove_node(1, 0)},
       {inverse(remove_node(1, 0)), inverse(set_node(1, 0, iv(5)))},
       {},
       {},
       1},
      {"removed and set back",
       {remove_node(1, 0), set_node(1, 0, sv("v"))},
       {inverse(set_node(1, 0, sv("v"))), inverse(remove_node(1, 0))},
       {},
       {},
       1},
      {"writes before a delete",
       {set_node(1, 0, iv(1)), set_node(2, 0, iv(1)), del_node},
       {inverse(remove_node(1, 0)), inverse(remove_node(2, 0))},
       {},
       {set_node(2, 0, iv(1)), del_node}},
      {"relationship deleted with its node",
       {set_rel(4, 0, iv(1)), set_rel(5, 0, iv(1)), del_node},
       {inverse(Mutation(Mutation::RemoveRelProp{RelId(4), PropKeyId(0)})),
        inverse(Mutation(Mutation::RemoveRelProp{RelId(5), PropKeyId(0)}))},
       {RelId(4)},
       {set_rel(5, 0, iv(1)), del_node}},
      {"relationship deleted alone", {set_rel(4, 0, iv(1)), del_rel}, {}, {RelId(4)}, {del_rel}},
      {"a node and a relationship of one id are different owners",
       {set_node(4, 0, iv(1)), set_rel(4, 0, iv(1))},
       {inverse(remove_node(4, 0)), inverse(Mutation(Mutation::RemoveRelProp{RelId(4), PropKeyId(0)}))},
       {},
       {set_node(4, 0, iv(1)), set_rel(4, 0, iv(1))}},
      {"an Int is not a Float",
       {set_node(1, 0, Value::float64(1.0))},
       {inverse(set_node(1, 0, iv(1)))},
       {},
       {set_node(1, 0, Value::float64(1.0))}},
      {"other mutations keep their place",
       {Mutation(Mutation::CreateNode{NodeId(9)}), set_node(9, 1, iv(1)), Mutation(Mutation::AddLabel{NodeId(9), LabelId(0)}),
        set_node(9, 1, iv(2))},
       {inverse(Mutation(Mutation::DeleteNode{NodeId(9)})), inverse(remove_node(9, 1)),
        inverse(Mutation(Mutation::RemoveLabel{NodeId(9), LabelId(0)})), inverse(set_node(9, 1, iv(1)))},
       {},
       {Mutation(Mutation::CreateNode{NodeId(9)}), Mutation(Mutation::AddLabel{NodeId(9), LabelId(0)}),
        set_node(9, 1, iv(2))}},
  };
  for (const Case& c : cases) {
    const NetEffect e = net_effect(c.pending, c.undo, c.deleted_rels);
    const std::span<const Mutation> net = e.of(c.pending);
    // Copied into a vector because a span has no equality operator of its own.
    EXPECT_EQ(std::vector<Mutation>(net.begin(), net.end()), c.net) << c.name;
    // Taken whole only when nothing went.
    EXPECT_EQ(e.whole, c.net == c.pending) << c.name;
    EXPECT_EQ(e.unchanged.size(), c.unchanged) << c.name;
  }
}

TEST(NetEffectTest, ALargeUnitKeepsTheLastWriteOfEveryPropertyOfEveryLiveNode) {
  // Thousands of properties, so the tables grow many times over; every
  // seventh node is deleted at the end.
  constexpr std::uint64_t kNodes = 3000;
  std::vector<Mutation> pending;
  std::vector<UndoEntry> undo;
  std::vector<Mutation> net;
  for (std::uint64_t n = 0; n < kNodes; ++n) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      // Each node gets four writes: keys 0, 1 and 2 with value n, then key 0 again with n + 1. The
      // first write of key 0 must therefore disappear.
      pending.push_back(set_node(n, k, iv(static_cast<std::int64_t>(n))));
      undo.push_back(inverse(remove_node(n, k)));
    }
    pending.push_back(set_node(n, 0, iv(static_cast<std::int64_t>(n + 1))));
    undo.push_back(inverse(set_node(n, 0, iv(static_cast<std::int64_t>(n)))));
    // Nodes 0, 7, 14 and so on are deleted later, so none of their writes belong in the expected
    // result.
    if (n % 7 != 0) {
      net.push_back(set_node(n, 1, iv(static_cast<std::int64_t>(n))));
      net.push_back(set_node(n, 2, iv(static_cast<std::int64_t>(n))));
      // Key 0 comes last because a kept write stays at the position of the last write, not of the
      // first.
      net.push_back(set_node(n, 0, iv(static_cast<std::int64_t>(n + 1))));
    }
  }
  for (std::uint64_t n = 0; n < kNodes; n += 7) {
    // The deletes follow all the writes, so a write near the start has to be dropped for a delete
    // thousands of entries later.
    pending.push_back(Mutation(Mutation::DeleteNode{NodeId(n)}));
    net.push_back(Mutation(Mutation::DeleteNode{NodeId(n)}));
  }
  const NetEffect e = net_effect(pending, undo, {});
  EXPECT_FALSE(e.whole);
  // Of 12000 writes, three for each of the 2571 surviving nodes remain, and the 429 deletes follow
  // them.
  EXPECT_EQ(e.mutations, net);
  // None of the properties existed before the unit, so no surviving write leads back to an old
  // value.
  EXPECT_TRUE(e.unchanged.empty());
}

// Random units over a few properties against the plain rule: the last
// write of each property is kept unless it leaves the value the property
// had before the unit. Half the units write each element once, in id
// order, as a load does; the rest return to earlier elements.
TEST(NetEffectTest, RandomUnitsKeepTheLastWriteThatChangesAProperty) {
  // The fixed seed gives the same units on every run, so a failing round number can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const bool in_order = round % 2 == 0;
    // (kind, id, key) -> value; absent when missing.
    std::map<std::tuple<int, std::uint64_t, std::uint32_t>, std::int64_t> state;
    for (int i = 0; i < 6; ++i) {
      // Kind 0 is a node and 1 a relationship. Values are only 0 or 1, so writes often return to
      // the value from before the unit, which is the case under test. Draws may repeat, so fewer
      // than six properties can exist.
      state[{static_cast<int>(rng() % 2), rng() % 4, static_cast<std::uint32_t>(rng() % 3)}] = rng() % 2;
    }
    // A copy, because state follows every write below while the rule needs the values from before
    // the unit.
    const auto before_unit = state;
    std::vector<Mutation> pending;
    std::vector<UndoEntry> undo;
    std::vector<std::tuple<int, std::uint64_t, std::uint32_t>> order;
    std::uint64_t next_id[2] = {0, 0};
    const int writes = 1 + static_cast<int>(rng() % 8);
    for (int w = 0; w < writes; ++w) {
      const int kind = static_cast<int>(rng() % 2);
      std::uint64_t id = rng() % 4;
      std::uint32_t key = static_cast<std::uint32_t>(rng() % 3);
      if (in_order) {
        // A fresh key of the element last written, or a later element.
        id = next_id[kind] + rng() % 2;
        // The write number serves as the key, so no property is written twice in these rounds, and
        // the ids of each kind never go down.
        key = static_cast<std::uint32_t>(w);
        next_id[kind] = id;
      }
      const std::tuple<int, std::uint64_t, std::uint32_t> at{kind, id, key};
      const bool remove = rng() % 4 == 0;
      const std::int64_t v = static_cast<std::int64_t>(rng() % 2);
      const auto old = state.find(at);
      // The inverse is worked out from the state before this write: remove the property if it was
      // absent, otherwise set its old value again.
      Mutation inv = kind == 0 ? remove_node(id, key) : Mutation(Mutation::RemoveRelProp{RelId(id), PropKeyId(key)});
      if (old != state.end()) inv = kind == 0 ? set_node(id, key, iv(old->second)) : set_rel(id, key, iv(old->second));
      undo.push_back(inverse(std::move(inv)));
      if (remove) {
        // Removing an absent property is recorded as well. Its inverse is also a removal, so it
        // counts as unchanged unless a later write sets the property.
        pending.push_back(kind == 0 ? remove_node(id, key)
                                    : Mutation(Mutation::RemoveRelProp{RelId(id), PropKeyId(key)}));
        state.erase(at);
      } else {
        pending.push_back(kind == 0 ? set_node(id, key, iv(v)) : set_rel(id, key, iv(v)));
        state[at] = v;
      }
      order.push_back(at);
    }
    std::vector<Mutation> net;
    std::size_t unchanged = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // A property that is written again later is skipped here; its last write decides.
      if (std::find(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(), order[i]) != order.end()) continue;
      const auto was = before_unit.find(order[i]);
      const auto now = state.find(order[i]);
      // Absent before and after, or present both times with equal values. A property holding 1
      // that is set to 0 and then to 1 is unchanged; one that held 1 and was removed is not.
      const bool same = was == before_unit.end() ? now == state.end() : now != state.end() && now->second == was->second;
      if (same) {
        ++unchanged;
      } else {
        net.push_back(pending[i]);
      }
    }
    // The units contain no deletes, so the list of deleted relationships is empty and only the
    // rule for repeated writes is at work.
    const NetEffect e = net_effect(pending, undo, {});
    const std::span<const Mutation> got = e.of(pending);
    EXPECT_EQ(std::vector<Mutation>(got.begin(), got.end()), net) << "round " << round;
    EXPECT_EQ(e.whole, net == pending) << "round " << round;
    EXPECT_EQ(e.unchanged.size(), unchanged) << "round " << round;
  }
}

// A unit whose writes cancel out appends no frame, still counts as a
// version, and a hybrid store keeps the record the property had.
TEST_P(UnitTest, AUnitThatCancelsOutAppendsNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  const NodeId n = *db->create_node({}, {{"k", iv(1)}});
  const PropKeyId k = *db->prop_key_id("k");
  ASSERT_TRUE(db->prop_key_or_define("gone"));  // a token defined in the unit would be logged
  const PropertyKey pk{ElementRef::node(n), k};
  // Where the store keeps the committed value. It must be the same after the commit, because no
  // frame was written that a new location could point to.
  const auto loc = db->property_store().find_location(pk);
  const std::uint64_t lsn = db->commit_log()->next_lsn();
  const std::uint64_t version = db->committed_version();
  ASSERT_TRUE(db->begin_unit());
  // One property goes from 1 to 2 and back, the other from absent to set and back to absent: the
  // two ways in which writes can cancel out.
  ASSERT_TRUE(db->set_node_prop(n, "k", iv(2)));
  ASSERT_TRUE(db->set_node_prop(n, "k", iv(1)));
  ASSERT_TRUE(db->set_node_prop(n, "gone", iv(1)));
  ASSERT_TRUE(db->remove_node_prop(n, "gone"));
  ASSERT_TRUE(db->commit_unit());
  EXPECT_EQ(db->commit_log()->next_lsn(), lsn);
  // The version rises although the log stands still, so the two must not be taken for the same
  // count.
  EXPECT_EQ(db->committed_version(), version + 1);
  EXPECT_EQ(db->property_store().find_location(pk), loc);
  EXPECT_EQ(*db->node_property(n, k), iv(1));
  db.reset();
  db = open();
  EXPECT_EQ(*db->node_property(n, k), iv(1));
  // The key that was set and removed again must not be listed after the reopen.
  EXPECT_EQ(*db->node_prop_keys(n), std::vector<PropKeyId>{k});
}

// Texts that left the database with a committed unit leave the intern set
// once nothing else holds them.
TEST(UnitInternTest, ReleasedTextsLeaveTheInternSet) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::is_volatile(env);
  o.intern_values = true;
  auto db = std::move(*Database::open_with_options("v", std::move(o), posix_file_system(), env));
  const NodeId a = *db->create_node({}, {{"s", sv("shared")}, {"t", sv("alone")}});
  const NodeId b = *db->create_node({}, {{"s", sv("shared")}});
  const std::uint64_t purged = db->purge_interned_strings();
  // Every interned text is still held by a node, so there is nothing to purge yet.
  EXPECT_EQ(purged, 0u);
  ASSERT_TRUE(db->set_node_prop(a, "t", sv("other")));  // "alone" leaves
  ASSERT_TRUE(db->delete_node(a));                      // "other" leaves, "shared" stays for b
  // Zero again, although two texts have lost their last holder: the commits have already taken
  // them out, leaving nothing for the purge.
  EXPECT_EQ(db->purge_interned_strings(), 0u);
  // b's text is still the interned one: a new equal text shares it.
  const NodeId c = *db->create_node({}, {{"s", sv("shared")}});
  const PropKeyId s = *db->prop_key_id("s");
  const Value held = **db->node_property(b, s);
  const Value fresh = **db->node_property(c, s);
  // Compares addresses, not characters: equal text in two separate buffers would fail here.
  EXPECT_EQ(held.as_string().data(), fresh.as_string().data());
}

// ---- the storage-failure guard ---------------------------------------------------

Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine,
                                          Durability durability) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  o.durability = durability;
  return Database::open("f", std::move(o), std::nullopt, std::move(fs), env);
}

class GuardTest : public ::testing::TestWithParam<std::tuple<StorageEngine, Durability>> {};

// A write or sync of the log fails during a commit. A commit reported done
// is there after a crash, one reported failed is not (one whose outcome is
// unknown says so); every later write is refused with the recovery message,
// while token lookups and snapshot readers go on.
TEST_P(GuardTest, AFailureAtTheAppendTripsTheGuard) {
  const auto [engine, durability] = GetParam();
  const std::string refusal(kStorageFailedMessage);
  for (FsOp op : {FsOp::Write, FsOp::Sync}) {
    for (std::uint64_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(nth));
      auto fs = std::make_shared<FaultFileSystem>();
      // Both sets hold the value stored in the node, not its id. A commit with an unknown outcome
      // goes into neither, as it may or may not be found after the crash.
      std::set<std::int64_t> acked, failed;
      NodeId first;
      {
        auto opened = open_on(fs, engine, durability);
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto db = std::move(*opened);
        // Committed before the fault is added, so one acknowledged node exists in every case.
        first = *db->create_node({"N"}, {{"i", iv(0)}});
        acked.insert(0);
        // Limited to the log's files, so that operations on other files do not use up the fault.
        fs->add_fault(Fault::on(op, nth).on_path("wal"));
        for (std::int64_t i = 1; i <= 8; ++i) {
          const auto r = db->create_node({"N"}, {{"i", iv(i)}});
          if (r) {
            acked.insert(i);
            continue;
          }
          // An outcome the log cannot know is reported as such, never as a
          // plain failure.
          if (r.error().text().find("indeterminate") == std::string::npos) failed.insert(i);
          break;
        }
        // The first node and eight successful creates would make 9, which means no commit has
        // failed.
        ASSERT_LT(acked.size(), 9u) << "the fault never fired";
        // All four calls run after the guard has tripped. The list includes a query that only
        // reads: it is refused too, unlike the lookups and the view below.
        const Result<> refused[] = {
            testing::no_value(db->create_node({}, {})),
            db->set_node_prop(first, "i", iv(5)),
            db->begin_unit(),
            testing::no_value(db->query_rows("MATCH (n) RETURN n", {})),
        };
        for (const auto& r : refused) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().text(), refusal);
        }
        // Looking up an existing name writes nothing and must still work. The id is 0 because this
        // was the first label defined.
        EXPECT_EQ(db->label_id("N"), LabelId(0));
        const TxView reader(db->read_versions().view_sources());
        EXPECT_TRUE(reader.node_exists(first));
        // A view reads the property store, which a paged database does not use.
        if (engine != StorageEngine::Paged) {
          EXPECT_EQ(*reader.property(PropertyKey{ElementRef::node(first), *db->prop_key_id("i")}), iv(0));
        }
      }
      // The database was destroyed with its block, so the reopen sees only what the file system
      // kept through the crash.
      fs->crash();
      auto opened = open_on(fs, engine, durability);
      ASSERT_TRUE(opened) << opened.error().to_string();
      auto db = std::move(*opened);
      std::set<std::int64_t> found;
      std::vector<NodeId> nodes;
      db->graph().collect_live_node_ids(nodes);
      const PropKeyId i = *db->prop_key_id("i");
      // Collects the stored values, so they can be compared with the two sets whatever ids the
      // nodes have.
      for (NodeId n : nodes) found.insert((*db->node_property(n, i))->as_int());
      for (std::int64_t v : acked) EXPECT_TRUE(found.contains(v)) << "acknowledged commit " << v << " lost";
      for (std::int64_t v : failed) EXPECT_FALSE(found.contains(v)) << "failed commit " << v << " came back";
      // The refusal belongs to the failed instance only; after a reopen the database takes writes
      // again.
      EXPECT_TRUE(db->create_node({"N"}, {}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EnginesAndModes, GuardTest,
                         ::testing::Combine(::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid,
                                                              StorageEngine::Paged),
                                            ::testing::Values(Durability::Sync, Durability::Group)),
                         [](const auto& info) {
                           // Both parts are needed: each engine appears with two durability modes,
                           // and test names within a suite must be unique.
                           return std::string(testing::engine_env_name(std::get<0>(info.param))) + "_" +
                                  durability_name(std::get<1>(info.param));
                         });

// The first storage error the paged graph met is reported once, as it was
// recorded; from then on the database refuses with the recovery message.
TEST(GuardPagedTest, APagedReadErrorIsReportedOnceThenTheRecoveryMessage) {
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", StorageEngine::Paged);
  ASSERT_TRUE(db);
  ASSERT_NE(db->paged_graph(), nullptr);
  const NodeId n = *db->create_node({}, {});
  // Plants the error by hand, so the test needs no damaged file.
  db->paged_graph()->note_scan_error(EngineError::io("page 7 of pack 000001.pack fails its checksum"));
  // The next write meets the recorded error and returns it with its own kind and text. That report
  // also trips the guard.
  const auto first = db->set_node_prop(n, "k", iv(1));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(first.error().text(), "page 7 of pack 000001.pack fails its checksum");
  EXPECT_TRUE(db->storage_guard().failed());
  // From the second refusal on, the kind changes from Io to Query and the text to the general
  // message, so the cause can only be read from the first error.
  for (const auto& r : {db->begin_unit(), db->set_node_prop(n, "k", iv(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    EXPECT_EQ(r.error().text(), std::string(kStorageFailedMessage));
  }
}

// A poisoned log refuses in the same words without failing the database.
TEST(GuardLogTest, APoisonedLogRefusesWork) {
  TempDir tmp;
  auto db = testing::must_open(tmp / "db", StorageEngine::Resident);
  ASSERT_TRUE(db);
  // Marks the log as having failed a sync, without any real failure.
  db->commit_log()->watermark()->set_sync_error("EIO");
  const auto r = db->begin_unit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string(kStorageFailedMessage));
  // Pins the length of the message in bytes, so rewording it means changing this number too.
  EXPECT_EQ(r.error().text().size(), 118u);
  // The refusal came from the state of the log; the guard's own flag stays unset.
  EXPECT_FALSE(db->storage_guard().failed());
}

TEST(GuardSwitchTest, ReplicationIsRefusedUnlessSwitchedOn) {
  const MapEnv env;
  auto db = std::move(*Database::open_with_options("v", DatabaseOptions::is_volatile(env), posix_file_system(), env));
  const auto off = db->check_replication_enabled();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), EngineError::Kind::Forbidden);
  EXPECT_EQ(off.error().text(), "replication to other instances is off on this instance; set QDB_REPLICATION=on");
  // Changes the setting on the running database; the check below must follow it without a reopen.
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.replication_enabled = true; });
  EXPECT_TRUE(db->check_replication_enabled());
}

// Ending a read view releases what it registered, and its exclusive slot.
TEST(UnitSnapshotTest, EndingAViewReleasesItsRegistration) {
  const MapEnv env;
  auto db = std::move(*Database::open_with_options("v", DatabaseOptions::is_volatile(env), posix_file_system(), env));
  ASSERT_TRUE(db->create_node({}, {}));
  // The outer dereference takes the result, the optional inside it tells whether the exclusive
  // slot was free.
  const auto view = *db->dumps().begin_dump_view(true);
  ASSERT_TRUE(view);
  EXPECT_EQ(db->snapshots().oldest_version(), view->version);
  // A taken slot is not an error: the call succeeds and returns an empty optional.
  EXPECT_FALSE(db->dumps().begin_dump_view(true)->has_value());
  // Commits past the open view, so the view taken later must show a newer version than the first
  // one.
  ASSERT_TRUE(db->create_node({}, {}));
  db->dumps().end_dump_view(*view);
  // With no registration left there is no oldest version at all, which is different from a version
  // of 0.
  EXPECT_EQ(db->snapshots().oldest_version(), std::nullopt);
  const auto again = *db->dumps().begin_dump_view(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, db->committed_version());
  db->dumps().end_dump_view(*again);
}

// ---- key tuples ------------------------------------------------------------------

TEST(KeyTupleTest, TuplesFollowTheKeyList) {
  const NodePropertyPairs props = {{PropKeyId(1), iv(1)}, {PropKeyId(2), sv("b")}};
  const PropKeyId k1(1), k2(2), k3(3);
  // The values come in the order of the key list, not in the order in which the node stores them.
  EXPECT_EQ(key_tuple(&props, std::vector{k2, k1}), (KeyTuple{sv("b"), iv(1)}));
  // One missing key means no tuple at all, never a shorter one.
  EXPECT_EQ(key_tuple(&props, std::vector{k1, k3}), std::nullopt);
  // An empty key list gives an empty tuple, which is a value and not the same as having none.
  EXPECT_EQ(key_tuple(&props, std::vector<PropKeyId>{}), KeyTuple{});
  // A null pointer stands for a node without properties. The cast is there because a bare nullptr
  // does not tell the property type.
  EXPECT_EQ(key_tuple(static_cast<const NodePropertyPairs*>(nullptr), std::vector{k1}), std::nullopt);
  // Builds the tuple as it would be with one key set to a new value: the third key is missing from
  // the node and is filled with 9.
  EXPECT_EQ(key_tuple_with(&props, std::vector{k1, k3}, k3, iv(9)), (KeyTuple{iv(1), iv(9)}));
  // The given value also wins over a stored one: 9 replaces 1.
  EXPECT_EQ(key_tuple_with(&props, std::vector{k1}, k1, iv(9)), KeyTuple{iv(9)});
  EXPECT_EQ(key_tuple_with(static_cast<const NodePropertyPairs*>(nullptr), std::vector{k3}, k3, iv(9)), KeyTuple{iv(9)});
  // The given value covers only its own key. The first key is still missing, so there is no tuple.
  EXPECT_EQ(key_tuple_with(static_cast<const NodePropertyPairs*>(nullptr), std::vector{k3, k1}, k3, iv(9)), std::nullopt);
  const std::vector<PropertyEntry> entries = {{k1, iv(1)}};
  EXPECT_EQ(key_tuple(&entries, std::vector{k1}), KeyTuple{iv(1)});

  const KeyTupleHash h{7};
  const KeyTupleEq eq;
  EXPECT_FALSE(eq(KeyTuple{iv(1)}, KeyTuple{Value::float64(1.0)}));
  EXPECT_TRUE(eq(KeyTuple{iv(1), sv("a")}, KeyTuple{iv(1), sv("a")}));
  // Equal tuples must hash alike or a hash table could not find a duplicate. Nothing is said about
  // unequal tuples, whose hashes may collide.
  EXPECT_EQ(h(KeyTuple{iv(1), sv("a")}), h(KeyTuple{iv(1), sv("a")}));
  // A tuple is not equal to a longer one that starts with the same values.
  EXPECT_FALSE(eq(KeyTuple{iv(1)}, KeyTuple{iv(1), iv(1)}));
}

TEST(KeyTupleTest, NaNIsRefusedAnywhereInAValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(check_not_nan(Value::float64(1.5), "x"));
  // Infinity equals itself, so it can be compared and is accepted.
  EXPECT_TRUE(check_not_nan(Value::float64(std::numeric_limits<double>::infinity()), "x"));
  // The second value hides the NaN inside a list, so a check of the outermost value alone would
  // let it through.
  for (const Value& v : {Value::float64(nan), Value::list({iv(1), Value::float64(nan)})}) {
    const auto r = check_not_nan(v, "score");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Constraint);
    EXPECT_EQ(r.error().text(), "cannot store NaN as the value of 'score': NaN is not equality-comparable");
  }
}

// Runs the UnitTest cases of the whole file on each engine; the plain TEST cases choose their own
// engine or need none.
INSTANTIATE_TEST_SUITE_P(Engines, UnitTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
