/*
 * Tests GeoJSON in both directions, and the preparation of geography shapes for it. Import takes
 * text or an already decoded map, checks syntax, structure, limits and bbox, and builds a spatial
 * value; export turns such a value into a map with the ring orientation of RFC 7946. Geography
 * edges are arcs, so a separate path first replaces them by short straight pieces with continuous
 * longitudes and then cuts the result at the antimeridian. The helpers turn results and errors
 * alike into text, which lets tables hold both.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_file.h"
#include "spatial/geography_geojson.h"
#include "spatial/geojson.h"
#include "spatial/spatial_make.h"
#include "value/json_text.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr SpatialDomain kGeom = SpatialDomain::Geometry;
constexpr SpatialDomain kGeog = SpatialDomain::Geography;

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().text(); }

// Gives the srid and the WKT, or the error text. The srid is not in the input: import picks 4326
// for two ordinates and 4979 for three.
std::string import_text(std::string_view json, SpatialDomain domain = kGeom) {
  auto v = geojson_import(Value::string(json), domain);
  if (!v) return v.error().text();
  return fmt::format("{} {}", v->srid, spatial_value_text(*v));
}

// A WKT that is refused is recorded as a failure and gives a default value, so the caller can go
// on.
SpatialValue make(std::string_view wkt, SpatialDomain domain, std::optional<std::int32_t> srid = std::nullopt) {
  auto v = spatial_value_from_wkt(wkt, domain, srid);
  EXPECT_TRUE(v) << wkt << ": " << v.error().text();
  return v ? *v : SpatialValue{};
}

// Members come out with coordinates or geometries before type, and the expected strings rely on
// that order.
std::string export_json(const SpatialValue& v) {
  auto m = geojson_export(v);
  return m ? value_to_json_string(*m) : m.error().text();
}

// For example, nested_lists(2, "1") is [[1]].
std::string nested_lists(int n, std::string_view inner = "") {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// Unknown members such as properties and id are ignored, but crs is refused even when it is null.
// Empty coordinates are accepted for the Multi types and refused for a point, a line or a polygon.
TEST(GeoJson, ImportsTextAndMaps) {
  struct Case {
    const char* json;
    const char* expected;
  };
  // Byte positions count from 0. In the Point texts the coordinates' bracket is byte 30, so 1e400
  // is reported at 31 where the number starts, 01 at 32 where the second digit stands, and the
  // text without its closing brace at 35, its end. A number too small for a double reads as 0,
  // while one too large is an error.
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[-0.12,51.5]})", "4326 POINT (-0.12 51.5)"},
      {R"({"type":"Point","coordinates":[1,2,3]})", "4979 POINT Z (1 2 3)"},
      {R"( {"coordinates":[2,3],"type":"Point","properties":{"a":1},"id":7} )", "4326 POINT (2 3)"},
      {R"({"type":"LineString","coordinates":[[0,0],[1,1e-400]]})", "4326 LINESTRING (0 0, 1 0)"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", "4326 POLYGON ((0 0, 1 0, 1 1, 0 0))"},
      {R"({"type":"MultiPoint","coordinates":[]})", "4326 MULTIPOINT EMPTY"},
      {R"({"type":"MultiPolygon","coordinates":[]})", "4326 MULTIPOLYGON EMPTY"},
      {R"({"type":"GeometryCollection","geometries":[]})", "4326 GEOMETRYCOLLECTION EMPTY"},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
          {"type":"MultiLineString","coordinates":[[[0,0],[1,1]]]}]})",
       "4326 GEOMETRYCOLLECTION (POINT (1 2), MULTILINESTRING ((0 0, 1 1)))"},
      {R"({"type":"LineString","coordinates":[[175,0],[-175,0]],"bbox":[170,-10,-170,10]})",
       "4326 LINESTRING (175 0, -175 0)"},
      // Same key in two objects is fine; a repeat within one is not, even with equal values.
      {R"({"type":"Point","coordinates":[1,2],"x":{"type":1},"y":{"type":1}})", "4326 POINT (1 2)"},
      {R"({"type":"Point","coordinates":[1,2],"type":"Point"})", "Spatial.InvalidGeoJSON: duplicate JSON object member"},
      {R"({"type":"Point","coordinates":[1e400,2]})", "Spatial.InvalidGeoJSON: invalid JSON at byte 31"},
      {R"({"type":"Point","coordinates":[01,2]})", "Spatial.InvalidGeoJSON: invalid JSON at byte 32"},
      {R"({"type":"Point","coordinates":[+1,2]})", "Spatial.InvalidGeoJSON: invalid JSON at byte 31"},
      {R"({"type":"Point","coordinates":[1.,2]})", "Spatial.InvalidGeoJSON: invalid JSON at byte 33"},
      {R"({"type":"Point","coordinates":[1,2],})", "Spatial.InvalidGeoJSON: invalid JSON at byte 36"},
      {"{\"type\":\"Po\tint\"}", "Spatial.InvalidGeoJSON: invalid JSON at byte 12"},
      {R"({"type":"Point","coordinates":[1,2])", "Spatial.InvalidGeoJSON: invalid JSON at byte 35"},
      {R"({"type":"Point","coordinates":[1,2]} 1)", "Spatial.InvalidGeoJSON: trailing JSON input"},
      {R"({"type":"Feature","geometry":null})",
       "Spatial.InvalidGeoJSON: expected geometry with coordinates (Features are not accepted)"},
      {R"({"type":"Feature","coordinates":[1,2]})", "Spatial.InvalidGeoJSON: unsupported geometry type Feature"},
      {R"({"type":"Point","coordinates":[1,2],"crs":null})",
       "Spatial.InvalidGeoJSON: RFC 7946 does not accept CRS overrides"},
      {R"({"coordinates":[1,2]})", "Spatial.InvalidGeoJSON: geometry needs a string type"},
      {R"({"type":"LineString","coordinates":[[1,2]]})",
       "Spatial.InvalidGeoJSON: a line requires at least two positions"},
      {R"({"type":"Polygon","coordinates":[]})", "Spatial.InvalidGeoJSON: a polygon requires an exterior ring"},
      {R"({"type":"Point","coordinates":[]})",
       "Spatial.UnsupportedDimension: GeoJSON positions require two or three ordinates"},
      {R"({"type":"Point","coordinates":[1,"2"]})", "Spatial.InvalidGeoJSON: ordinate must be a finite number"},
      {R"({"type":"Point","coordinates":{"x":1}})", "Spatial.InvalidGeoJSON: expected coordinate/geometry array"},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
          {"type":"Point","coordinates":[1,2,3]}]})",
       "Spatial.DimensionMismatch: mixed GeoJSON coordinate layouts"},
      {R"({"type":"GeometryCollection","geometries":[],"coordinates":[]})",
       "Spatial.InvalidGeoJSON: collection cannot contain coordinates"},
      {R"({"type":"GeometryCollection"})", "Spatial.InvalidGeoJSON: missing geometries"},
      {R"({"type":"Point","coordinates":[1,2],"geometries":[]})",
       "Spatial.InvalidGeoJSON: non-collection cannot contain geometries"},
      {R"({"type":"Point","coordinates":[0,0],"bbox":[170,-10,-170,10]})",
       "Spatial.InvalidGeoJSON: bbox does not contain geometry positions"},
      {R"({"type":"Point","coordinates":[0,7],"bbox":[0,10,1,5]})", "Spatial.InvalidGeoJSON: invalid bbox bounds"},
      {R"({"type":"Point","coordinates":[0,7],"bbox":[0,0,0,1,1,1]})",
       "Spatial.InvalidGeoJSON: bbox layout must match geometry"},
      {R"({"type":"Point","coordinates":[0,7],"bbox":[0,0,1]})",
       "Spatial.InvalidGeoJSON: bbox must contain four or six finite ordinates"},
      {R"({"type":"Point","coordinates":[0,7],"bbox":"x"})", "Spatial.InvalidGeoJSON: expected coordinate/geometry array"},
      // The constructor's own rules follow the reader's.
      {R"({"type":"Point","coordinates":[200,0]})", "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
  };
  // In the bbox rows a west bound above the east one means a box across the antimeridian: 170 to
  // -170 holds 175 and -175 but not 0. A south bound above the north one has no such reading and
  // is invalid. The box is compared with the geometry, so it needs the same number of dimensions.
  for (const Case& c : cases) EXPECT_EQ(import_text(c.json), c.expected) << c.json;

  // A decoded map reads like its text.
  const Value map = parse_json_text(R"({"type":"Point","coordinates":[-0.12,51.5]})").value();
  // Uses the geography domain, which is not the helper's default, so that the check below shows
  // that the domain asked for reaches the value.
  const SpatialValue from_map = geojson_import(map, kGeog).value();
  const SpatialValue from_text = geojson_import(Value::string(R"({"type":"Point","coordinates":[-0.12,51.5]})"), kGeog).value();
  EXPECT_EQ(from_map, from_text);
  EXPECT_EQ(from_map.domain, kGeog);
}

TEST(GeoJson, DecodedValuesKeepTheirBudgets) {
  // A decoded map can hold what JSON text cannot, such as NaN or bytes, so import has to refuse
  // these itself. The same map is reused, and each set() of coordinates replaces the value before.
  ValueMap m;
  m.set("type", Value::string("Point"));
  m.set("coordinates", Value::list({Value::float64(std::nan("")), Value::float64(1)}));
  EXPECT_EQ(error_of(geojson_import(Value::map(m), kGeom)),
            "Spatial.InvalidGeoJSON: GeoJSON members must contain finite JSON values");
  m.set("coordinates", Value::list({Value::integer(1), Value::bytes(std::vector<std::uint8_t>{1})}));
  EXPECT_EQ(error_of(geojson_import(Value::map(m), kGeom)),
            "Spatial.InvalidGeoJSON: GeoJSON members must contain finite JSON values");
  // The coordinates are made valid again first, so that only the size can fail. The padding is a
  // member that import otherwise ignores, yet it counts: its length alone equals the limit, and
  // the other members go beyond it.
  m.set("coordinates", Value::list({Value::integer(1), Value::integer(2)}));
  m.set("padding", Value::string(std::string(kMaxGeoJsonDecodedSize, 'x')));
  EXPECT_EQ(error_of(geojson_import(Value::map(m), kGeom)), "Spatial.LimitExceeded: decoded GeoJSON size limit");
}

TEST(GeoJson, NestingAndSizeLimits) {
  // 137 lists pass the depth check and fail only for not being an object. A value in the innermost
  // list counts as one more level, so 137 lists around a number fail as 138 empty lists do.
  EXPECT_EQ(import_text(nested_lists(137)), "Spatial.InvalidGeoJSON: geometry must be an object");
  EXPECT_EQ(import_text(nested_lists(138)), "Spatial.LimitExceeded: JSON depth/token limit");
  EXPECT_EQ(import_text(nested_lists(137, "1")), "Spatial.LimitExceeded: JSON depth/token limit");
  // Blank input would also be invalid JSON, so the limit in the message shows that the length is
  // tested before parsing.
  EXPECT_EQ(import_text(std::string(kMaxGeoJsonBytes + 1, ' ')), "Spatial.LimitExceeded: JSON byte limit");

  // Collections nest 32 deep below the top object, not 33.
  auto collections = [](int n) {
    // Opens n collections, each inside the geometries of the one before, then closes them all; the
    // innermost is empty.
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"type":"GeometryCollection","geometries":[)";
    for (int i = 0; i < n; ++i) s += "]}";
    return s;
  };
  // The srid at the start is enough to tell a value from an error text. 33 collections are the top
  // one and 32 below it.
  EXPECT_EQ(import_text(collections(33)).substr(0, 4), "4326");
  // 34 collections make 68 levels of objects and arrays, well below the JSON depth limit, so it is
  // the geometry's own limit that is reported.
  EXPECT_EQ(import_text(collections(34)), "Spatial.LimitExceeded: GeoJSON depth/component count");
}

TEST(GeoJson, ExportWritesRfc7946Orientation) {
  struct Case {
    const char* wkt;
    SpatialDomain domain;
    std::optional<std::int32_t> srid;
    const char* expected;
  };
  // The shell (0 0, 0 10, 10 10, 10 0) has a signed area of -100 and the hole +4, so both are
  // reversed, each keeping its first vertex. Without a srid a geometry is refused, as its
  // coordinates need not be longitude and latitude, while a geography passes. Geography points
  // have no edges and export directly; a geography line is refused, since its arcs would be read
  // back as straight segments.
  const Case cases[] = {
      {"POINT Z(1 2 3)", kGeom, 4979, R"({"coordinates":[1,2,3],"type":"Point"})"},
      // A clockwise shell and a counterclockwise hole are both reversed.
      {"POLYGON((0 0,0 10,10 10,10 0,0 0),(2 2,4 2,4 4,2 4,2 2))", kGeom, 4326,
       R"({"coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],)"
       R"([[2,2],[2,4],[4,4],[4,2],[2,2]]],"type":"Polygon"})"},
      // A counterclockwise sliver whose summed area rounds to 0 keeps its order.
      {"POLYGON((1.2 0.1,1.7 -0.4,1.5 -0.2,1.2 0.1))", kGeom, 4326,
       R"({"coordinates":[[[1.2,0.1],[1.7,-0.4],[1.5,-0.2],[1.2,0.1]]],"type":"Polygon"})"},
      {"MULTIPOINT((1 2),(3 4))", kGeog, std::nullopt,
       R"({"coordinates":[[1,2],[3,4]],"type":"MultiPoint"})"},
      {"GEOMETRYCOLLECTION EMPTY", kGeom, 4326, R"({"geometries":[],"type":"GeometryCollection"})"},
      {"GEOMETRYCOLLECTION(POINT(1 2),GEOMETRYCOLLECTION(LINESTRING(0 0,1 1)))", kGeom, 4326,
       R"({"geometries":[{"coordinates":[1,2],"type":"Point"},{"geometries":[{"coordinates":[[0,0],)"
       R"([1,1]],"type":"LineString"}],"type":"GeometryCollection"}],"type":"GeometryCollection"})"},
      {"POINT(1 2)", kGeom, std::nullopt,
       "Spatial.UnsupportedCrs: GeoJSON requires longitude/latitude; no implicit reprojection"},
      {"POINT Z(1 2 3)", kGeom, std::nullopt,
       "Spatial.UnsupportedCrs: GeoJSON requires longitude/latitude; no implicit reprojection"},
      {"POINT EMPTY", kGeom, 4326, "Spatial.UnsupportedOperation: empty primitive GeoJSON is ambiguous; use WKT/WKB"},
      {"MULTIPOINT((1 2),EMPTY)", kGeom, 4326,
       "Spatial.UnsupportedOperation: empty primitive GeoJSON is ambiguous; use WKT/WKB"},
      {"LINESTRING(0 0,1 1)", kGeog, std::nullopt,
       "Spatial.UnsupportedOperation: great-circle GeoJSON export requires explicit arc linearisation; use "
       "WKT/WKB for lossless export"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_json(make(c.wkt, c.domain, c.srid)), c.expected) << c.wkt;
  // Ordinates are written as floats, whatever their digits.
  const Value point = geojson_export(make("POINT(1 2)", kGeom, 4326)).value();
  // The JSON text cannot show this, since it prints a float 1 as 1.
  for (const Value& o : point.as_map().find("coordinates")->as_list()) EXPECT_TRUE(o.is(Value::Kind::Float));
  // The stored orientation is the stored one still.
  const SpatialValue cw = make("POLYGON((0 0,0 10,10 10,10 0,0 0))", kGeom, 4326);
  // Export reverses the ring only in its output, so the value must still print clockwise
  // afterwards.
  ASSERT_TRUE(geojson_export(cw));
  EXPECT_EQ(spatial_value_text(cw), "POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))");
}

TEST(GeoJson, ExportReadsBackToTheSameValue) {
  // The rings already have the orientation that export writes, shells counterclockwise and holes
  // clockwise. A ring the other way round would come back reversed and compare unequal.
  const char* samples[] = {
      "POINT(-0.12 51.5)",
      "LINESTRING Z(0 0 1,1 1 2)",
      "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2))",
      "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
      "GEOMETRYCOLLECTION(POINT(0.1 0.2),MULTILINESTRING((0 0,1 1),(2 2,3 3)))",
  };
  for (const char* wkt : samples) {
    // Looks at the character just before the first bracket, so a sample with heights must be
    // written as "Z(" without a space. The srid chosen here is the one that import picks from the
    // number of ordinates.
    const SpatialValue v = make(wkt, kGeom, wkt[std::string_view(wkt).find('(') - 1] == 'Z' ? 4979 : 4326);
    const Value json = geojson_export(v).value();
    const SpatialValue back = geojson_import(Value::string(value_to_json_string(json)), kGeom).value();
    EXPECT_EQ(back, v) << wkt;
  }
}

// RFC 7946's own examples, committed as text: each block is one JSON text
// and, after "=>", the WKT it reads as.
TEST(GeoJson, RfcSamplesReadIn) {
  std::ifstream f(testing::golden_path("spatial/rfc7946_samples.txt"));
  ASSERT_TRUE(f) << "missing golden file";
  // `json` collects the lines of a block until its "=> " line, which triggers the comparison and
  // empties it for the next block. Lines starting with # are skipped.
  std::string line, json;
  int checked = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("=> ")) {
      // The prefix is fixed, so samples must have two ordinates.
      EXPECT_EQ(import_text(json), "4326 " + line.substr(3)) << json;
      json.clear();
      ++checked;
    } else if (!line.starts_with("#")) {
      json += line + "\n";
    }
  }
  // Without this an empty or truncated file would pass with nothing checked.
  EXPECT_GE(checked, 7);
}

// ---- Geography export: arcs linearised, longitudes unwrapped and cut ------------

std::string linearised(std::string_view wkt, double budget, std::uint32_t* counted = nullptr) {
  // The counter belongs to the caller and grows as positions are produced, so each call starts it
  // from 0. It is handed out before the error test, and so is available for a refused shape too.
  std::uint32_t counter = 0;
  // The shape comes straight from the WKT reader, not through the value constructor, so longitudes
  // beyond 180 can be used as input.
  auto lin = geography_geojson_export(wkt_read(wkt).value().shape, counter, budget);
  if (counted) *counted = counter;
  if (!lin) return lin.error().text();
  return wkt_write(*lin, 2);
}

std::string exported(std::string_view wkt, double budget) {
  std::uint32_t counter = 0;
  auto lin = geography_geojson_export(wkt_read(wkt).value().shape, counter, budget);
  if (!lin) return lin.error().text();
  // The cut needs the continuous longitudes of the export: a line that runs to 190 shows where it
  // passes 180, which a jump from 170 to -170 would not.
  auto cut = cut_at_antimeridian(*lin);
  if (!cut) return cut.error().text();
  return wkt_write(*cut, 2);
}

TEST(GeographyGeoJson, ArcsAreHalvedUntilWithinBudget) {
  std::uint32_t counted = 0;
  std::uint32_t counter = 0;
  const Shape crossing = wkt_read("LINESTRING(170 20,-170 20)").value().shape;
  const Shape lin = geography_geojson_export(crossing, counter, 20000).value();
  // The arc is halved twice, into 2 and then 4 pieces. The counter holds the pieces, while the
  // line has one position more, its start.
  EXPECT_EQ(counter, 4u);
  ASSERT_EQ(lin.line.size(), 5u);
  EXPECT_EQ(lin.line.front().x, 170);
  // The end was given as -170 and is written as 190, so that the longitudes rise steadily across
  // the antimeridian.
  EXPECT_EQ(lin.line.back().x, 190);
  EXPECT_NEAR(lin.line[2].x, 180, 1e-9);
  // The middle of the arc lies nearer the pole than its ends: atan(tan 20 / cos 10) = 20.2836.
  EXPECT_NEAR(lin.line[2].y, 20.2836, 1e-4);
  for (std::size_t i = 1; i < lin.line.size(); ++i) EXPECT_LT(lin.line[i - 1].x, lin.line[i].x);

  // The cut at 180 makes two lines. The second is moved back by 360, so it starts at -180 and its
  // end of 190 becomes -170 again.
  const Shape cut = cut_at_antimeridian(lin).value();
  ASSERT_EQ(cut.kind, Shape::Kind::Collection);
  EXPECT_EQ(cut.collection, kMultiLineString);
  ASSERT_EQ(cut.members.size(), 2u);
  EXPECT_NEAR(cut.members[0].line.back().x, 180, 1e-9);
  EXPECT_NEAR(cut.members[1].line.front().x, -180, 1e-9);
  EXPECT_NEAR(cut.members[1].line.back().x, -170, 1e-9);

  // With so wide a budget the arc stays whole and counts as one piece.
  EXPECT_EQ(linearised("LINESTRING(0 0,10 0)", 1e9, &counted), "LINESTRING (0 0, 10 0)");
  EXPECT_EQ(counted, 1u);
  // The bound shrinks with the gap between arc and chord, not with the arc's
  // length: a degree of meridian within 5 m takes a few dozen positions.
  EXPECT_EQ(linearised("LINESTRING(0 0,0 1)", 5, &counted).substr(0, 10), "LINESTRING");
  EXPECT_LE(counted, 64u);
  // A millimetre of deviation would need more positions than the limit allows, so the export must
  // stop with an error.
  EXPECT_EQ(linearised("LINESTRING(170 20,-170 20)", 1e-3),
            "Spatial.LimitExceeded: GeoJSON linearisation exceeds 4096 output positions; increase deviation tolerance");
  // Points have no arcs between them, so they are neither divided nor moved next to each other.
  EXPECT_EQ(linearised("MULTIPOINT((1 2),(170 3))", 1), "MULTIPOINT ((1 2), (170 3))");
  EXPECT_EQ(exported("POINT(179 1)", 1), "POINT (179 1)");
}

TEST(GeographyGeoJson, PolesAndWindows) {
  // Followed continuously the ring runs through 0, 90, 180, 270 and 360, so it ends a full turn
  // away from its start and encloses the pole. The huge budget keeps halving out of this test.
  EXPECT_EQ(linearised("POLYGON((0 80,90 80,180 80,-90 80,0 80))", 1e12),
            "Spatial.UnsupportedOperation: polar GeoJSON export requires an explicit cap representation; use WKT/WKB");
  // A line circling the pole twice takes three windows; three times is refused.
  auto circling = [](int turns) {
    std::string s = "LINESTRING(";
    // Steps of 90 degrees, wrapped into -180 to 179: 0, 90, -180, -90, 0 for one turn.
    for (int i = 0; i <= turns * 4; ++i) s += (i ? "," : "") + std::to_string((i * 90 + 180) % 360 - 180) + " 80";
    return s + ")";
  };
  // Two turns run from 0 to 720, which touches the windows up to 180, up to 540 and up to 900.
  // Three turns reach 1080 and would need a fourth.
  const std::string twice = exported(circling(2), 1e12);
  EXPECT_TRUE(twice.starts_with("MULTILINESTRING")) << twice;
  EXPECT_EQ(exported(circling(3), 1e12), "Spatial.UnsupportedOperation: GeoJSON wraps around the globe multiple times");
  // A polygon across the antimeridian becomes two, each within [-180, 180].
  const std::string split = exported("POLYGON((170 -10,-170 -10,-170 10,170 10,170 -10))", 1e12);
  EXPECT_TRUE(split.starts_with("MULTIPOLYGON")) << split;
  // A hole is moved next to its shell.
  EXPECT_EQ(linearised("POLYGON((170 -10,190 -10,190 10,170 10,170 -10),(-179 -1,-178 -1,-178 1,-179 -1))", 1e12),
            "POLYGON ((170 -10, 190 -10, 190 10, 170 10, 170 -10), (181 -1, 182 -1, 182 1, 181 -1))");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
