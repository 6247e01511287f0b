/*
 * Files shapes in a SpatialIndexSet under one label and property, then compares query candidates,
 * kind counts and error texts with hand-worked answers or with a plain scan of a model. The
 * fixture runs each of its tests twice, once with the set held in memory and once attached to a
 * store, where maybe_flush writes the set out midway; the expected answers are the same in both.
 * The tests outside the fixture pin the key encoding and the stored bytes, and replace the set
 * after a reopen so that answers must come from the store.
 */
#include <array>
#include <limits>
#include <map>
#include <random>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_file.h"
#include "index/spatial_index.h"
#include "index_test_util.h"
#include "spatial/spatial_make.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;

const LabelId kL{2};
const PropKeyId kK{5};

// A parse failure fails the test but does not end it: the caller goes on with a default value. The
// error is read only on failure, as gtest evaluates the streamed message only then. The default
// SRID is the one the kind counts below expect.
SpatialValue geom(std::string_view wkt, std::int32_t srid = 7203) {
  auto v = spatial_value_from_wkt(wkt, SpatialDomain::Geometry, srid);
  EXPECT_TRUE(v) << wkt << ": " << v.error().to_string();
  return v ? *v : SpatialValue{};
}
SpatialValue geog(std::string_view wkt) {
  auto v = spatial_value_from_wkt(wkt, SpatialDomain::Geography, 4326);
  EXPECT_TRUE(v) << wkt << ": " << v.error().to_string();
  return v ? *v : SpatialValue{};
}

// An unexpected success becomes "ok", so it fails the comparison with the expected error text
// instead of reading an error that isn't there.
std::string error_of(const Result<SpatialCandidates>& r) { return r ? "ok" : r.error().text(); }

// Runs each case resident and paged; paged cases flush at the marked steps.
class SpatialIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  // The set is attached before the index is created, so in paged mode the index belongs to the
  // store from the start. Comparing with true also checks that the name was new; creating it again
  // yields false.
  void SetUp() override {
    if (GetParam()) db.attach(set);
    ASSERT_EQ(set.create_spatial_index("regions", kL, kK), true);
  }
  // The assertion leaves only this helper, so after a failed insert the test body still runs on.
  void insert(std::uint64_t node, const SpatialValue& v) { ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(node), v)); }
  // The poll callback always succeeds, so these queries run to their end.
  Result<SpatialCandidates> query(const SpatialValue& q, std::string_view name = "regions") {
    return set.spatial_index_query(name, q, [] { return Result<>(); });
  }
  // Ids are returned in the order the index gives them, unsorted, so comparing with an ascending
  // list checks the order too. A failed query records a failure and yields an empty list.
  std::vector<std::uint64_t> candidates(const SpatialValue& q) {
    auto r = query(q);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::uint64_t> out;
    if (r) {
      EXPECT_EQ(r->key, kK);
      for (NodeId n : r->nodes) out.push_back(n.value);
    }
    return out;
  }
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
    }
  }

  // Declared before the set, and so destroyed after it: the set never outlives the database it may
  // be attached to.
  IndexDb db;
  SpatialIndexSet set;
};

using Ids = std::vector<std::uint64_t>;

TEST_P(SpatialIndexTest, BoxesNarrowAndEmptyShapesCountButNeverMatch) {
  insert(1, geom("POLYGON((0 0,4 0,4 4,0 4,0 0))"));
  insert(2, geom("GEOMETRYCOLLECTION EMPTY"));
  insert(3, geom("LINESTRING(-1.5 -3,-0.5 10)"));
  insert(4, geom("POINT(2 2)"));
  maybe_flush();
  // The box of node 1 spans 0 to 4 on both axes and node 4 is the point itself. Node 3 ends at x
  // -0.5 and node 2 has no extent to match.
  EXPECT_EQ(candidates(geom("POINT(2 2)")), (Ids{1, 4}));
  EXPECT_EQ(candidates(geom("POINT(5 5)")), Ids{});
  // The walk stops at min x beyond the query; boxes left of it still fail on max x.
  EXPECT_EQ(candidates(geom("POINT(-1 0)")), (Ids{3}));
  EXPECT_EQ(candidates(geom("POLYGON((-10 -10,10 -10,10 10,-10 10,-10 -10))")), (Ids{1, 3, 4}));
  EXPECT_EQ(candidates(geom("POINT EMPTY")), Ids{});
  const auto kinds = set.spatial_index_kinds("regions");
  ASSERT_TRUE(kinds);
  // All four nodes count, the empty collection included, although no query returns it.
  EXPECT_EQ(*kinds, (KindCounts{{SpatialKind{SpatialDomain::Geometry, 7203, 2}, 4}}));
  // A replacement moves the node; a removal of a node never held is a no-op.
  insert(1, geom("POINT(100 100)"));
  ASSERT_TRUE(set.spatial_index_remove(kL, kK, NodeId(99)));
  ASSERT_TRUE(set.spatial_index_remove(kL, kK, NodeId(4)));
  maybe_flush();
  EXPECT_EQ(candidates(geom("POINT(2 2)")), Ids{});
  EXPECT_EQ(candidates(geom("POINT(100 100)")), (Ids{1}));
  // From four, replacing node 1 changes nothing, removing node 99 changes nothing and removing
  // node 4 takes one away.
  EXPECT_EQ(set.spatial_index_kinds("regions")->begin()->second, 3u);
  // Values of other labels or keys are not filed.
  ASSERT_TRUE(set.spatial_index_insert(LabelId(9), kK, NodeId(7), geom("POINT(100 100)")));
  EXPECT_EQ(candidates(geom("POINT(100 100)")), (Ids{1}));
}

