/*
 * Builds Bolt values and WKB bytes by hand, runs them through the spatial reader and compares the
 * exact labels, texts and messages it gives. Most reader cases go through read_one, which turns a
 * single cell into one string, so a table of inputs and wanted strings covers both shapes and
 * refusals. The projection tests build display values directly, fit a projection to them and pass
 * a position counter through project_value. The last test starts a server on a loopback port and
 * reads what it sends for points and WKT shapes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "bolt_values.h"
#include "client/query.h"
#include "server/bolt_server.h"
#include "shapes/spatial.h"
#include "wkb_writer.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using Row = BoltValue::List;

using namespace test;  // I, F, S, L, M
// A two-dimensional Bolt point: tag 'X' with the SRID, then x and y. The coordinates are Bolt
// values rather than doubles, so a case can pass integers or a string.
BoltValue P2(std::int64_t srid, BoltValue x, BoltValue y) { return BoltValue::structure('X', {I(srid), x, y}); }

// In WKB, a point with NaN for both coordinates is read as empty, while NaN in just one is
// refused; the WkbReader cases check both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// The defaults make a planar XY envelope that is accepted, so a case names only the field it
// changes. Field order matters: the Envelopes test reaches the type tag at index 0 and the version
// at index 1.
BoltValue envelope(BoltValue shape, std::string domain = "geometry", std::int64_t srid = 7203,
                   std::string layout = "XY", std::string key = "wkb") {
  return M({{"$qdbType", S("spatial")},
            {"version", I(1)},
            {"domain", S(std::move(domain))},
            {"layout", S(std::move(layout))},
            {"srid", I(srid)},
            {std::move(key), std::move(shape)}});
}
BoltValue bytes(const Wkb& w) { return BoltValue::bytes(w.b); }

// The one value or the one message a single cell gives.
std::string read_one(BoltValue v) {
  // A message wins over values, so a cell that gives both shows only its first message. With
  // neither, the count is returned: an ordinary map gives "0 values". Otherwise the kind, domain,
  // layout and SRID come before the shape text, which ends in a newline for shapes that are not
  // empty.
  const SpatialRows rows = spatial_rows({"c"}, {Row{std::move(v)}});
  if (!rows.messages.empty()) return rows.messages.front();
  if (rows.values.size() != 1) return fmt::format("{} values", rows.values.size());
  const auto& s = rows.values[0];
  return fmt::format("{} {} {} {} {}", s.kind, s.domain, s.layout, s.srid, spatial_text(s));
}

TEST(SpatialScan, LabelsFollowTheNesting) {
  // The same node is used as a cell and inside a path, so its one location property is found
  // twice, under labels that show the different ways to it.
  const BoltValue node = BoltValue::structure('N', {I(1), L({S("Place")}), M({{"location", P2(4326, F(1), F(2))}})});
  const BoltValue path = BoltValue::structure('P', {L({node}), L({}), L({})});
  // The row has three cells but only two column names. The third is labelled by its zero-based
  // index, and its map is the second list item, hence "Row 1.2[1].k".
  const SpatialRows rows =
      spatial_rows({"n", "p"}, {Row{node, path, L({I(0), M({{"k", P2(7203, I(3), F(4))}})})}});
  ASSERT_EQ(rows.values.size(), 3u);
  EXPECT_TRUE(rows.messages.empty());
  EXPECT_EQ(rows.values[0].label, "Row 1.n.location");
  EXPECT_EQ(rows.values[0].domain, "geography");
  EXPECT_EQ(rows.values[0].layout, "XY");
  EXPECT_EQ(rows.values[0].kind, "Point");
  EXPECT_EQ(rows.values[1].label, "Row 1.p[0].location");
  EXPECT_EQ(rows.values[2].label, "Row 1.2[1].k");
  EXPECT_EQ(rows.values[2].domain, "geometry");
  EXPECT_EQ(std::get<SpatialPointPart>(rows.values[2].parts[0]).ordinates, (SpatialPosition{3, 4}));
  // Three values give two groups, in the order first met, because the node's point and the path's
  // point share domain, SRID and layout.
  EXPECT_EQ(spatial_groups(rows.values), (std::vector<std::string>{"geography \u00b7 SRID 4326 \u00b7 XY",
                                                                   "geometry \u00b7 SRID 7203 \u00b7 XY"}));
  EXPECT_EQ(group_members(rows.values, "geography \u00b7 SRID 4326 \u00b7 XY").size(), 2u);
}

TEST(SpatialScan, PointStructures) {
  struct Case {
    BoltValue v;
    std::string want;
  };
  // The limits of longitude are inclusive: 180 is read and 180.0000001 is refused. They hold only
  // for geographic points, so an x of 500 in SRID 7203 passes that check and the case fails on its
  // NaN. Integer coordinates are accepted, but the SRID must be an integer, so F(4326) makes the
  // structure itself invalid.
  const Case cases[] = {
      {P2(4979, F(1), F(2)), "Row 1.c: Unsupported point coordinate reference system"},
      {BoltValue::structure('X', {I(4326), F(1)}), "Row 1.c: Invalid point structure"},
      {BoltValue::structure('X', {F(4326), F(1), F(2)}), "Row 1.c: Invalid point structure"},
      {P2(4326, S("1"), F(2)), "Row 1.c: Invalid coordinate"},
      {P2(4326, F(180.0), F(-90)), "Point geography XY 4326 Point (180, -90)\n"},
      {P2(4326, F(180.0000001), F(0)), "Row 1.c: Invalid geographic coordinates"},
      {P2(7203, F(500), F(kNaN)), "Row 1.c: Invalid coordinate"},
      {P2(7203, F(1.5), F(-0.0)), "Point geometry XY 7203 Point (1.5, -0)\n"},
      {BoltValue::structure('Y', {I(9157), I(1), I(2), F(1e9)}), "Point geometry XYZ 9157 Point (1, 2, 1000000000)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_one(c.v), c.want);
}

TEST(SpatialScan, Envelopes) {
  const Wkb pt = Wkb{}.point(1, 2);
  BoltValue v2 = envelope(bytes(pt));
  // Index 1 is the version field that envelope() writes second.
  v2.as_map()[1].value = I(2);
  BoltValue no_version = envelope(bytes(pt));
  no_version.as_map().erase(no_version.as_map().begin() + 1);
  BoltValue null_hex = envelope(bytes(pt));
  // The valid wkb bytes are still there, yet the added null wkbHex makes the reader refuse the
  // envelope rather than fall back to them.
  null_hex.as_map().push_back({"wkbHex", BoltValue::null()});
  struct Case {
    BoltValue v;
    std::string want;
  };
  // Hex is also accepted as a string under the wkb key, with or without a lower-case 0x. Dropping
  // one digit leaves an odd count, and adding zz keeps the count even but puts in characters that
  // are not hex digits. Domain and layout names are matched with their case.
  const Case cases[] = {
      {envelope(bytes(pt)), "Point geometry XY 7203 Point (1, 2)\n"},
      {envelope(S(pt.hex()), "geometry", 4326, "XY", "wkbHex"), "Point geometry XY 4326 Point (1, 2)\n"},
      {envelope(S("0x" + pt.hex())), "Point geometry XY 7203 Point (1, 2)\n"},
      {envelope(S("0X" + pt.hex())), "Row 1.c: Invalid WKB hex"},
      {envelope(S(pt.hex().substr(1))), "Row 1.c: Invalid WKB hex"},
      {envelope(S(pt.hex() + "zz")), "Row 1.c: Invalid WKB hex"},
      {v2, "Row 1.c: Unsupported spatial envelope"},
      {no_version, "Row 1.c: Unsupported spatial envelope"},
      {envelope(bytes(pt), "Geography", 4326), "Row 1.c: Unsupported spatial envelope"},
      {envelope(bytes(pt), "geometry", 7203, "xy"), "Row 1.c: Unsupported spatial envelope"},
      {envelope(bytes(pt), "geography", 7203), "Row 1.c: Unsupported coordinate reference system"},
      {envelope(bytes(pt), "geometry", 4979), "Row 1.c: Unsupported coordinate reference system"},
      {envelope(bytes(pt), "geometry", 3857), "Row 1.c: Unsupported coordinate reference system"},
      {null_hex, "Row 1.c: Missing WKB bytes"},
      {envelope(I(5)), "Row 1.c: Missing WKB bytes"},
      {envelope(bytes(Wkb{pt}.u8(0))), "Row 1.c: Trailing WKB bytes"},
      // Geometry in a geographic system is not range-checked.
      {envelope(bytes(Wkb{}.point(500, 100)), "geometry", 4326), "Point geometry XY 4326 Point (500, 100)\n"},
      {envelope(bytes(Wkb{}.point(500, 100)), "geography", 4326), "Row 1.c: Invalid geographic coordinates"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_one(c.v), c.want);
  // A tag that is not "spatial" is an ordinary map.
  BoltValue other = envelope(bytes(pt));
  // Index 0 is the type tag. The match is case-sensitive, so "Spatial" is no envelope and the cell
  // gives neither a value nor a message.
  other.as_map()[0].value = S("Spatial");
  EXPECT_EQ(read_one(other), "0 values");
}

TEST(SpatialScan, WkbReader) {
  // Each header announces one member and the next header follows directly, so writing them in a
  // row nests them. A depth of 2 gives a collection in a collection around the point.
  const auto nested = [](int depth) {
    Wkb w;
    for (int i = 0; i < depth; ++i) w.head(7).u32(1);
    return w.point(3, 4);
  };
  Wkb big;
  big.big = true;
  // The polygon declares two rings: a shell of four positions and a second ring whose count is 0.
  // That ring still counts as a hole, so the wanted text ends in a "hole" line with no positions.
  big.head(3).u32(2).u32(4).f64(0).f64(0).f64(4).f64(0).f64(4).f64(4).f64(0).f64(0).u32(0);
  struct Case {
    std::string what;
    Wkb w;
    std::string want;
  };
  // The two count cases show the order of the checks: 0xffffffff breaks the display limit and is
  // refused before the length is looked at, while 50000 is within the limit and fails because the
  // bytes run out. Depth is held the same way from both sides, with 32 collections read and 33
  // refused.
  const Case cases[] = {
      {"empty", Wkb{}, "Row 1.c: Truncated WKB"},
      {"short point", Wkb{}.head(1).f64(1), "Row 1.c: Truncated WKB"},
      {"byte order", Wkb{}.u8(2).u32(1), "Row 1.c: Invalid WKB byte order"},
      {"Z in XY", Wkb{}.head(1001).f64(1).f64(2).f64(3), "Row 1.c: Unsupported WKB type or layout"},
      {"Z flag in XY", Wkb{}.head(0x80000001u).f64(1).f64(2).f64(3), "Row 1.c: Unsupported WKB type or layout"},
      {"M", Wkb{}.head(2001).f64(1).f64(2).f64(3), "Row 1.c: Unsupported WKB type or layout"},
      {"M flag", Wkb{}.head(0x40000001u).f64(1).f64(2).f64(3), "Row 1.c: Unsupported WKB type or layout"},
      {"type 8", Wkb{}.head(8), "Row 1.c: Unsupported WKB type or layout"},
      {"line in multipoint", Wkb{}.head(4).u32(1).line({{0, 0}, {1, 1}}), "Row 1.c: Unsupported WKB type or layout"},
      {"srid match", Wkb{}.head(0x20000001u).u32(7203).f64(1).f64(2), "Point geometry XY 7203 Point (1, 2)\n"},
      {"srid mismatch", Wkb{}.head(0x20000001u).u32(4326).f64(1).f64(2), "Row 1.c: WKB SRID mismatch"},
      {"empty point", Wkb{}.point(kNaN, kNaN), "Point geometry XY 7203 EMPTY"},
      {"half NaN", Wkb{}.point(kNaN, 1), "Row 1.c: Invalid coordinate"},
      {"infinite", Wkb{}.line({{0, 0}, {std::numeric_limits<double>::infinity(), 1}}), "Row 1.c: Invalid coordinate"},
      {"empty line", Wkb{}.line({}), "LineString geometry XY 7203 EMPTY"},
      {"depth 32", nested(32), "GeometryCollection geometry XY 7203 Point (3, 4)\n"},
      {"depth 33", nested(33), "Row 1.c: Geometry display limit reached"},
      {"huge count", Wkb{}.head(2).u32(0xffffffffu).f64(0).u8(0).u8(0), "Row 1.c: Geometry display limit reached"},
      {"count past the bytes", Wkb{}.head(2).u32(50000).f64(0).u8(0).u8(0), "Row 1.c: Truncated WKB"},
      {"members past the bytes", Wkb{}.head(7).u32(3).point(1, 1), "Row 1.c: Truncated WKB"},
      {"big endian polygon", big, "Polygon geometry XY 7203 Polygon shell (0, 0) (4, 0) (4, 4) (0, 0)\n  hole \n"},
      {"multi line", Wkb{}.head(5).u32(2).line({{0, 0}, {1, 1}}).line({{2, 2}, {3, 3}}),
       "MultiLineString geometry XY 7203 LineString (0, 0) (1, 1)\nLineString (2, 2) (3, 3)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_one(envelope(bytes(c.w))), c.want) << c.what;

  // A member's own byte order holds for that member only.
  Wkb mixed = Wkb{}.head(4).u32(2);
  Wkb member;
  // Only this member is big endian; the multipoint header and the next point are not. A reader
  // that kept the member's order would misread the point (7, 8).
  member.big = true;
  member.point(5, 6);
  mixed.b.insert(mixed.b.end(), member.b.begin(), member.b.end());
  mixed.point(7, 8);
  EXPECT_EQ(read_one(envelope(bytes(mixed))), "MultiPoint geometry XY 7203 Point (5, 6)\nPoint (7, 8)\n");
}

TEST(SpatialScan, EmptyRingsCountAsGeometries) {
  // 10^6 empty rings in 20 polygons: each count is within its limit, the
  // rings together are not.
  Wkb w = Wkb{}.head(6).u32(20);
  // Each polygon declares 50000 rings, and each ring is just a four-byte count of zero, so the
  // resize writes them as zero bytes. 20 × 50000 makes 1000000 rings without a single coordinate,
  // which leaves the geometry count as the only limit they can reach.
  for (int i = 0; i < 20; ++i) {
    w.head(3).u32(50000);
    w.b.resize(w.b.size() + 4 * 50000, 0);
  }
  const SpatialRows rows = spatial_rows({"c"}, {Row{envelope(bytes(w))}});
  // One message refuses the cell and a second reports that the scan ended early.
  ASSERT_EQ(rows.messages.size(), 2u);
  EXPECT_EQ(rows.messages[0], "Row 1.c: Geometry display limit reached");
  // The shared counter then stops the scan.
  EXPECT_EQ(rows.messages[1], "Display limited to 2000 values / 50000 coordinates. Narrow the query to see more.");
}

TEST(SpatialScan, LimitsStopTheScan) {
  BoltValue::List many;
  // One point more than the limit: the first 2000 are kept, and the last gives a single message
  // instead of a value.
  for (int i = 0; i < 2001; ++i) many.push_back(P2(7203, I(i), I(0)));
  SpatialRows rows = spatial_rows({"c"}, {Row{L(std::move(many))}});
  EXPECT_EQ(rows.values.size(), 2000u);
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0], "Display limited to 2000 values / 50000 coordinates. Narrow the query to see more.");

  BoltValue deep = P2(7203, I(0), I(0));
  // Wraps the point in 70 lists, more than the scan will follow.
  for (int i = 0; i < 70; ++i) deep = L({deep});
  rows = spatial_rows({"c"}, {Row{deep}});
  EXPECT_TRUE(rows.values.empty());
  std::string label = "Row 1.c";
  // The label grows by one [0] for each list entered, so 65 of them show how deep the scan went
  // before it stopped. The point inside is never reached, and the comparison below allows no
  // second message.
  for (int i = 0; i < 65; ++i) label += "[0]";
  EXPECT_EQ(rows.messages, std::vector<std::string>{label + ": nesting display limit reached"});
}

TEST(SpatialProject, GreatCircleDensifying) {
  const auto line = [](std::vector<SpatialPosition> ps) {
    SpatialDisplayValue v;
    v.domain = "geography";
    v.layout = "XY";
    v.srid = 4326;
    v.kind = "LineString";
    v.parts.push_back(SpatialLinePart{std::move(ps)});
    return v;
  };
  // An edge of 10.5° is cut into 11 equal steps, the fewest that keep each within 1°, and so gives
  // 12 positions. The counter goes up by the positions written, not by the two that were passed
  // in.
  const SpatialDisplayValue equator = line({{0, 0}, {10.5, 0}});
  const SpatialDisplayValue* members[] = {&equator};
  const SpatialProjection proj = projection_for(members);
  std::size_t counter = 0;
  const ProjectedValue p = project_value(equator, proj, counter);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(std::get<ProjectedLine>((*p)[0]).positions.size(), 12u);
  EXPECT_EQ(counter, 12u);
  // Symmetric about the centre at 5.25°: the ends are ± the same distance.
  const auto& pos = std::get<ProjectedLine>((*p)[0]).positions;
  EXPECT_NEAR(pos.front().x, -pos.back().x, 1e-6);
  // Near the centre of the equator the distance is the angle in radians times the radius: 5.25 ×
  // 0.01745 × 6378137 is about 584427 metres, negative because the first end lies to the west.
  EXPECT_NEAR(pos.front().x, -5.25 * 0.017453292519943295 * 6378137, 1e-3);

  // The short way from 179 to -179 is 2° across the antimeridian, not 358° back through zero. Two
  // steps of 1° give three positions, and x keeps rising from west to east with no jump at the
  // crossing.
  const SpatialDisplayValue across = line({{179, 0}, {-179, 0}});
  const SpatialDisplayValue* across_members[] = {&across};
  counter = 0;
  const ProjectedValue q = project_value(across, projection_for(across_members), counter);
  ASSERT_TRUE(q) << q.error();
  const auto& qp = std::get<ProjectedLine>((*q)[0]).positions;
  ASSERT_EQ(qp.size(), 3u);
  EXPECT_NEAR(qp[1].x, 0, 1e-6);  // the inserted position lies on the antimeridian, the centre
  EXPECT_LT(qp[0].x, qp[2].x);

  // The ends are exactly opposite, so endless great circles join them and none can be chosen to
  // place the inserted positions. The frame is written out here instead of being fitted, so that
  // the edge itself is what fails.
  const SpatialDisplayValue antipodal = line({{0, 0}, {180, 0}});
  counter = 0;
  EXPECT_EQ(project_value(antipodal, AzimuthalProjection{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, counter).error(),
            "Ambiguous antipodal edge");
}

TEST(SpatialProject, CentreAndAntipode) {
  const auto point = [](double lon, double lat) {
    SpatialDisplayValue v;
    v.domain = "geography";
    v.parts.push_back(SpatialPointPart{{lon, lat}});
    return v;
  };
  // These two points are exact opposites, so their unit vectors cancel and give no mean direction.
  // The projection then falls back to the centre (1, 0, 0), which is longitude 0, latitude 0.
  const SpatialDisplayValue a = point(30, 10), b = point(-150, -10);
  const SpatialDisplayValue* both[] = {&a, &b};
  const SpatialProjection frame = projection_for(both);
  const auto* az = std::get_if<AzimuthalProjection>(&frame);
  ASSERT_NE(az, nullptr);
  EXPECT_EQ(az->centre, (std::array<double, 3>{1, 0, 0}));
  std::size_t counter = 0;
  // Longitude 180 on the equator is the vector (-1, 0, 0), directly opposite that centre.
  // Directions from the centre lose their meaning there, so the shape is refused rather than
  // placed.
  const SpatialDisplayValue anti = point(180, 0);
  EXPECT_EQ(project_value(anti, *az, counter).error(), "Shape meets projection antipode; query a smaller region");

  // A single point's fit: it is the centre and projects to the origin.
  const SpatialDisplayValue one = point(12.5, 41.9);
  const SpatialDisplayValue* single[] = {&one};
  counter = 0;
  const ProjectedValue p = project_value(one, projection_for(single), counter);
  ASSERT_TRUE(p);
  const ProjectedXY at = std::get<ProjectedPoint>((*p)[0]).at;
  EXPECT_NEAR(at.x, 0, 1e-6);
  EXPECT_NEAR(at.y, 0, 1e-6);
  // A failed projection among the values is passed over, so the bounds come from the one point and
  // have no width. When there are only failures there are no bounds at all, as the last check
  // shows.
  const std::vector<ProjectedValue> values{*p, std::unexpected<std::string>("x")};
  const auto bounds = projected_bounds(values);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->min_x, bounds->max_x);
  EXPECT_FALSE(projected_bounds(std::vector<ProjectedValue>{std::unexpected<std::string>("x")}));

  // The counter is shared by one run.
  counter = kProjectedPositionLimit;
  EXPECT_EQ(project_value(one, PlanarProjection{}, counter).error(), "Projected coordinate display limit reached");
}

TEST(SpatialText, PositionsAndCut) {
  // Numbers are written without an exponent, however large or small: 1e6 becomes 1000000 and 1e-7
  // becomes 0.0000001. The sign of a negative zero is kept.
  EXPECT_EQ(position_text(std::vector<double>{1e6, 1e-7, -0.0}), "(1000000, 0.0000001, -0)");
  EXPECT_EQ(position_text(std::vector<double>{0.1, -2.5e-3}), "(0.1, -0.0025)");
  SpatialDisplayValue poly;
  poly.parts.push_back(SpatialPolygonPart{{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}});
  EXPECT_EQ(spatial_text(poly), "Polygon shell (0, 0) (4, 0) (4, 4) (0, 0)\n  hole (1, 1) (2, 1) (2, 2) (1, 1)\n");
  SpatialDisplayValue long_line;
  // Each position takes 14 characters, "(123.456, 7.5)", plus a space, so 5000 of them come to
  // about 75000 and pass the cut at 12000.
  std::vector<SpatialPosition> ps(5000, SpatialPosition{123.456, 7.5});
  long_line.parts.push_back(SpatialLinePart{ps});
  long_line.parts.push_back(SpatialPointPart{{1, 1}});
  const std::string text = spatial_text(long_line);
  // The note is added after the 12000 bytes and not counted within them. size() counts bytes, so
  // the ellipsis in the note adds three. The second part lies beyond the cut, so its "Point" must
  // not appear.
  EXPECT_EQ(text.size(), 12000 + std::string_view("\n\u2026 See JSON for the full value.").size());
  EXPECT_TRUE(text.ends_with("\n\u2026 See JSON for the full value."));
  EXPECT_EQ(text.find("Point"), std::string::npos);
}

// The server's own wire forms: point structures and its spatial envelopes
// in both domains, from the project's server on 127.0.0.1.
TEST(SpatialServer, ServerValuesAreRead) {
  server::ServerSettings settings = server::ServerSettings::defaults();
  // Port 0 lets the system pick a free port, so the target below has to be built from the address
  // the server reports once it has started.
  settings.bind = "127.0.0.1:0";
  settings.initial_user = "neo4j";
  settings.initial_password = "secretpass";
  auto started = server::BoltServer::start(settings, true);
  ASSERT_TRUE(started) << started.error().to_string();
  const ServerTarget target{"bolt://" + (*started)->local_addrs().at(0), "neo4j", "secretpass", std::nullopt};
  auto outcome = run_script(target, "",
                            "RETURN point({x: 1, y: 2}) AS a, point({x: 1, y: 2, z: 3}) AS b, "
                            "point({longitude: 12.5, latitude: 41.9}) AS c, "
                            "point({longitude: 12.5, latitude: 41.9, height: 10}) AS d, "
                            "spatial.fromWKT('POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 1))') AS e, "
                            "spatial.fromWKT('LINESTRING (0 0, 10.5 0)', {domain: 'geography'}) AS f, "
                            "spatial.fromWKT('MULTIPOINT Z ((1 2 3), (4 5 6))') AS g",
                            {}, [](const std::string&) {});
  ASSERT_TRUE(outcome) << outcome.error();
  // The query returns one row of seven columns, and each alias turns up again in the label of its
  // value.
  const SpatialRows rows = spatial_rows(outcome->result.columns, outcome->result.rows);
  // The streamed text is evaluated only when the expectation fails, so front() is called only when
  // there is a message to show.
  EXPECT_TRUE(rows.messages.empty()) << rows.messages.front();
  std::vector<std::string> got;
  for (const auto& v : rows.values)
    got.push_back(fmt::format("{} {} {} {}", v.label, spatial_group_label(v), v.kind, spatial_text(v)));
  // The third coordinate changes both the layout and the SRID: 7203 becomes 9157 for planar points
  // and 4326 becomes 4979 for geographic ones. The geography line keeps its two original positions
  // here, since densifying belongs to the projection and not to the reader.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Row 1.a geometry · SRID 7203 · XY Point Point (1, 2)\n",
                     "Row 1.b geometry · SRID 9157 · XYZ Point Point (1, 2, 3)\n",
                     "Row 1.c geography · SRID 4326 · XY Point Point (12.5, 41.9)\n",
                     "Row 1.d geography · SRID 4979 · XYZ Point Point (12.5, 41.9, 10)\n",
                     "Row 1.e geometry · SRID 7203 · XY Polygon Polygon shell (0, 0) (4, 0) (4, 4) (0, 4) (0, 0)\n"
                     "  hole (1, 1) (2, 1) (2, 2) (1, 1)\n",
                     "Row 1.f geography · SRID 4326 · XY LineString LineString (0, 0) (10.5, 0)\n",
                     "Row 1.g geometry · SRID 9157 · XYZ MultiPoint Point (1, 2, 3)\nPoint (4, 5, 6)\n",
                 }));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
