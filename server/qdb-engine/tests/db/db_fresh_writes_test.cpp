// The writes that make a new element with its labels and properties take
// the element's old state as known instead of reading it. Every case runs
// twice: once creating elements whole (the writes that skip the reads) and
// once creating them bare and writing each label and property on its own
// (the writes that read), and both must end alike: elements, indexes,
// counters, the outcome of each step, and the state a reopen replays.
#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "index/composite_index.h"
#include "index/hash_index.h"
#include "index/rel_index.h"
#include "store/graph.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::NodeImage;
using testing::RelImage;
using testing::sv;
using testing::TempDir;

// Makes elements whole, or bare and then written one write at a time, in
// one unit as a whole create is (the caller's, or one of its own).
struct Maker {
  Database& db;
  bool whole;

  Result<NodeId> node(const std::vector<std::string>& labels, const PropertyList& props) {
    if (whole) return db.create_node(labels, props);
    return in_unit([&]() -> Result<NodeId> {
      const NodeId n = QDB_TRY(db.create_node({}, {}));
      for (const std::string& l : labels) QDB_TRY(db.add_label(n, l));
      for (const auto& [k, v] : props) QDB_TRY(db.set_node_prop(n, k, v));
      return n;
    });
  }
  Result<RelId> rel(std::string_view type, NodeId a, NodeId b, const PropertyList& props) {
    if (whole) return db.create_rel(type, a, b, props);
    return in_unit([&]() -> Result<RelId> {
      const RelId r = QDB_TRY(db.create_rel(type, a, b, {}));
      for (const auto& [k, v] : props) QDB_TRY(db.set_rel_prop(r, k, v));
      return r;
    });
  }

 private:
  template <class F>
  auto in_unit(F&& body) -> decltype(body()) {
    if (db.unit_open()) return body();
    QDB_TRY(db.begin_unit());
    auto made = body();
    if (!made) {
      (void)db.rollback_unit();
      return made;
    }
    QDB_TRY(db.commit_unit());
    return made;
  }
};

// Everything the two ways must agree on, by name.
struct Image {
  std::map<NodeId, NodeImage> nodes;
  std::map<RelId, RelImage> rels;
  std::vector<std::pair<Value, std::vector<NodeId>>> hash_entries;  // :P(k)
  std::map<std::int64_t, std::vector<RelId>> rel_entries;          // R(w), over the values the cases write
  std::map<std::pair<std::int64_t, std::string>, std::vector<NodeId>> composite_entries;  // :Q(k, s), likewise
  bool operator==(const Image&) const = default;
};

// A failure shows what differs.
void PrintTo(const Image& img, std::ostream* os) {
  for (const auto& [id, n] : img.nodes) {
    *os << "\n  node " << id.value << ":";
    for (const std::string& l : n.labels) *os << " :" << l;
    for (const auto& [k, v] : n.props) *os << " " << k << "=" << v.debug_string();
  }
  for (const auto& [id, r] : img.rels) {
    *os << "\n  rel " << id.value << " :" << r.type << " " << r.source.value << "->" << r.target.value;
    for (const auto& [k, v] : r.props) *os << " " << k << "=" << v.debug_string();
  }
  for (const auto& [v, ids] : img.hash_entries) {
    *os << "\n  :P(k) " << v.debug_string() << ":";
    for (NodeId n : ids) *os << " " << n.value;
  }
  for (const auto& [w, ids] : img.rel_entries) {
    *os << "\n  R(w) " << w << ":";
    for (RelId r : ids) *os << " " << r.value;
  }
  for (const auto& [tuple, ids] : img.composite_entries) {
    *os << "\n  :Q(k, s) " << tuple.first << ", " << tuple.second << ":";
    for (NodeId n : ids) *os << " " << n.value;
  }
}