// A box is found however far left of the query it starts, and stops being
// found once the walk no longer needs to reach it.
TEST_P(SpatialIndexTest, AWideBoxIsFoundFarRightOfItsStart) {
  // Node n lies at x = 3n - 90, so the points run from -90 to 57. Node 45 sits at x 45, and its
  // neighbour 46 at x 48, just outside a query ending at 47.
  for (std::uint64_t n = 0; n < 50; ++n) insert(n, geom(fmt::format("POINT({} 0.5)", static_cast<int>(n) * 3 - 90)));
  insert(100, geom("POLYGON((-100 0,50 0,50 1,-100 1,-100 0))"));
  maybe_flush();
  // No point lies at x 49, since 49 + 90 is not a multiple of 3; only the wide box, starting 149
  // to the left, covers it.
  EXPECT_EQ(candidates(geom("POINT(49 0.5)")), (Ids{100}));
  EXPECT_EQ(candidates(geom("LINESTRING(45 0.5,47 0.5)")), (Ids{45, 100}));
  ASSERT_TRUE(set.spatial_index_remove(kL, kK, NodeId(100)));
  // With the wide box gone, the new box starts half a unit left of the query at 45 and ends at 46,
  // so it must be found from 45 but not at 49.
  insert(101, geom("POLYGON((44.5 0,46 0,46 1,44.5 1,44.5 0))"));
  EXPECT_EQ(candidates(geom("LINESTRING(45 0.5,47 0.5)")), (Ids{45, 101}));
  EXPECT_EQ(candidates(geom("POINT(49 0.5)")), Ids{});
}

// Random boxes filed, moved and removed: every query's candidates are the
// boxes a scan of the model finds overlapping.
TEST_P(SpatialIndexTest, CandidatesAgreeWithAScanOfRandomBoxes) {
  const std::uint64_t seed = testing::test_seed();
  // Puts the seed in each failure message, so that a failing sequence can be run again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> at(-500, 500), size(0, 40);
  std::map<std::uint64_t, std::array<int, 4>> model;
  auto box_wkt = [](const std::array<int, 4>& b) {
    return fmt::format("POLYGON(({0} {1},{2} {1},{2} {3},{0} {3},{0} {1}))", b[0], b[1], b[2], b[3]);
  };
  for (int step = 0; step < 3000; ++step) {
    // With 800 ids over 3000 steps, many inserts replace a held box and removals hit held nodes as
    // well as absent ones.
    const std::uint64_t node = rng() % 800;
    if (rng() % 4 == 0) {
      ASSERT_TRUE(set.spatial_index_remove(kL, kK, NodeId(node)));
      model.erase(node);
    } else {
      const int x = at(rng), y = at(rng);
      // Now and then a wide or a tall box, so that walks must reach far left
      // or far down.
      const int shape = static_cast<int>(rng() % 50);
      // The added 1 keeps each ring at least one unit wide and high, as size may give 0. One shape
      // in fifty is 601 wide and one in fifty 601 high. Braced elements are evaluated left to
      // right, so the draws come in a fixed order for a given seed.
      const std::array<int, 4> b{x, y, x + 1 + (shape == 0 ? 600 : size(rng)), y + 1 + (shape == 1 ? 600 : size(rng))};
      insert(node, geom(box_wkt(b)));
      model[node] = b;
    }
    // Flushes fall after steps 499, 999 and so on, so the queries in between must combine flushed
    // entries with newer changes in paged mode.
    if (step % 500 == 499) maybe_flush();
    if (step % 50 != 0) continue;
    const int x = at(rng), y = at(rng);
    // Query sizes may be 0, unlike those of stored boxes. When both are 0 the query below becomes
    // a point, since the line would have two equal ends.
    const std::array<int, 4> q{x, y, x + size(rng), y + size(rng)};
    Ids want;
    for (const auto& [n, b] : model) {
      // Bounds are inclusive, so touching edges count: a box from 0 to 4 overlaps a query starting
      // at 4. The map is walked by ascending id, which gives the order expected of the index.
      if (q[0] <= b[2] && b[0] <= q[2] && q[1] <= b[3] && b[1] <= q[3]) want.push_back(n);
    }
    // A diagonal has the query's box.
    const std::string query = q[0] == q[2] && q[1] == q[3] ? fmt::format("POINT({} {})", q[0], q[1])
                                                           : fmt::format("LINESTRING({} {},{} {})", q[0], q[1], q[2], q[3]);
    ASSERT_EQ(candidates(geom(query)), want)
        << "step " << step;
  }
}

