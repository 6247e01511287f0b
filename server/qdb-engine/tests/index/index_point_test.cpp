/*
 * Compares the point index with a plain scan over the same points, for distance, box and nearest
 * queries. Most tests run twice, once in memory and once attached to a paged store, and keep a map
 * of the inserted points from which the scan computes the expected answer. The points gather where
 * a grid is easily wrong: the antimeridian, the poles, coordinates outside their range and cells
 * beyond 64 bits. Further tests pin the stored bytes and check reopening and failed reads. A paged
 * index has to be attached to its store before it is created, and pending changes reach the store
 * only with a flush.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_file.h"
#include "index/point_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;

const LabelId kL{3};
const PropKeyId kK{7};

// Longitude comes first, then latitude. Nothing is range-checked, and several tests rely on that
// to build points such as longitude 540.
GeoPoint geo(double lon, double lat) { return GeoPoint{4326, {lon, lat}}; }
GeoPoint cart(double x, double y) { return GeoPoint{7203, {x, y}}; }

// The answer a scan of every point gives.
std::vector<PointHit> brute_within(const std::map<std::uint64_t, GeoPoint>& points, const GeoPoint& q, double r) {
  std::vector<PointHit> out;
  for (const auto& [node, p] : points) {
    // Points without a distance to the query are left out. A NaN distance or radius also fails the
    // comparison, so no NaN reaches the sort below, whose order would otherwise be undefined.
    const auto d = point_distance(q, p);
    if (d && *d <= r) out.push_back({NodeId(node), *d});
  }
  // Distance first, then node id: the index must return the same order, as the tests compare whole
  // vectors.
  std::sort(out.begin(), out.end(), [](const PointHit& a, const PointHit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.node.value < b.node.value;
  });
  return out;
}

// The nodes a scan finds in a box, with the antimeridian crossing when the
// west edge of a geographic box lies east of its east edge.
std::vector<NodeId> brute_box(const std::map<std::uint64_t, GeoPoint>& points, const GeoPoint& ll,
                              const GeoPoint& ur) {
  // The map is walked in id order, so the nodes come out ascending without a sort.
  std::vector<NodeId> out;
  const bool geographic = ll.srid == 4326;
  for (const auto& [node, p] : points) {
    // Anything that is not 4326 is treated as Cartesian, so this helper fits only points made by
    // geo and cart.
    if ((p.srid == 4326) != geographic) continue;
    const double x = p.coords[0], y = p.coords[1];
    if (y < ll.coords[1] || y > ur.coords[1]) continue;
    // With a west edge of 170 and an east edge of -170, longitude 175 passes the first half of the
    // crossing test, -175 the second, and 0 neither. A Cartesian box with its edges swapped
    // matches nothing.
    const bool in_x = ll.coords[0] <= ur.coords[0]
                          ? x >= ll.coords[0] && x <= ur.coords[0]
                          : geographic && ((x >= ll.coords[0] && x <= 180) || (x >= -180 && x <= ur.coords[0]));
    if (in_x) out.push_back(NodeId(node));
  }
  return out;
}

// Runs each case in memory and paged.
class PointIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The store is attached before the index is created, so that the paged runs keep the index in
    // it.
    if (GetParam()) db.attach(set);
    // Equality with true checks two things: the call succeeded and the index is new. For an index
    // already in the store the answer is false.
    ASSERT_EQ(set.create_point_index("places", kL, kK), true);
  }
  void insert(std::uint64_t node, const GeoPoint& p) {
    // On failure the ASSERT leaves this helper before the map is changed, so points records only
    // what the index accepted.
    ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(node), p));
    points[node] = p;
  }
  std::vector<PointHit> within(const GeoPoint& q, double r) {
    // Two layers have to be opened: the outer result carries a read error, the inner optional is
    // empty when no index has that name. Either one fails the test, and an empty list is returned
    // instead of dereferencing it. The two helpers below work the same way.
    auto hits = set.point_index_within_distance("places", q, r);
    EXPECT_TRUE(hits && *hits) << (hits ? "no index" : hits.error().to_string());
    return hits && *hits ? **hits : std::vector<PointHit>{};
  }
  std::vector<NodeId> box(const GeoPoint& ll, const GeoPoint& ur) {
    auto nodes = set.point_index_within_box("places", ll, ur);
    EXPECT_TRUE(nodes && *nodes) << (nodes ? "no index" : nodes.error().to_string());
    return nodes && *nodes ? **nodes : std::vector<NodeId>{};
  }
  std::vector<PointHit> nearest(const GeoPoint& q, std::uint64_t k) {
    auto hits = set.point_index_nearest("places", q, k);
    EXPECT_TRUE(hits && *hits) << (hits ? "no index" : hits.error().to_string());
    return hits && *hits ? **hits : std::vector<PointHit>{};
  }
  void maybe_flush() {
    // In memory there is no store to flush to, so the call does nothing.
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
    }
  }

  // Declared before the set because members are destroyed in reverse order: the store then
  // outlives the set attached to it.
  IndexDb db;
  PointIndexSet set;
  std::map<std::uint64_t, GeoPoint> points;
};

TEST_P(PointIndexTest, SeeksAcrossTheAntimeridianAndThePoles) {
  // Each case is one point and one query that the grid must not miss.
  struct Case {
    const char* what;
    GeoPoint point;
    GeoPoint q;
    double r;
  };
  // In the first case the points are 0.2 degrees apart over the antimeridian, about 22 km at the
  // equator, though their longitudes differ by 359.8. In the fourth the way over the pole is 0.1 +
  // 0.5 degrees, about 67 km.
  const Case cases[] = {
      {"east of the antimeridian", geo(-179.9, 0), geo(179.9, 0), 50000},
      {"west of the antimeridian", geo(179.95, 10), geo(-179.95, 10), 20000},
      {"exactly on 180", geo(180, 0), geo(-179.99, 0), 5000},
      {"across the north pole", geo(180, 89.9), geo(0, 89.5), 100000},
      {"across the south pole", geo(90, -89.8), geo(-90, -89.7), 60000},
      {"the band's poleward edge", geo(30, 88.9), geo(0, 88.0), 150000},
      {"a query longitude past 180", geo(-170, 0), geo(190.05, 0), 10000},
  };
  std::uint64_t node = 1;
  for (const auto& c : cases) {
    // Checks the case itself first, so that a pair lying too far apart is not mistaken for a point
    // the index missed.
    const auto d = point_distance(c.q, c.point);
    ASSERT_TRUE(d && *d <= c.r) << c.what << ": the fixture itself is wrong";
    insert(node++, c.point);
  }
  maybe_flush();
  // Each query runs against the points of all cases, so the scan decides what else belongs in the
  // answer.
  for (const auto& c : cases) EXPECT_EQ(within(c.q, c.r), brute_within(points, c.q, c.r)) << c.what;
}

TEST_P(PointIndexTest, AgreesWithAScanOverRandomPoints) {
  // Each mode gets its own seed and so its own points. The expected answers come from a scan of
  // those points, not from stored results.
  std::mt19937_64 rng(GetParam() ? 11 : 12);
  std::uniform_real_distribution<double> unit(0, 1);
  auto random_geo = [&] {
    switch (rng() % 5) {
      // Near the antimeridian, some beyond 180 (not range-checked).
      case 0: return geo((180 - unit(rng) * 2) * (rng() % 2 ? 1 : -1) + (rng() % 4 == 0 ? 2 : 0), unit(rng) * 170 - 85);
      // Longitudes up to 200 and latitudes up to 95 either way, so some points lie outside both
      // ranges.
      case 4: return geo(unit(rng) * 400 - 200, unit(rng) * 190 - 95);
      case 1: return geo(unit(rng) * 360 - 180, (85 + unit(rng) * 5) * (rng() % 2 ? 1 : -1));  // 85-90
      case 2: return geo(unit(rng) * 2 - 1, unit(rng) * 2 + 51);
      default: return geo(unit(rng) * 360 - 180, unit(rng) * 180 - 90);
    }
  };
  for (std::uint64_t node = 0; node < 1500; ++node) {
    insert(node, rng() % 10 == 0 ? cart(unit(rng) * 400 - 200, unit(rng) * 400 - 200) : random_geo());
    // The flush covers nodes 0 to 700. Those added later stay pending, so a paged query has to
    // combine both.
    if (node == 700) maybe_flush();
  }
  // Moves and removals on top of the published state.
  for (int i = 0; i < 200; ++i) {
    // The node may already be gone, in which case the removal must succeed without effect and the
    // insert brings the node back.
    const std::uint64_t node = rng() % 1500;
    if (i % 3 == 0) {
      ASSERT_TRUE(set.point_index_remove(kL, kK, NodeId(node)));
      points.erase(node);
    } else {
      insert(node, random_geo());
    }
  }
  // From radius 0, which finds only points at no distance, up to 25000 km, more than half the way
  // round the earth, which takes in every geographic point.
  const double radii[] = {0, 1000, 20000, 150000, 600000, 3000000, 25000000};
  for (int i = 0; i < 300; ++i) {
    const GeoPoint q = rng() % 8 == 0 ? cart(unit(rng) * 400 - 200, unit(rng) * 400 - 200) : random_geo();
    const double r = q.srid == 7203 ? unit(rng) * 150 : radii[rng() % std::size(radii)];
    const auto got = within(q, r);
    const auto want = brute_within(points, q, r);
    // Names each missed node with its coordinates before the ASSERT below compares the whole
    // vectors and ends the test.
    for (const auto& h : want) {
      if (std::find(got.begin(), got.end(), h) == got.end()) {
        ADD_FAILURE() << "missed node " << h.node.value << " at " << points[h.node.value].coords[0] << ","
                      << points[h.node.value].coords[1] << " d " << h.distance;
      }
    }
    ASSERT_EQ(got, want) << "query " << q.coords[0] << "," << q.coords[1] << " r " << r;
    // A box around the query point, some crossing the antimeridian, some
    // larger than the grid serves.
    const double w = r / 111320 * (rng() % 3 == 0 ? 40 : 1), hgt = r / 111320;
    const bool geographic = q.srid == 4326;
    double west = q.coords[0] - w, east = q.coords[0] + w;
    // An edge past 180 comes back on the other side: a centre at 179 with half width 3 gives east
    // 182, which becomes -178, while west stays 176, so the box crosses. Only one turn is taken
    // off, and the widest boxes keep edges outside the range; index and scan get the same corners.
    if (geographic && east > 180) east -= 360;
    if (geographic && west < -180) west += 360;
    const GeoPoint ll{q.srid, {west, q.coords[1] - hgt}}, ur{q.srid, {east, q.coords[1] + hgt}};
    ASSERT_EQ(box(ll, ur), brute_box(points, ll, ur)) << "box " << west << ".." << east;
    const std::uint64_t k = rng() % 20;
    // An infinite radius ranks each point that has a distance to the query. The first k of them
    // are the nearest, or all of them when there are fewer.
    auto all = brute_within(points, q, std::numeric_limits<double>::infinity());
    all.resize(std::min<std::size_t>(all.size(), k));
    ASSERT_EQ(nearest(q, k), all);
  }
}

TEST_P(PointIndexTest, SaturatedCellsAnswerWithoutOverflow) {
  const double big = 1e300;
  // 64-bit cell numbers end near 9.22e18, so 9.3e18 lies just past the end and 1e300 far past it.
  // The point with a NaN coordinate must not disturb the others.
  const GeoPoint far[] = {cart(big, big),     cart(-big, -big), cart(big, -big), cart(0, big),
                          cart(std::nan(""), 0), cart(9.3e18, 9.3e18), cart(-9.3e18, 0)};
  std::uint64_t node = 1;
  for (const auto& p : far) insert(node++, p);
  insert(node++, cart(0.5, 0.5));
  maybe_flush();
  const GeoPoint queries[] = {cart(big, big), cart(-big, -big), cart(9.3e18, 9.3e18), cart(0, 0), cart(0, big)};
  for (const auto& q : queries) {
    // The radii go from zero through 1e19, itself past the 64-bit range, to infinity, so the cells
    // to visit overflow even when the query starts at the origin.
    for (double r : {0.0, 1.0, 1e10, 1e19, 1e300, std::numeric_limits<double>::infinity()}) {
      EXPECT_EQ(within(q, r), brute_within(points, q, r)) << q.coords[0] << " r " << r;
    }
  }
}

TEST_P(PointIndexTest, GridBoundaryOfFiftyThousandCells) {
  // r = 110 visits 223 x 223 cells, r = 111 scans every point: both exact.
  for (std::uint64_t i = 0; i < 400; ++i) {
    // A lattice of 20 by 20 points, x from -110 to 99 and y from -113 to 101.7. At radius 110 the
    // grid visits 223 x 223 = 49729 cells, just below the limit, and the lattice is wide enough
    // for points to fall on either side of the circle.
    insert(i, cart(static_cast<double>(i % 20) * 11 - 110, static_cast<double>(i / 20) * 11.3 - 113));
  }
  maybe_flush();
  for (double r : {110.0, 111.0, 54.5}) EXPECT_EQ(within(cart(1.5, -2.5), r), brute_within(points, cart(1.5, -2.5), r));
}

TEST_P(PointIndexTest, InsertReplacesRemoveEmptiesAndTiesGoByNodeId) {
  insert(5, geo(0, 51.5));
  insert(5, geo(10, 51.5));  // replaces the first point
  maybe_flush();
  EXPECT_TRUE(within(geo(0, 51.5), 5000).empty());
  // The node is found at its second place only, at distance exactly 0.
  EXPECT_EQ(within(geo(10, 51.5), 5000), (std::vector<PointHit>{{NodeId(5), 0.0}}));
  ASSERT_TRUE(set.point_index_remove(kL, kK, NodeId(5)));
  ASSERT_TRUE(set.point_index_remove(kL, kK, NodeId(5)));  // not there: no error
  EXPECT_TRUE(nearest(geo(0, 0), 10).empty());

  // Equal distances come in ascending node id order.
  insert(9, cart(1, 0));
  insert(2, cart(-1, 0));
  insert(4, cart(0, 1));
  insert(7, cart(3, 0));
  insert(8, geo(0, 0));  // never within or among the nearest of a Cartesian query
  const std::vector<PointHit> three{{NodeId(2), 1.0}, {NodeId(4), 1.0}, {NodeId(9), 1.0}};
  // The radius is inclusive, as the three points lie at exactly 1.0. They were inserted as 9, 2, 4
  // and return in id order.
  EXPECT_EQ(within(cart(0, 0), 1.0), three);
  EXPECT_EQ(nearest(cart(0, 0), 3), three);
  EXPECT_EQ(nearest(cart(0, 0), 0), std::vector<PointHit>{});
  // Asking for more than there are returns what there is: nodes 2, 4, 7 and 9, without the
  // geographic node 8.
  EXPECT_EQ(nearest(cart(0, 0), 100).size(), 4u);
  // A negative or NaN radius is an empty answer, not an error.
  EXPECT_TRUE(within(cart(0, 0), -1).empty());
  EXPECT_TRUE(within(cart(0, 0), std::nan("")).empty());
  EXPECT_EQ(within(geo(0, 0), 1e7), (std::vector<PointHit>{{NodeId(8), 0.0}}));
  // Boxes: edges included, only points of the corners' kind, none upside down.
  EXPECT_EQ(box(cart(-1, 0), cart(1, 1)), (std::vector<NodeId>{NodeId(2), NodeId(4), NodeId(9)}));
  EXPECT_EQ(box(cart(1, 1), cart(-1, 0)), std::vector<NodeId>{});
  EXPECT_EQ(box(geo(-1, -1), geo(1, 1)), std::vector<NodeId>{NodeId(8)});
  // Corners of different kinds describe no box, so nothing matches.
  EXPECT_EQ(box(geo(-1, -1), cart(1, 1)), std::vector<NodeId>{});
  // Across the antimeridian: longitudes from 10 east to 5, or from 170 to -170.
  EXPECT_EQ(box(geo(10, -1), geo(5, 1)), std::vector<NodeId>{NodeId(8)});
  // These twenty degrees around the antimeridian leave out longitude 0. The box before it, from 10
  // east to 5, spans 355 degrees and contains it.
  EXPECT_EQ(box(geo(170, -1), geo(-170, 1)), std::vector<NodeId>{});
  // An unknown name is a successful call with no value, distinct from an empty list.
  EXPECT_EQ(set.point_index_within_box("nowhere", cart(0, 0), cart(1, 1)).value(), std::nullopt);
}

TEST_P(PointIndexTest, IndexesByLabelAndKeyAndMissingNamesAnswerNone) {
  ASSERT_TRUE(set.create_point_index("other", LabelId(1), kK));
  // The return value differs by mode, true in memory and false when paged, but the definition
  // keeps the label kL either way, as the list below shows.
  ASSERT_EQ(set.create_point_index("places", LabelId(9), kK), !GetParam());  // existing: label ignored
  auto defs = set.point_index_defs();
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(defs, (std::vector<PointIndexDef>{{"other", LabelId(1), kK}, {"places", kL, kK}}));
  ASSERT_TRUE(set.point_index_insert(LabelId(1), kK, NodeId(1), cart(0, 0)));
  // The insert named label 1, so only the index "other" received the point.
  EXPECT_TRUE(within(cart(0, 0), 1).empty());
  ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(1), cart(0, 0)));
  ASSERT_EQ(within(cart(0, 0), 1).size(), 1u);
  // Without a label and key the removal goes through each index that may hold the node.
  ASSERT_TRUE(set.point_index_remove(NodeId(1)));  // from both indexes
  EXPECT_TRUE(within(cart(0, 0), 1).empty());
  EXPECT_TRUE(set.point_index_nearest("other", cart(0, 0), 5).value()->empty());
  EXPECT_EQ(set.point_index_within_distance("nowhere", cart(0, 0), 1).value(), std::nullopt);
  EXPECT_EQ(set.point_index_nearest("nowhere", cart(0, 0), 1).value(), std::nullopt);
  EXPECT_EQ(no_point_index("nowhere").text(), "no point index named `nowhere`");
  EXPECT_TRUE(set.drop_point_index("places"));
  EXPECT_FALSE(set.drop_point_index("places"));
  if (GetParam()) {
    // Dropping a paged index leaves both of its trees waiting to be freed: the grid and the tree
    // that finds a node's point.
    const auto pending = set.pending_free();
    EXPECT_EQ(std::vector<std::string>(pending.begin(), pending.end()),
              (std::vector<std::string>{"pt:places", "ptnode:places"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PointIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// Points near the antimeridian and at 85 to 90 degrees, with the answers a
// scan of every point gives, kept in point/fixtures.txt; both forms of the
// index must give exactly those answers.
TEST(PointFixtureTest, AntimeridianAndPolesAgreeWithTheScanAnswers) {
  std::mt19937_64 rng(2024);
  // The shift keeps the top 53 bits, as many as a double holds exactly, and the factor scales them
  // into the range from 0 up to but not including 1.
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };  // portable, unlike the distributions
  std::map<std::uint64_t, GeoPoint> points;
  std::uint64_t node = 1;
  // The sign alternates, which puts 75 points within half a degree on each side of the
  // antimeridian.
  for (int i = 0; i < 150; ++i) points[node++] = geo((179.5 + unit() / 2) * (i % 2 ? 1 : -1), unit() * 120 - 60);
  for (int i = 0; i < 40; ++i) points[node++] = geo(unit() * 360 - 180, 85 + unit() * 5);
  for (int i = 0; i < 20; ++i) points[node++] = geo(unit() * 360 - 180, -85 - unit() * 5);
  // The exact edges: both spellings of the antimeridian and both poles, where the longitude no
  // longer matters.
  for (const GeoPoint& p : {geo(180, 0), geo(-180, 0), geo(0, 90), geo(123, -90)}) points[node++] = p;
  struct Query {
    GeoPoint q;
    double r;  // within this distance, or none: the nearest k
    std::uint64_t k;
  };
  const Query queries[] = {
      {geo(179.9, 0), 50000, 0},    {geo(-179.95, 10), 300000, 0}, {geo(180, 0), 30000, 0},
      {geo(0, 89.5), 100000, 0},    {geo(90, 87), 300000, 0},      {geo(-45, -88), 400000, 0},
      {geo(0, 90), 20000, 0},       {geo(179.5, 45), 200000, 0},   {geo(-179.5, -30), 300000, 0},
      {geo(10, 86), 1000000, 0},    {geo(180, 89), -1, 5},         {geo(-180, -89), -1, 5},
      {geo(0, 0), -1, 3},
  };
  // Three decimals print millimetres, so differences in the last bits of a distance do not change
  // the text.
  auto render = [](const std::vector<PointHit>& hits) {
    std::string out;
    for (const PointHit& h : hits) out += fmt::format(" {}:{:.3f}", h.node.value, h.distance);
    return out + "\n";
  };
  std::string fixture = "# point node longitude latitude, then each query with the scan's answer (node:metres)\n";
  for (const auto& [n, p] : points) fixture += fmt::format("point {} {:.9f} {:.9f}\n", n, p.coords[0], p.coords[1]);
  // The query headings are kept because the index answers are later printed under the same words
  // and must match the fixture text.
  std::vector<std::string> lines;
  for (const Query& q : queries) {
    std::vector<PointHit> scan;
    if (q.r >= 0) {
      scan = brute_within(points, q.q, q.r);
      lines.push_back(fmt::format("within {} {} {}:", q.q.coords[0], q.q.coords[1], q.r));
    } else {
      scan = brute_within(points, q.q, std::numeric_limits<double>::infinity());
      scan.resize(std::min<std::size_t>(scan.size(), q.k));
      lines.push_back(fmt::format("nearest {} {} {}:", q.q.coords[0], q.q.coords[1], q.k));
    }
    fixture += lines.back() + render(scan);
  }
  // The first box crosses the antimeridian, the second is the whole cap above 87 degrees, the
  // third reaches the south pole and the fourth ends exactly on 180.
  const std::pair<GeoPoint, GeoPoint> boxes[] = {
      {geo(179.7, -20), geo(-179.8, 20)}, {geo(-180, 87), geo(180, 90)}, {geo(-10, -90), geo(100, -86)},
      {geo(179.9, -60), geo(180, 60)},
  };
  auto render_box = [](const std::vector<NodeId>& nodes) {
    std::string out;
    for (NodeId n : nodes) out += fmt::format(" {}", n.value);
    return out + "\n";
  };
  std::vector<std::string> box_lines;
  for (const auto& [ll, ur] : boxes) {
    box_lines.push_back(fmt::format("box {} {} {} {}:", ll.coords[0], ll.coords[1], ur.coords[0], ur.coords[1]));
    fixture += box_lines.back() + render_box(brute_box(points, ll, ur));
  }
  testing::expect_golden("point/fixtures.txt", std::span(reinterpret_cast<const std::uint8_t*>(fixture.data()),
                                                         fixture.size()));
  for (bool paged : {false, true}) {
    IndexDb db;
    PointIndexSet set;
    if (paged) db.attach(set);
    ASSERT_TRUE(set.create_point_index("fixture", kL, kK));
    for (const auto& [n, p] : points) ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(n), p));
    if (paged) {
      ASSERT_TRUE(db.flush(set));
    }
    std::string answers;
    // Queries first, then boxes, in the order the fixture was written. The answers then form one
    // unbroken stretch of it, which the search at the end relies on.
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      const Query& q = queries[i];
      auto hits = q.r >= 0 ? set.point_index_within_distance("fixture", q.q, q.r)
                           : set.point_index_nearest("fixture", q.q, q.k);
      ASSERT_TRUE(hits && *hits);
      answers += lines[i] + render(**hits);
    }
    for (std::size_t i = 0; i < std::size(boxes); ++i) {
      auto nodes = set.point_index_within_box("fixture", boxes[i].first, boxes[i].second);
      ASSERT_TRUE(nodes && *nodes);
      answers += box_lines[i] + render_box(**nodes);
    }
    EXPECT_NE(fixture.find(answers), std::string::npos) << (paged ? "paged" : "in memory") << ":\n" << answers;
  }
}

TEST(PointRecordsTest, GoldenRecords) {
  IndexDb db;
  PointIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_point_index("golden", kL, kK));
  ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(1), geo(-0.5, 51.5)));
  // A point with three coordinates, so that the records also cover the longer form.
  ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(258), GeoPoint{4979, {179.5, -89.25, 12.0}}));
  ASSERT_TRUE(set.point_index_insert(kL, kK, NodeId(3), cart(-2.5, 1e300)));
  ASSERT_TRUE(db.flush(set));
  std::string text;
  for (const IndexTree& tree : testing::trees_of(set)) {
    // Without a start key the walk begins at the first record, and returning true keeps it going,
    // so each record of the tree becomes one line.
    ASSERT_TRUE(tree.range(db.store->reader(), std::nullopt, [&](KeyBytes k) {
      text += tree.name() + " ";
      for (std::uint8_t b : k) text += fmt::format("{:02x}", b);
      text += "\n";
      return true;
    }));
  }
  testing::expect_golden("point/records.txt", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(PointRecordsTest, PointBytesAndGridKeys) {
  const GeoPoint p{4979, {1.0, -2.0, 3.5}};
  auto bytes = point_bytes(p);
  ASSERT_TRUE(bytes);
  // Four bytes of srid, one for the number of coordinates and eight for each of the three.
  ASSERT_EQ(bytes->size(), 5u + 24u);
  // 0x1373 is 4979, high byte first. The length is passed explicitly because the text begins with
  // zero bytes, which would end a C string at once.
  EXPECT_EQ(bytes->substr(0, 5), std::string("\0\0\x13\x73\x03", 5));
  auto back = decode_point_bytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->srid, 4979);
  EXPECT_EQ(back->coords, p.coords);
  // Empty, too short for the header, one byte short and one byte long: the length has to match the
  // coordinate count exactly.
  for (std::string bad : {std::string(), std::string(4, '\0'), bytes->substr(0, 28), *bytes + "x"}) {
    auto r = decode_point_bytes(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().text(), "a point index key is malformed");
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
  }
  // Inverted sign bits: cell -1 sorts before cell 0, and a column's rows are contiguous.
  EXPECT_LT(point_grid_key({-1, 5}, 9, *bytes), point_grid_key({0, -5}, 1, *bytes));
  // The node ids run the other way, 9 against 1, so the cell must come before the id in the key.
  EXPECT_LT(point_grid_key({0, -5}, 9, *bytes), point_grid_key({0, 4}, 1, *bytes));
  // Column and row take eight bytes each, and zero with its sign bit inverted is 0x80 followed by
  // zeros.
  EXPECT_EQ(point_grid_key({0, 0}, 1, "").substr(0, 16), std::string("\x80\0\0\0\0\0\0\0\x80\0\0\0\0\0\0\0", 16));
  const GridCell saturated = point_grid_cell(cart(1e300, -1e300), 1.0);
  EXPECT_EQ(saturated, (GridCell{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}));
  // A NaN coordinate falls into cell 0, and -0.5 rounds down to -1 rather than towards zero.
  EXPECT_EQ(point_grid_cell(cart(std::nan(""), -0.5), 1.0), (GridCell{0, -1}));
  // Missing coordinates count as 0.
  EXPECT_EQ(point_grid_cell(GeoPoint{7203, {}}, 1.0), (GridCell{0, 0}));
}

TEST(PointPagedTest, PointsBeyondTheRangesAreFoundAfterAReopen) {
  // Several entries are other spellings of familiar places: longitude 181 is -179, and 540 is 180
  // plus a full turn. The scan measures them with point_distance, and the grid must agree without
  // dropping points past 180 or beyond a pole.
  std::map<std::uint64_t, GeoPoint> points = {
      {1, geo(181, 10)},  {2, geo(-181, 10)}, {3, geo(540, 10)}, {4, geo(10, 90.5)},
      {5, geo(10, -91)},  {6, geo(-179.5, 10)}, {7, geo(10, 90)}, {8, geo(-170, 89.5)},
      {9, geo(1e300, 0)},
  };
  IndexDb db;
  auto set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  ASSERT_TRUE(set->create_point_index("p", kL, kK));
  for (const auto& [node, p] : points) ASSERT_TRUE(set->point_index_insert(kL, kK, NodeId(node), p));
  ASSERT_TRUE(db.flush(*set));
  db.reopen();
  // A new set starts empty, so whatever it answers must come from the store.
  set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  // False means that the index was found in the store, not created again.
  ASSERT_EQ(set->create_point_index("p", kL, kK), false);
  const GeoPoint queries[] = {geo(-179, 10), geo(179, 10), geo(-170, 89.4), geo(10, 89.8), geo(10, -89.9)};
  for (const auto& q : queries) {
    for (double r : {50000.0, 200000.0, 2000000.0}) {
      auto hits = set->point_index_within_distance("p", q, r);
      ASSERT_TRUE(hits && *hits);
      EXPECT_EQ(**hits, brute_within(points, q, r)) << q.coords[0] << "," << q.coords[1] << " r " << r;
    }
  }
}

TEST(PointPagedTest, FailedReadsChangeNothing) {
  IndexDb db;
  auto set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  ASSERT_TRUE(set->create_point_index("p", kL, kK));
  ASSERT_TRUE(set->point_index_insert(kL, kK, NodeId(1), cart(1, 1)));
  ASSERT_TRUE(db.flush(*set));
  // Reopening and using a new set makes the calls below read from disk, where the fault can
  // strike.
  db.reopen();
  set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  // The grid cannot be read at create: no index is added.
  db.fs->add_fault(Fault::on(FsOp::Read).on_path("packs").repeating());
  ASSERT_FALSE(set->create_point_index("p", kL, kK));
  // A failed create must leave no half-opened index, so that the same call can be repeated once
  // reads work.
  EXPECT_FALSE(set->has_point_index("p"));
  db.fs->clear_faults();
  // Opens the index while reads succeed; the operations below need it present before the fault
  // returns.
  ASSERT_EQ(set->create_point_index("p", kL, kK), false);
  // The node tree cannot be read: a move or removal of the node changes nothing.
  db.fs->add_fault(Fault::on(FsOp::Read).on_path("packs").repeating());
  auto moved = set->point_index_insert(kL, kK, NodeId(1), cart(5, 5));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(set->point_index_remove(kL, kK, NodeId(1)));
  EXPECT_FALSE(set->point_index_nearest("p", cart(1, 1), 1));
  // One note each for the insert, the removal and the nearest query.
  EXPECT_EQ(db.noted.size(), 3u);  // not create's: it returns its error as the other kinds do
  // Nothing may be left pending, or a later flush would write half of a move that was reported as
  // failed.
  EXPECT_EQ(set->delta_bytes(), 0u);
  db.fs->clear_faults();
  auto hits = set->point_index_within_distance("p", cart(1, 1), 1);
  ASSERT_TRUE(hits && *hits);
  // The node is still at its first place, so neither the failed move nor the failed removal took
  // hold.
  EXPECT_EQ(**hits, (std::vector<PointHit>{{NodeId(1), 0.0}}));
}

TEST(PointPagedTest, FoundAgainAfterAReopen) {
  IndexDb db;
  auto set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  ASSERT_EQ(set->create_point_index("p", kL, kK), true);
  ASSERT_EQ(set->create_point_index("p", kL, kK), false);
  ASSERT_TRUE(set->point_index_insert(kL, kK, NodeId(3), geo(1, 2)));
  ASSERT_TRUE(db.flush(*set));
  // Each index owns two trees, one ordered by grid cell and one that leads from a node to its
  // point.
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"pt:p", "ptnode:p"}));
  db.reopen();
  set = std::make_unique<PointIndexSet>();
  db.attach(*set);
  ASSERT_EQ(set->create_point_index("p", kL, kK), false);
  // A removal after the reopen finds the old point through the node tree.
  ASSERT_TRUE(set->point_index_insert(kL, kK, NodeId(3), geo(50, 2)));
  auto near_old = set->point_index_within_distance("p", geo(1, 2), 1000);
  ASSERT_TRUE(near_old && *near_old);
  EXPECT_TRUE((*near_old)->empty());
  auto all = set->point_index_nearest("p", geo(1, 2), 5);
  ASSERT_TRUE(all && *all);
  // One entry only: had the move left the old grid record behind, the node would appear twice.
  ASSERT_EQ((*all)->size(), 1u);
  EXPECT_EQ((**all)[0].node, NodeId(3));
  EXPECT_TRUE(set->drop_point_index("p"));
  // The dropped trees leave the store with this flush.
  ASSERT_TRUE(db.flush(*set));
  EXPECT_TRUE(db.index_stores().empty());
}

}  // namespace
}  // namespace qdb