Image image(Database& db) {
  Image img;
  std::vector<NodeId> nodes;
  db.graph().collect_live_node_ids(nodes);
  for (NodeId n : nodes) img.nodes[n] = *testing::node_image(db, n);
  img.rels = testing::rel_images(db);
  const auto entries = db.hash_indexes().hash_entries(*db.label_id("P"), *db.prop_key_id("k"));
  EXPECT_TRUE(entries && *entries);
  if (entries && *entries) {
    for (const HashEntry& e : **entries) img.hash_entries.emplace_back(e.value, e.ids);
    std::sort(img.hash_entries.begin(), img.hash_entries.end(),
              [](const auto& a, const auto& b) { return a.first.as_int() < b.first.as_int(); });
  }
  for (std::int64_t w = 0; w <= 9; ++w) {
    const auto hit = db.rel_indexes().rel_seek(*db.rel_type_id("R"), *db.prop_key_id("w"), Bound{iv(w), true},
                                               Bound{iv(w), true});
    EXPECT_TRUE(hit && *hit);
    if (hit && *hit && !(*hit)->empty()) img.rel_entries[w] = **hit;
  }
  const PropKeyId tuple_keys[] = {*db.prop_key_id("k"), *db.prop_key_id("s")};
  for (std::int64_t k = 0; k <= 9; ++k) {
    for (const char* s : {"a", "b", "old"}) {
      const Value tuple[] = {iv(k), sv(s)};
      const auto hit = db.composite_indexes().composite_seek(*db.label_id("Q"), tuple_keys, tuple);
      EXPECT_TRUE(hit && *hit);
      if (hit && *hit && !(*hit)->empty()) img.composite_entries[{k, s}] = **hit;
    }
  }
  return img;
}

// A committed unit's logged mutations, one line each: the kind and, for a
// property write, what it writes where. A unit logs one write per property
// at most: the last.
std::string logged_text(const std::vector<Mutation>& net) {
  std::string out;
  std::set<std::tuple<bool, std::uint64_t, std::uint32_t>> written;
  for (const Mutation& m : net) {
    out += fmt::format("\n  {}", m.index());
    if (const auto* p = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      out += fmt::format(" node {} key {} = {}", p->node.value, p->key.value, p->value.debug_string());
      EXPECT_TRUE(written.emplace(false, p->node.value, p->key.value).second) << "logged twice:" << out;
    } else if (const auto* p = std::get_if<Mutation::SetRelProp>(&m.op)) {
      out += fmt::format(" rel {} key {} = {}", p->rel.value, p->key.value, p->value.debug_string());
      EXPECT_TRUE(written.emplace(true, p->rel.value, p->key.value).second) << "logged twice:" << out;
    }
  }
  return out;
}

std::string outcome(const Result<>& r) { return r ? "ok" : r.error().to_string(); }

struct Case {
  const char* name;
  std::function<Result<>(Database&, Maker&)> body;
  // The outcome both ways must give; a case that breaks a constraint names
  // its message.
  std::string want = "ok";
};