// The expected errors also fix which check speaks first. The domain case differs in SRID too, yet
// reports the domain; the XYZ query with another SRID reports the SRID, not its dimension. On an
// empty index there is no kind to differ from, but an XYZ query is still refused.
TEST_P(SpatialIndexTest, QueryKindChecks) {
  struct Case {
    const char* what;
    SpatialValue stored;  // or empty index when its wkb is empty
    SpatialValue query;
    std::string_view error;
  };
  const SpatialValue none;
  const Case cases[] = {
      {"srid", geom("POINT(1 1)"), geom("POINT(1 1)", 4326), "Spatial.CrsMismatch: query/index SRIDs differ"},
      {"xyz srid", geom("POINT(1 1)"), geom("POINT Z(1 1 1)", 9157), "Spatial.CrsMismatch: query/index SRIDs differ"},
      {"domain", geom("POINT(1 1)"), geog("POINT(1 1)"), "Spatial.DomainMismatch: query/index domains differ"},
      {"xyz of its own kind", geom("POINT Z(1 1 1)", 9157), geom("POINT Z(1 1 1)", 9157),
       "Spatial.UnsupportedDimension: indexed predicates require XY"},
      {"xyz on an empty index", none, geom("POINT Z(1 1 1)", 9157),
       "Spatial.UnsupportedDimension: indexed predicates require XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.stored.wkb.empty()) insert(1, c.stored);
    EXPECT_EQ(error_of(query(c.query)), c.error);
    // Empties the index again, so the next case meets only its own stored value. In the last case
    // nothing was inserted, and the removal must still succeed.
    ASSERT_TRUE(set.spatial_index_remove(kL, kK, NodeId(1)));
  }
  EXPECT_EQ(error_of(query(geom("POINT(1 1)"), "nope")), "Spatial.InvalidOptions: no spatial index named nope");
}

TEST_P(SpatialIndexTest, GeographyEntriesAreAllCandidates) {
  insert(5, geog("POINT(10 10)"));
  insert(6, geog("POLYGON((170 -5,-170 -5,-170 5,170 5,170 -5))"));
  maybe_flush();
  // The query point is far from both shapes and still gets both, so geography queries are not
  // narrowed by position.
  EXPECT_EQ(candidates(geog("POINT(-100 -80)")), (Ids{5, 6}));
}

TEST_P(SpatialIndexTest, DefinitionsAndRefusals) {
  // An existing name with the same definition yields false; value_or(true) makes an error fail
  // here too. The same name on another property is an error, while a second name on the same
  // property is allowed.
  EXPECT_EQ(set.create_spatial_index("regions", kL, kK).value_or(true), false);
  const auto other = set.create_spatial_index("regions", kL, PropKeyId(6));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Spatial.InvalidOptions: spatial index name already covers another property");
  ASSERT_TRUE(set.create_spatial_index("a", kL, kK));
  // Definitions come back by name: "a" is first although it was created last.
  EXPECT_EQ(set.spatial_index_defs(), (std::vector<SpatialIndexDef>{{"a", kL, kK}, {"regions", kL, kK}}));
  // The kind-count records start with 0xFF, so no node id may.
  const auto refused = set.spatial_index_insert(kL, kK, NodeId(kSpatialNodeLimit), geom("POINT(1 1)"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("too large for a spatial index"), std::string::npos);
  // One below the limit is the largest id accepted, and it must come back whole from a query.
  ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(kSpatialNodeLimit - 1), geom("POINT(1 1)")));
  maybe_flush();
  EXPECT_EQ(candidates(geom("POINT(1 1)")), (Ids{kSpatialNodeLimit - 1}));
  EXPECT_TRUE(set.drop_spatial_index("a"));
  EXPECT_FALSE(set.drop_spatial_index("a"));
}

