/*
 * Checks that secondary indexes stay equal to the graph they are derived from. A seeded random run
 * creates, changes and deletes nodes and relationships, partly inside units that commit or roll
 * back. At intervals, at the end and after a reopen, a checker computes from a plain scan what
 * each index should hold and compares that with the index's own answers. The schema ids are
 * defined once, before any write, and the same ids serve the run and the checks on both sides of
 * the reopen.
 */
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/index_queries.h"
#include "db_test_util.h"
#include "temp_dir.h"
#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/element_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/point_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "index/vector_index.h"
#include "store/bits.h"
#include "store/graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

// Random text draws from these with pick(3) and the checker queries each one, so the array's
// length and those calls must change together.
const char* const kWords[] = {"alpha", "beta", "gamma"};

// Every index kind over a small value domain, so that a check can visit
// every possible key and so catch stale entries as well as missing ones.
struct Schema {
  // P carries the hash, range, composite, full-text and vector indexes, Q the element, composite
  // range and point ones. Adding or removing a label therefore moves a node in or out of several
  // indexes at once.
  LabelId p, q;
  PropKeyId x, y, tags, text, loc, w, v;
  RelTypeId r;
};

Schema define_schema(Database& db) {
  Schema s{};
  s.p = *db.label_or_define("P");
  s.q = *db.label_or_define("Q");
  s.x = *db.prop_key_or_define("x");
  s.y = *db.prop_key_or_define("y");
  s.tags = *db.prop_key_or_define("tags");
  s.text = *db.prop_key_or_define("text");
  s.loc = *db.prop_key_or_define("loc");
  s.w = *db.prop_key_or_define("w");
  s.v = *db.prop_key_or_define("v");
  s.r = *db.rel_type_or_define("R");
  return s;
}

// Runs on a database without nodes, so what the indexes hold before the reopen comes from later
// writes, not from a backfill.
void create_indexes(Database& db, const Schema& s) {
  const std::vector<Mutation> schema = {
      Mutation(Mutation::CreateIndex{s.p, s.x}),
      Mutation(Mutation::CreateRangeIndex{s.p, s.x}),
      Mutation(Mutation::CreateElementIndex{s.q, s.tags}),
      Mutation(Mutation::CreateCompositeIndex{s.p, {s.x, s.y}}),
      Mutation(Mutation::CreateCompositeRangeIndex{s.q, {s.y, s.x}}),
      Mutation(Mutation::CreateFulltextIndex{s.p, s.text, std::nullopt}),
      Mutation(Mutation::CreatePointIndex{"pts", s.q, s.loc}),
      Mutation(Mutation::CreateRelIndex{s.r, s.w}),
      // Two vector indexes on one (label, key): one of fixed dimensions and
      // one taking any length.
      Mutation(Mutation::CreateVectorIndex{"vec3", s.p, s.v, 3, 1}),
      Mutation(Mutation::CreateVectorIndex{"vec_any", s.p, s.v, 0, 1}),
  };
  for (const Mutation& m : schema) ASSERT_TRUE(db.record_mutation(m));
}

Value point(double a, double b) { return Value::point(GeoPoint{7203, {a, b}}); }