const Case kCases[] = {
    {"labels and properties",
     [](Database&, Maker& m) -> Result<> {
       const NodeId a = QDB_TRY(m.node({"P", "Q"}, {{"k", iv(1)}, {"s", sv("a")}}));
       const NodeId b = QDB_TRY(m.node({"P"}, {{"k", iv(1)}}));
       QDB_TRY(m.rel("R", a, b, {{"w", iv(1)}, {"s", sv("b")}}));
       QDB_TRY(m.node({"Q", "P"}, {{"s", sv("b")}, {"k", iv(2)}}));
       return {};
     }},
    // An index that refuses a value fails the create; the unit's roll-back
    // takes all of the node back.
    {"a value too large for its index",
     [](Database&, Maker& m) -> Result<> {
       QDB_TRY(m.node({"P"}, {{"k", iv(1)}}));
       return testing::no_value(m.node({"Q", "P"}, {{"s", sv("a")}, {"k", sv(std::string(40000, 'x'))}}));
     },
     "constraint violation: cannot index a value whose key takes 40012 bytes in index hash:1:0; the limit is 4000 bytes"},
    // The second write of a name reads what the first wrote: the index
    // must not keep the first value.
    {"a label and a key given twice",
     [](Database&, Maker& m) -> Result<> {
       const NodeId a = QDB_TRY(m.node({"P", "Q", "P"}, {{"k", iv(1)}, {"s", sv("a")}, {"k", iv(2)}}));
       QDB_TRY(m.rel("R", a, a, {{"w", iv(3)}, {"w", iv(4)}}));
       return {};
     }},
    {"a key given twice, the unit rolled back",
     [](Database& db, Maker& m) -> Result<> {
       QDB_TRY(db.begin_unit());
       const NodeId a = QDB_TRY(m.node({"P"}, {{"k", iv(1)}, {"k", iv(2)}}));
       QDB_TRY(m.rel("R", a, a, {{"w", iv(3)}, {"w", iv(4)}}));
       QDB_TRY(db.rollback_unit());
       QDB_TRY(m.node({"P"}, {{"k", iv(5)}}));
       return {};
     }},
    {"written again later in the unit, then rolled back to a mark",
     [](Database& db, Maker& m) -> Result<> {
       QDB_TRY(db.begin_unit());
       const NodeId a = QDB_TRY(m.node({"P"}, {{"k", iv(1)}}));
       const RelId r = QDB_TRY(m.rel("R", a, a, {{"w", iv(1)}}));
       QDB_TRY(db.set_node_prop(a, "k", iv(2)));
       QDB_TRY(db.set_rel_prop(r, "w", iv(2)));
       const UndoMark mark = db.take_mark();
       const NodeId b = QDB_TRY(m.node({"P"}, {{"k", iv(3)}}));
       QDB_TRY(m.rel("R", a, b, {{"w", iv(5)}}));
       QDB_TRY(db.set_node_prop(a, "k", iv(6)));
       QDB_TRY(db.rollback_to_mark(mark));
       QDB_TRY(m.node({"P"}, {{"k", iv(7)}}));
       return db.commit_unit();
     }},
    // The slot of a deleted element comes back to a later create: nothing
    // of the old one may show through.
    {"a deleted element's slot made again",
     [](Database& db, Maker& m) -> Result<> {
       const NodeId a = QDB_TRY(m.node({"P", "Q"}, {{"k", iv(1)}, {"s", sv("old")}}));
       const NodeId b = QDB_TRY(m.node({"P"}, {{"k", iv(2)}}));
       const RelId r = QDB_TRY(m.rel("R", a, b, {{"w", iv(1)}, {"s", sv("old")}}));
       QDB_TRY(db.delete_rel(r));
       QDB_TRY(db.delete_node(a));
       const NodeId c = QDB_TRY(m.node({"P"}, {{"k", iv(3)}}));
       QDB_TRY(m.rel("R", c, b, {{"w", iv(2)}}));
       return {};
     }},
    {"elements made before the unit written beside new ones",
     [](Database& db, Maker& m) -> Result<> {
       const NodeId a = QDB_TRY(m.node({"P"}, {{"k", iv(1)}}));
       const RelId r = QDB_TRY(m.rel("R", a, a, {{"w", iv(1)}}));
       QDB_TRY(db.begin_unit());
       QDB_TRY(db.set_node_prop(a, "k", iv(2)));
       QDB_TRY(db.set_rel_prop(r, "w", iv(2)));
       const NodeId b = QDB_TRY(m.node({"P"}, {{"k", iv(2)}}));
       QDB_TRY(m.rel("R", b, a, {{"w", iv(2)}}));
       return db.commit_unit();
     }},
    // The type a new relationship's write checks against is its own, not a
    // default one.
    {"a relationship property of the wrong type",
     [](Database&, Maker& m) -> Result<> {
       const NodeId a = QDB_TRY(m.node({"P"}, {{"k", iv(1)}}));
       QDB_TRY(m.rel("T", a, a, {{"w", iv(1)}}));
       return testing::no_value(m.rel("T", a, a, {{"w", sv("one")}}));
     },
     "constraint violation: property `w` on :T must be INTEGER (property type constraint), but the value is STRING"},
    {"a new node without the key an existence constraint asks",
     [](Database&, Maker& m) -> Result<> { return testing::no_value(m.node({"P", "E"}, {{"k", iv(1)}})); },
     "constraint violation: node 0 with label :E must have property `name` (existence constraint)"},
    {"a new node repeating another's node key",
     [](Database& db, Maker& m) -> Result<> {
       QDB_TRY(m.node({"K"}, {{"a", iv(1)}, {"b", iv(2)}}));
       QDB_TRY(db.begin_unit());
       QDB_TRY(m.node({"K"}, {{"b", iv(2)}}));
       QDB_TRY(m.node({"K"}, {{"a", iv(1)}, {"b", iv(2)}}));
       return db.commit_unit();
     },
     "constraint violation: node 1 with label :K must have property `a` (node key)"},
};

class FreshWritesTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  std::unique_ptr<Database> open(const std::string& name) { return testing::must_open(tmp_ / name, GetParam()); }

  static void define_schema(Database& db) {
    // "R" is not the first type, so a write checked against type 0 would
    // miss its constraint.
    ASSERT_TRUE(db.rel_type_or_define("S"));
    ASSERT_TRUE(db.rel_type_or_define("T"));
    for (const char* key : {"k", "s", "w", "a", "b", "name"}) ASSERT_TRUE(db.prop_key_or_define(key));
    ASSERT_TRUE(db.label_or_define("Q"));
    const LabelId p = *db.label_or_define("P");
    const LabelId e = *db.label_or_define("E");
    const LabelId k = *db.label_or_define("K");
    const RelTypeId t = *db.rel_type_id("T");
    const RelTypeId r = *db.rel_type_or_define("R");
    const auto key = [&](const char* name) { return *db.prop_key_id(name); };
    const LabelId q = *db.label_id("Q");
    const Mutation schema[] = {
        Mutation(Mutation::CreateIndex{p, key("k")}),
        Mutation(Mutation::CreateCompositeIndex{q, {key("k"), key("s")}}),
        Mutation(Mutation::CreateRelIndex{r, key("w")}),
        Mutation(Mutation::CreatePropertyTypeConstraint{true, t.value, key("w"), "INTEGER"}),
        Mutation(Mutation::CreateExistenceConstraint{e, key("name")}),
        Mutation(Mutation::CreateNodeKeyConstraint{k, {key("a"), key("b")}}),
    };
    for (const Mutation& m : schema) ASSERT_TRUE(db.record_mutation(m));
  }

  TempDir tmp_;
};