TEST_P(SpatialIndexTest, APollErrorEndsTheWalk) {
  // Candidates are polled, and so is every 256th entry passed over. The wide
  // line far left makes every walk start left of the 595 points that end
  // before the query does.
  for (std::uint64_t n = 0; n < 600; ++n) insert(n, geom(fmt::format("POINT({} 0)", n)));
  insert(600, geom("LINESTRING(-2000 5,-900 5)"));
  maybe_flush();
  int polls = 0;
  auto all = set.spatial_index_query("regions", geom("LINESTRING(595 0,700 0)"), [&]() -> Result<> {
    ++polls;
    return {};
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->nodes.size(), 5u);
  // Five polls are for the candidates at 595 to 599. The walk passes over 596 entries, the 595
  // points before them and the wide line, which adds a poll at the 256th and at the 512th.
  EXPECT_EQ(polls, 5 + 2);
  polls = 0;
  auto r = set.spatial_index_query("regions", geom("LINESTRING(595 0,599 0)"), [&]() -> Result<> {
    if (++polls == 2) return Unexpected(EngineError::query("stopped"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stopped");
  // The count stays at 2, so the walk polls no more once the callback has failed, and the
  // callback's own error is what the caller gets.
  EXPECT_EQ(polls, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpatialIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "Resident"; });

// Comparing the codes as unsigned integers must order them as the doubles are ordered. The bits of
// 2.0 are 0x4000000000000000 and get their sign bit flipped; those of -2.0 are 0xC000000000000000
// and are all inverted, so that larger magnitudes sort lower.
TEST(SpatialIndexKeysTest, OrderedDoubles) {
  EXPECT_EQ(encode_ordered_f64(2.0), 0xC000000000000000u);
  EXPECT_EQ(encode_ordered_f64(0.0), 0x8000000000000000u);
  // Negative zero must share the code of 0.0. Inverting its bits like those of other negatives
  // would give 0x7FFFFFFFFFFFFFFF, and two equal coordinates would sort apart.
  EXPECT_EQ(encode_ordered_f64(-0.0), 0x8000000000000000u);
  EXPECT_EQ(encode_ordered_f64(-2.0), 0x3FFFFFFFFFFFFFFFu);
  EXPECT_LT(encode_ordered_f64(-1.5), encode_ordered_f64(0.0));
  EXPECT_LT(encode_ordered_f64(-std::numeric_limits<double>::infinity()), encode_ordered_f64(-1e308));
  EXPECT_LT(encode_ordered_f64(1e308), encode_ordered_f64(std::numeric_limits<double>::infinity()));
}

// Writes each key of each tree as a line of tree name and hex bytes and compares the text with a
// golden file, so a change in the stored encoding shows up even if reading and writing still agree
// with each other. The shapes include a negative zero, an empty shape, a huge coordinate and a
// geography value.
TEST(SpatialIndexKeysTest, GoldenRecords) {
  IndexDb db;
  SpatialIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_spatial_index("golden", kL, kK));
  ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(1), geom("POLYGON((-0.0 0,4 0,4 4.5,0 4.5,-0.0 0))")));
  ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(258), geom("GEOMETRYCOLLECTION EMPTY")));
  ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(3), geom("LINESTRING(-1.5 -2,3 1e90)")));
  ASSERT_TRUE(set.spatial_index_insert(kL, kK, NodeId(4), geog("POINT(10 20)")));
  ASSERT_TRUE(db.flush(set));
  std::string text;
  for (const IndexTree& tree : testing::trees_of(set)) {
    ASSERT_TRUE(tree.range(db.store->reader(), std::nullopt, [&](KeyBytes k) {
      text += tree.name() + " ";
      for (std::uint8_t b : k) text += fmt::format("{:02x}", b);
      text += "\n";
      return true;
    }));
  }
  testing::expect_golden("spatial_index/records.txt",
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(SpatialIndexPagedTest, CountsAndBoxesFoundAgainAfterAReopen) {
  IndexDb db;
  // Held by pointer so that a fresh set can take its place after each reopen; nothing the old set
  // kept in memory can then answer.
  auto set = std::make_unique<SpatialIndexSet>();
  db.attach(*set);
  ASSERT_EQ(set->create_spatial_index("s", kL, kK), true);
  ASSERT_TRUE(set->spatial_index_insert(kL, kK, NodeId(3), geom("POINT(1 2)")));
  ASSERT_TRUE(set->spatial_index_insert(kL, kK, NodeId(4), geom("POINT EMPTY")));
  ASSERT_TRUE(db.flush(*set));
  // One index owns two stores, one under "sp:" and one under "spnode:".
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"sp:s", "spnode:s"}));
  db.reopen();
  set = std::make_unique<SpatialIndexSet>();
  db.attach(*set);
  // False means the definition was found in the store, not made anew.
  ASSERT_EQ(set->create_spatial_index("s", kL, kK), false);
  EXPECT_EQ(*set->spatial_index_kinds("s"), (KindCounts{{SpatialKind{SpatialDomain::Geometry, 7203, 2}, 2}}));
  // The stored box is found through the node record, without the old value.
  ASSERT_TRUE(set->spatial_index_insert(kL, kK, NodeId(3), geom("POINT(50 2)")));
  ASSERT_TRUE(set->spatial_index_remove(kL, kK, NodeId(4)));
  auto old_place = set->spatial_index_query("s", geom("POINT(1 2)"), [] { return Result<>(); });
  ASSERT_TRUE(old_place);
  // Moving node 3 must also take away its old box entry, or the old place would still answer.
  EXPECT_TRUE(old_place->nodes.empty());
  ASSERT_TRUE(db.flush(*set));
  db.reopen();
  set = std::make_unique<SpatialIndexSet>();
  db.attach(*set);
  ASSERT_EQ(set->create_spatial_index("s", kL, kK), false);
  EXPECT_EQ(*set->spatial_index_kinds("s"), (KindCounts{{SpatialKind{SpatialDomain::Geometry, 7203, 2}, 1}}));
  auto moved = set->spatial_index_query("s", geom("POINT(50 2)"), [] { return Result<>(); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->nodes, (std::vector<NodeId>{NodeId(3)}));
  // A name dropped and declared again before a flush starts from empty trees.
  EXPECT_TRUE(set->drop_spatial_index("s"));
  ASSERT_EQ(set->create_spatial_index("s", kL, kK), true);
  EXPECT_TRUE(set->spatial_index_kinds("s")->empty());
  EXPECT_TRUE(set->drop_spatial_index("s"));
  ASSERT_TRUE(db.flush(*set));
  EXPECT_TRUE(db.index_stores().empty());
}