// Compares every index with what a full scan of the graph says it holds.
void expect_indexes_match_scan(Database& db, const Schema& s) {
  std::vector<NodeId> nodes;
  db.graph().collect_live_node_ids(nodes);
  // The expected side: keyed maps where the check compares key by key, plain sets where it only
  // compares which nodes are present.
  std::map<std::int64_t, std::set<NodeId>> hash_want;
  std::map<std::pair<std::int64_t, std::int64_t>, std::set<NodeId>> comp_want, comp_range_want;
  std::set<NodeId> range_want, element_want, point_want;
  std::map<std::string, std::set<NodeId>> text_want;
  for (NodeId n : nodes) {
    const auto labels = *db.node_labels(n);
    const bool p = std::find(labels.begin(), labels.end(), s.p) != labels.end();
    const bool q = std::find(labels.begin(), labels.end(), s.q) != labels.end();
    const auto x = *db.node_property(n, s.x);
    const auto y = *db.node_property(n, s.y);
    if (p && x) {
      hash_want[x->as_int()].insert(n);
      range_want.insert(n);
    }
    if (p && x && y) comp_want[{x->as_int(), y->as_int()}].insert(n);
    // The key order is y then x, as this index was created, the reverse of the composite index
    // above.
    if (q && x && y) comp_range_want[{y->as_int(), x->as_int()}].insert(n);
    // An empty list has no element to file, so a node with empty tags is expected to be absent.
    if (const auto tags = *db.node_property(n, s.tags); q && tags && !tags->as_list().empty()) element_want.insert(n);
    if (const auto loc = *db.node_property(n, s.loc); q && loc && loc->kind() == Value::Kind::Point) point_want.insert(n);
    // The expected terms come from the engine's own tokenizer, so this compares which postings
    // exist, not how text is split.
    if (const auto text = *db.node_property(n, s.text); p && text) {
      if (auto terms = fulltext_value_tokens(*text)) {
        for (const std::string& t : *terms) text_want[t].insert(n);
      }
    }
  }
  // No answer counts as an empty set, which still fails when the scan found nodes.
  auto as_set = [](const std::optional<std::vector<NodeId>>& v) {
    return v ? std::set<NodeId>(v->begin(), v->end()) : std::set<NodeId>{};
  };

  std::map<std::int64_t, std::set<NodeId>> hash_got;
  const auto entries = db.hash_indexes().hash_entries(s.p, s.x);
  ASSERT_TRUE(entries && *entries);
  for (const HashEntry& e : **entries) {
    // operator[] adds the key even when the entry has no ids, so a value left behind with an empty
    // id list also breaks the comparison.
    hash_got[e.value.as_int()].insert(e.ids.begin(), e.ids.end());
  }
  EXPECT_EQ(hash_got, hash_want);
  EXPECT_EQ(as_set(*db.range_indexes().range_seek(s.p, s.x, std::nullopt, std::nullopt)), range_want);
  EXPECT_EQ(as_set(*db.element_indexes().element_seek_range(s.q, s.tags, std::nullopt, std::nullopt)), element_want);
  // Covers the 16 pairs that pick(4) can produce for x and y; a wider value domain needs wider
  // loops. A pair the scan never saw reads as an empty set, which is how stale entries show up.
  for (std::int64_t a = 0; a < 4; ++a) {
    for (std::int64_t b = 0; b < 4; ++b) {
      const std::vector<Value> xy = {iv(a), iv(b)};
      // One value pair is read in two orders: for a=1, b=2 the first index is asked for x=1, y=2
      // and the second for y=1, x=2.
      const std::vector<PropKeyId> ck = {s.x, s.y}, rk = {s.y, s.x};
      EXPECT_EQ(as_set(*db.composite_indexes().composite_seek(s.p, ck, xy)), comp_want[std::pair(a, b)]) << a << "," << b;
      EXPECT_EQ(as_set(*db.composite_range_indexes().composite_range_seek(s.q, rk, xy, std::nullopt, std::nullopt)),
                comp_range_want[std::pair(a, b)])
          << a << "," << b;
    }
  }
  for (const char* word : kWords) {
    const std::vector<std::string> query = {word};
    std::set<NodeId> got;
    const auto hits = db.fulltext_indexes().fulltext_query(s.p, s.text, query);
    ASSERT_TRUE(hits && *hits);
    for (const FulltextHit& h : **hits) got.insert(h.node);
    EXPECT_EQ(got, text_want[word]) << word;
  }
  std::set<NodeId> points;
  // The generated coordinates run from 0 to 9, so this box takes in every point that should be
  // indexed.
  const auto in_box =
      db.point_indexes().point_index_within_box("pts", GeoPoint{7203, {-100, -100}}, GeoPoint{7203, {100, 100}});
  ASSERT_TRUE(in_box && *in_box);
  points.insert((*in_box)->begin(), (*in_box)->end());
  EXPECT_EQ(points, point_want);

  // Vector indexes: the members a scan finds, and the nearest hits of an
  // exact ranking over them.
  for (const auto& [name, dims] : {std::pair<std::string, std::size_t>{"vec3", 3}, {"vec_any", 0}}) {
    std::vector<VectorHit> want;
    const std::vector<double> query = {1, 2, 0};
    for (NodeId n : nodes) {
      const auto labels = *db.node_labels(n);
      const auto v = *db.node_property(n, s.v);
      if (std::find(labels.begin(), labels.end(), s.p) == labels.end() || !v || v->kind() != Value::Kind::List) continue;
      std::vector<double> vec;
      for (const Value& e : v->as_list()) vec.push_back(static_cast<double>(e.as_int()));
      // A list of two numbers belongs in vec_any but not in vec3.
      if (dims != 0 && vec.size() != dims) continue;
      if (const auto score = vector_similarity(VectorSimilarity::Euclidean, query, vec)) {
        want.push_back({n, static_cast<float>(*score)});
      } else {
        // A vector without a score is still a member of the index, so it is kept as NaN until the
        // membership check is done.
        want.push_back({n, std::nanf("")});
      }
    }
    const VectorIndex* index = db.vector_indexes().find(name);
    ASSERT_NE(index, nullptr);
    std::set<NodeId> members, want_members;
    for (std::uint64_t id : index->ids()) members.insert(NodeId(id));
    // Must be taken before the unscored hits are erased and the list is cut to five below.
    for (const VectorHit& h : want) want_members.insert(h.node);
    EXPECT_EQ(members, want_members) << name;
    // Sorted before the cut, so that the five kept are the best five.
    sort_ranked_hits(want);
    std::erase_if(want, [](const VectorHit& h) { return std::isnan(h.score); });
    if (want.size() > 5) want.resize(5);
    const auto got = db.index_queries().vector_nearest(name, 5, query, std::nullopt);
    ASSERT_TRUE(got);
    std::vector<VectorHit> got_hits;
    // Scores are narrowed to float on both sides, so that the exact comparison is between like
    // values.
    for (const IndexHit& h : *got) got_hits.push_back({h.node, static_cast<float>(h.score)});
    EXPECT_EQ(got_hits, want) << name;
  }

  std::vector<RelId> rels;
  db.graph().collect_live_rel_ids(rels);
  std::set<RelId> rel_want;
  for (RelId r : rels) {
    // Relationships of type S also carry w, so the type test matters here.
    if (db.rel_record(r)->type == s.r && *db.rel_property(r, s.w)) rel_want.insert(r);
  }
  const auto rel_got = *db.rel_indexes().rel_seek(s.r, s.w, std::nullopt, std::nullopt);
  EXPECT_EQ(rel_got ? std::set<RelId>(rel_got->begin(), rel_got->end()) : std::set<RelId>{}, rel_want);
}

class IndexMaintenanceTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  std::unique_ptr<Database> open() { return testing::must_open(tmp_ / "db", GetParam()); }
  TempDir tmp_;
};

// Any mix of writes, some in units rolled back, leaves every index equal to
// a scan of the graph; a reopen rebuilds the same indexes from the log.
TEST_P(IndexMaintenanceTest, RandomWritesKeepEveryIndexEqualToAScan) {
  // Outlives the inner block because the check after the reopen needs the ids; the block's end
  // closes the first database.
  Schema s{};
  {
    auto db = open();
    ASSERT_TRUE(db);
    s = define_schema(*db);
    create_indexes(*db, s);
    // The fixed seed repeats the same random sequence, so a failure can be reproduced.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<NodeId> nodes;
    std::vector<RelId> rels;
    auto random_value = [&](PropKeyId key) -> Value {
      if (key == s.x || key == s.y) return iv(pick(4));
      if (key == s.tags) {
        std::vector<Value> l;
        for (int i = pick(3); i > 0; --i) l.push_back(iv(pick(5)));
        return Value::list(std::move(l));
      }
      if (key == s.text) {
        if (pick(4) == 0) return iv(7);  // not text: posts no document
        if (pick(4) == 0) return Value::list({sv(kWords[pick(3)]), iv(1)});
        return sv(std::string(kWords[pick(3)]) + " " + kWords[pick(3)]);
      }
      if (key == s.loc) return pick(4) == 0 ? sv("nowhere") : point(pick(10), pick(10));
      if (key == s.v) {
        if (pick(5) == 0) return sv("no vector");
        std::vector<Value> l;
        for (int i = pick(4) == 0 ? 2 : 3; i > 0; --i) l.push_back(iv(pick(4)));
        return Value::list(std::move(l));
      }
      return iv(pick(4));
    };
    // Parallel to key_names: one index k, from pick(6), selects from both.
    const PropKeyId keys[] = {s.x, s.y, s.tags, s.text, s.loc, s.v};
    const char* const key_names[] = {"x", "y", "tags", "text", "loc", "v"};
    for (int step = 0; step < 600; ++step) {
      // About one step in five is a unit of four operations, and half of those units are rolled
      // back.
      const bool in_unit = pick(5) == 0;
      const bool roll_back = in_unit && pick(2) == 0;
      if (in_unit) {
        ASSERT_TRUE(db->begin_unit());
      }
      const std::size_t nodes_before = nodes.size(), rels_before = rels.size();
      for (int op = in_unit ? 4 : 1; op > 0; --op) {
        // With no nodes left, the only possible operation is a create.
        const int what = nodes.empty() ? 0 : pick(9);
        const NodeId n = nodes.empty() ? NodeId(0) : nodes[pick(static_cast<int>(nodes.size()))];
        const int k = pick(6);
        if (what == 0) {
          std::vector<std::string> labels;
          if (pick(2)) labels.push_back("P");
          if (pick(2)) labels.push_back("Q");
          nodes.push_back(*db->create_node(labels, {{"x", random_value(s.x)}, {"y", random_value(s.y)}, {"v", random_value(s.v)}}));
        } else if (what <= 3) {
          ASSERT_TRUE(db->set_node_prop(n, key_names[k], random_value(keys[k])));
        } else if (what == 4) {
          ASSERT_TRUE(db->remove_node_prop(n, key_names[k]));
        } else if (what == 5) {
          // The label may already be present or absent; the call must succeed either way.
          ASSERT_TRUE(pick(2) ? db->add_label(n, pick(2) ? "P" : "Q") : db->remove_label(n, pick(2) ? "P" : "Q"));
        } else if (what == 6) {
          // May be n itself, which makes a self-loop.
          const NodeId m = nodes[pick(static_cast<int>(nodes.size()))];
          rels.push_back(*db->create_rel(pick(2) ? "R" : "S", n, m, {{"w", iv(pick(4))}}));
        } else if (what == 7 && !rels.empty()) {
          const std::size_t i = pick(static_cast<int>(rels.size()));
          // Deletes do not take ids out of rels, so the chosen one may already be gone.
          if (db->rel_record(rels[i])) {
            ASSERT_TRUE(pick(2) ? db->set_rel_prop(rels[i], "w", iv(pick(4))) : db->delete_rel(rels[i]));
          }
        } else if (what == 8 && pick(3) == 0) {
          // About one operation in 27 deletes a node while one in nine creates one, so the graph
          // grows over the run.
          ASSERT_TRUE(db->delete_node(n));
          std::erase(nodes, n);
        }
      }
      if (roll_back) {
        ASSERT_TRUE(db->rollback_unit());
        nodes.resize(std::min(nodes.size(), nodes_before));
        // Relationship ids are only ever appended, so cutting to the old length drops exactly
        // those the unit created.
        rels.resize(std::min(rels.size(), rels_before));
        // A node deleted in the rolled-back unit is back.
        std::vector<NodeId> live;
        // The old length is not enough for nodes: if the unit deleted one of five and created
        // another, the list again has five entries but the wrong ones.
        db->graph().collect_live_node_ids(live);
        nodes = live;
      } else if (in_unit) {
        ASSERT_TRUE(db->commit_unit());
      }
      // Runs after the unit has ended, at steps 99, 199 and so on, since each check scans the
      // whole graph.
      if (step % 100 == 99) expect_indexes_match_scan(*db, s);
      // A fatal assertion inside the checker returns only from the checker, so the test has to
      // stop itself here.
      if (::testing::Test::HasFailure()) return;
    }
    expect_indexes_match_scan(*db, s);
  }
  // No index is created again here: they must come back with the stored database.
  auto db = open();
  ASSERT_TRUE(db);
  expect_indexes_match_scan(*db, s);
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexMaintenanceTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