TEST_P(FreshWritesTest, WholeCreatesEndAsWriteByWrite) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "c" + std::to_string(n++);
    Image images[2];
    std::vector<std::string> logged[2];
    for (const bool whole : {false, true}) {
      const std::string name = dir + (whole ? "whole" : "single");
      {
        auto db = open(name);
        ASSERT_TRUE(db);
        define_schema(*db);
        (void)db->take_stats();
        db->on_commit_capture = [&](const std::vector<Mutation>& net, const CommitCapture&) {
          logged[whole].push_back(logged_text(net));
        };
        Maker maker{*db, whole};
        const Result<> r = c.body(*db, maker);
        EXPECT_EQ(outcome(r), c.want) << (whole ? "whole" : "write by write");
        // A refused statement leaves the unit for its caller to roll back.
        if (db->unit_open()) {
          ASSERT_TRUE(db->rollback_unit());
        }
        images[whole] = image(*db);
        if (whole) {
          EXPECT_EQ(images[1], images[0]);
          EXPECT_EQ(logged[1], logged[0]);
        }
      }
      auto db = open(name);
      ASSERT_TRUE(db);
      EXPECT_EQ(image(*db), images[whole]) << (whole ? "whole" : "write by write") << ", reopened";
    }
  }
}

// The counters a create reports: a label or key given twice counts as the
// writes one by one count it (the repeated label adds nothing).
TEST_P(FreshWritesTest, CountsMatchWriteByWrite) {
  UpdateStats stats[2];
  for (const bool whole : {false, true}) {
    auto db = open(whole ? "whole" : "single");
    ASSERT_TRUE(db);
    define_schema(*db);
    (void)db->take_stats();
    Maker m{*db, whole};
    const NodeId a = *m.node({"P", "Q", "P"}, {{"k", iv(1)}, {"s", sv("a")}, {"k", iv(2)}, {"k", iv(2)}});
    ASSERT_TRUE(m.rel("R", a, a, {{"w", iv(3)}, {"w", iv(3)}, {"s", sv("b")}}));
    // Names given once each: the node is made in one step.
    ASSERT_TRUE(m.node({"Q", "P"}, {{"s", sv("c")}, {"k", iv(4)}}));
    stats[whole] = db->take_stats();
  }
  EXPECT_EQ(stats[1], stats[0]);
  EXPECT_EQ(stats[1].nodes_created, 2u);
  EXPECT_EQ(stats[1].labels_added, 4u);
  EXPECT_EQ(stats[1].properties_set, 7u);
}

// A large unit touches its nodes over and over, interleaved: the commit
// still checks each once and names the lowest node that breaks a
// constraint, whichever was written last.
TEST_P(FreshWritesTest, ALargeUnitNamesTheLowestNodeThatBreaksAConstraint) {
  auto db = open("db");
  ASSERT_TRUE(db);
  define_schema(*db);
  constexpr int kNodes = 3000;
  std::vector<NodeId> nodes;
  ASSERT_TRUE(db->begin_unit());
  for (int i = 0; i < kNodes; ++i) nodes.push_back(*db->create_node({"E"}, {{"name", iv(i)}}));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNodes; i += 2) {
      ASSERT_TRUE(db->set_node_prop(nodes[i], "s", iv(round)));
      ASSERT_TRUE(db->set_node_prop(nodes[kNodes - 1 - i], "s", iv(round)));
    }
  }
  ASSERT_TRUE(db->remove_node_prop(nodes[2001], "name"));
  ASSERT_TRUE(db->remove_node_prop(nodes[1500], "name"));
  EXPECT_EQ(outcome(db->commit_unit()),
            fmt::format("constraint violation: node {} with label :E must have property `name` (existence constraint)",
                        nodes[1500].value));
  EXPECT_EQ(db->graph().node_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, FreshWritesTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