// A node record of a length no record has is refused as corrupt, also by
// the removal an insert starts with, which then adds nothing.
TEST(SpatialIndexPagedTest, AMalformedNodeRecordIsCorrupt) {
  IndexDb db;
  // Writes a tree directly under the name that the index "bad" will use for its node records, so
  // the index opens a record it did not write.
  IndexTreeStore nodes{IndexTree("spnode:bad", TreeKeyOrder::Bytewise, StoreKind::Index)};
  // The length is given because the record starts with zero bytes; without it the string would end
  // at the first one and be empty.
  const std::string record("\0\0\0\0\0\0\0\x05\0\0\0\x1c\x23\x02", 14);
  ASSERT_TRUE(nodes.tree()->insert(key_bytes(record)));
  ASSERT_TRUE(db.flush(nodes));
  SpatialIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_spatial_index("bad", kL, kK));
  // Both calls run while the list is built, removal first, before the loop checks either result.
  for (const Result<>& r : {set.spatial_index_remove(kL, kK, NodeId(5)),
                            set.spatial_index_insert(kL, kK, NodeId(5), geom("POINT(1 1)"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), "a spatial index key is malformed");
  }
  EXPECT_EQ(db.noted.size(), 2u);
  // The refused insert left no box entry behind, and the query still succeeds beside the malformed
  // node record.
  auto q = set.spatial_index_query("bad", geom("POINT(1 1)"), [] { return Result<>(); });
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->nodes.empty());
}

}  // namespace
}  // namespace qdb
