// The spatial.*, geometry.* and geography.* functions through expression
// text, one table per family: values, nulls and errors.
//
// A case is an expression text and what it gives: another expression text
// whose value must be identical, or "!" and the error's message.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "spatial/spatial_make.h"
#include "spatial/spatial_map.h"
#include "value/shape.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::eval_text;
using testing::ExecDb;

struct Case {
  // Both texts are borrowed pointers. Table rows point at literals, but the round-trip test passes
  // c_str() of local strings, which have to live until check() returns.
  const char* expr;
  // An expected string carries its own Cypher quotes inside the C++ literal: 'geometry' in quotes
  // is a string, while a bare geometry would be read as a variable. After the "!" comes the whole
  // message with its code, for example Spatial.UnsupportedCrs: SRID 0.
  const char* want;
};

// A MULTIPOINT within the value limits (stored bytes, components) whose
// positional WKT would take about 23 MB: every ordinate needs 113 characters.
Value huge_multipoint() {
  Shape s;
  s.kind = Shape::Kind::Collection;
  s.collection = kMultiPoint;
  // In WKB a point takes 21 bytes whatever its digits are (1 for byte order, 4 for the type, 2
  // times 8 for x and y), so 99990 points come to about 2.1 MB, under the maxBytes of 16777216
  // that spatial.capabilities() reports. As positional text, 99990 points times 2 ordinates times
  // 113 characters is about 22.6 million.
  constexpr int kPoints = 99990;
  s.members.resize(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    // The tiny exponent is what makes the text long. The first value, 1.2345678901234567e-95,
    // written without an exponent is "0.", then 94 zeros, then 17 digits: 2 + 94 + 17 = 113
    // characters. Round coordinates would give a short text and the output limits would not be
    // reached.
    const double t = (i + 1) * 1.2345678901234567e-95;
    s.members[i].point = Coord{t, t, 0};
  }
  auto v = spatial_value_from_shape(s, SpatialDomain::Geometry, std::nullopt, 2);
  // The message is streamed only when the expectation fails, so error() is not asked of a good
  // result. ASSERT_TRUE would not compile here, since it returns without a value from a function
  // that must return one; the check on the next line keeps a failed result from being
  // dereferenced.
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? Value::spatial(*v) : Value::null();
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and an empty parameter map, and a parameter set in one test is not seen by another.
class SpatialFunctionTest : public ::testing::Test {
 protected:
  // The parameter map is read at each call, so a test that uses $name in its rows has to fill
  // params_ before it runs the table.
  Result<Value> eval(std::string_view text) { return eval_text(db_.view(), text, {}, params_); }

  void check(const Case& c) {
    // The same evaluator serves both texts of a case, so an expected text may use functions and
    // parameters too. It also means that a case comparing two constructor calls shows that they
    // agree, not what the value holds; the rows that expect literal text, numbers or hexadecimal
    // pin that down.
    testing::check_expression_case([&](std::string_view t) { return eval(t); }, c.expr, c.want);
  }
  void check_all(std::span<const Case> cases) {
    // A failed row does not end the loop, so one run reports every row that is wrong. The span
    // takes its length from the array, and a new row needs no count to be updated.
    for (const Case& c : cases) check(c);
  }

  ExecDb db_;
  Params params_;
};

// Many rows fix the order of the checks. Options are checked before null data gives null:
// fromWKT(null) is null, but fromWKT(null, {colour: 'red'}) is an error. The edges option against
// the domain is the exception, checked after the null test, so fromGeoJSON(null, {edges:
// 'greatCircle'}) is null while the same option with a planar Point fails. Of several unknown
// options the message names alpha, though zeta is written before it, so the message does not
// follow the order of writing.
TEST_F(SpatialFunctionTest, Constructors) {
  // The geography prefix fixes the domain and refuses an option that disagrees, while the spatial
  // prefix lets the option choose. Without an SRID, WKT gives 7203 in geometry and 4326 in
  // geography, but planar GeoJSON gives 4326, hence the explicit srid in its expected text. SRID
  // 2147483648 is 2^31, one past a signed 32-bit integer, and fails as out of range; 0 and 3857
  // are in range but unsupported. Longitude 180.5 is refused under SRID 4326. An SRID given to
  // fromPoint may repeat the point's own, not change it.
  const Case cases[] = {
      {"spatial.srid(spatial.fromWKT('POINT(1 2)'))", "7203"},
      {"spatial.domain(spatial.fromWKT('POINT(1 2)'))", "'geometry'"},
      {"spatial.srid(geography.fromWKT('POINT(1 2)'))", "4326"},
      {"spatial.domain(geography.fromWKT('POINT(1 2)'))", "'geography'"},
      {"geometry.fromWKT('POINT(1 2)', {domain: 'geography'})", "!Spatial.DomainMismatch: namespace and domain disagree"},
      {"spatial.fromWKT('POINT(1 2)', {domain: 'geography'})", "geography.fromWKT('POINT(1 2)')"},
      {"geography.fromWKT('POINT(1 2)', {domain: 'geometry'})", "!Spatial.DomainMismatch: namespace and domain disagree"},
      {"spatial.fromWKT('POINT(1 2)', {domain: 'plane'})", "!Spatial.InvalidOptions: domain must be geometry or geography"},
      {"spatial.fromWKT('POINT(1 2)', {domain: 1})", "!Spatial.TypeMismatch: expected a string"},
      {"spatial.fromWKT(null, {colour: 'red'})", "!Spatial.InvalidOptions: unknown option colour"},
      {"spatial.fromWKT(null, {srid: 1, zeta: 1, alpha: 2})", "!Spatial.InvalidOptions: unknown option alpha"},
      {"spatial.fromWKT(null)", "null"},
      {"spatial.fromWKT(null, null)", "!Spatial.InvalidOptions: options must be a non-null map"},
      {"spatial.fromWKT(null, {model: 'greatCircle'})", "!Spatial.InvalidOptions: model does not match domain"},
      {"spatial.fromWKT('POINT(1 2)', {model: 'greatCircle'})", "!Spatial.InvalidOptions: model does not match domain"},
      {"spatial.fromWKT('POINT(1 2)', {model: 'greatCircle', domain: 'geography'})", "geography.fromWKT('POINT(1 2)')"},
      {"spatial.fromWKT('POINT(1 2)', {model: 'planar'})", "spatial.fromWKT('POINT(1 2)')"},
      {"spatial.fromWKT('POINT(1 2)', {srid: '7203'})", "!Spatial.TypeMismatch: SRID must be an integer"},
      {"spatial.fromWKT('POINT(1 2)', {srid: 2147483648})", "!Spatial.UnsupportedCrs: SRID out of range"},
      {"spatial.fromWKT('POINT(1 2)', {srid: 0})", "!Spatial.UnsupportedCrs: SRID 0"},
      {"spatial.fromWKT('POINT(1 2)', {edges: 'greatCircle'})", "!Spatial.InvalidOptions: edges is a GeoJSON option only"},
      {"spatial.fromWKT(1)", "!Spatial.TypeMismatch: expected a string"},
      {"spatial.fromWKT()", "!Spatial.TypeMismatch: constructor expects data and optional options"},
      {"spatial.fromWKT('POINT(1 2)', {}, {})", "!Spatial.TypeMismatch: constructor expects data and optional options"},
      {"spatial.asWKT(spatial.fromWKT('SRID=4326;POINT(1 2)'))", "'POINT (1 2)'"},
      {"spatial.fromWKB('0101')", "!Spatial.TypeMismatch: WKB requires BYTES; use fromWKBHex for strings"},
      {"spatial.fromWKBHex('010')", "!Spatial.InvalidWkb: odd hexadecimal length"},
      {"spatial.fromWKBHex('0g')", "!Spatial.InvalidWkb: invalid hexadecimal digit"},
      {"spatial.fromMap(7)", "!Spatial.TypeMismatch: spatial envelope must be a map"},
      {"spatial.fromWKBHex(1)", "!Spatial.TypeMismatch: expected a string"},
      {"spatial.fromWKBHex('0101000000000000000000F03F0000000000000040')", "spatial.fromWKT('POINT(1 2)')"},
      {"spatial.fromPoint(point({x: 1, y: 2}), {srid: 4326})", "!Spatial.CrsMismatch: fromPoint cannot relabel coordinates"},
      {"spatial.fromPoint(point({x: 1, y: 2}))", "spatial.fromWKT('POINT(1 2)')"},
      {"spatial.fromPoint(point({x: 1, y: 2}), {srid: 7203})", "spatial.fromWKT('POINT(1 2)')"},
      {"spatial.fromPoint('POINT(1 2)')", "!Spatial.TypeMismatch: fromPoint requires a legacy POINT"},
      {"geography.fromPoint(point({longitude: 1, latitude: 2}))", "geography.fromWKT('POINT(1 2)')"},
      {"spatial.fromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}', {domain: 'geography'})",
       "!Spatial.InvalidOptions: geography GeoJSON import requires edges:'greatCircle'"},
      {"geography.fromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}', {edges: 'planar'})",
       "!Spatial.InvalidOptions: geography GeoJSON import requires edges:'greatCircle'"},
      {"spatial.fromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}', {domain: 'geography', edges: 'greatCircle'})",
       "geography.fromWKT('POINT(1 2)')"},
      {"spatial.fromGeoJSON({type: 'Point', coordinates: [1, 2]})", "spatial.fromWKT('POINT(1 2)', {srid: 4326})"},
      {"spatial.fromGeoJSON({type: 'Point', coordinates: [1, 2]}, {edges: 'greatCircle'})",
       "!Spatial.InvalidOptions: geometry GeoJSON uses coordinate-space segments"},
      {"spatial.fromGeoJSON({type: 'Point', coordinates: [1, 2]}, {srid: 7203})",
       "!Spatial.CrsMismatch: GeoJSON uses SRID 4326/4979"},
      {"spatial.fromGeoJSON(null, {edges: 'greatCircle'})", "null"},
      {"spatial.fromGeoJSON(null, {edges: 'greatCircle', domain: 'plane'})",
       "!Spatial.InvalidOptions: domain must be geometry or geography"},
      {"spatial.fromMap(spatial.asMap(geography.fromWKT('LINESTRING(0 0, 1 1)')))",
       "geography.fromWKT('LINESTRING(0 0, 1 1)')"},
      {"spatial.fromMap({a: 1})", "!Spatial.InvalidGeometry: spatial envelope has missing or unknown fields"},
      {"spatial.fromMap(null)", "null"},
      {"spatial.fromWKT('POINT(180.5 0)', {srid: 4326})",
       "!Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {"spatial.fromWKT('POINT(1 2)', {srid: 3857})", "!Spatial.UnsupportedCrs: SRID 3857"},
      {"spatial.fromWKT('POINT(1 2)', {srid: 7203, domain: 'geography'})",
       "!Spatial.UnsupportedCrs: geography requires SRID 4326 or 4979"},
  };
  check_all(cases);
}

// Error messages spell the function name in lower case, as in spatial.isvalid and
// geography.aswkt2, so an expected text has to do the same. The capabilities row spells out the
// full map, so a changed limit or an added key has to be changed there as well. Hexadecimal output
// is lower case, while the constructors also accept upper-case digits.
TEST_F(SpatialFunctionTest, SingleValues) {
  // Empty shapes have their own rules here: a collection holding just an empty point is itself
  // empty and has dimension -1, POLYGON EMPTY keeps its type, parts() of an empty collection is an
  // empty list, and the centroid of an empty line is POINT EMPTY. A single shape is its own one
  // part, and parts keep the domain and SRID of the whole. coordinateDimension counts ordinates (3
  // for POINT Z), while dimension is that of the shape (2 for a polygon).
  const Case cases[] = {
      {"spatial.asEWKT(spatial.fromWKT('POINT(1 2)'))", "'SRID=7203;POINT (1 2)'"},
      {"spatial.asWKT(spatial.fromWKT('LINESTRING Z (0 0 1, 1 1 2)'))", "'LINESTRING Z (0 0 1, 1 1 2)'"},
      {"spatial.asWKBHex(spatial.fromWKT('POINT(1 2)'))", "'0101000000000000000000f03f0000000000000040'"},
      {"spatial.asWKB(spatial.fromWKT('POINT(1 2)')) = spatial.asWKB(spatial.fromWKBHex('0101000000000000000000f03f0000000000000040'))", "true"},
      {"spatial.fromWKB(spatial.asEWKB(geography.fromWKT('POINT(1 2)')), {domain: 'geography'})",
       "geography.fromWKT('POINT(1 2)')"},
      {"spatial.asGeoJSON(spatial.fromWKT('POINT(1 2)', {srid: 4326}))", "{type: 'Point', coordinates: [1.0, 2.0]}"},
      {"spatial.asGeoJSON(spatial.fromWKT('POINT(1 2)'))",
       "!Spatial.UnsupportedCrs: GeoJSON requires longitude/latitude; no implicit reprojection"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'))",
       "!Spatial.UnsupportedOperation: great-circle GeoJSON export requires explicit arc linearisation; use WKT/WKB "
       "for lossless export"},
      {"spatial.toPoint(spatial.fromWKT('POINT(1 2)'))", "point({x: 1, y: 2})"},
      {"spatial.toPoint(geography.fromWKT('POINT Z (1 2 3)'))", "point({longitude: 1, latitude: 2, height: 3})"},
      {"spatial.type(spatial.fromWKT('MULTIPOINT((1 2), (3 4))'))", "'MULTIPOINT'"},
      {"spatial.type(spatial.fromWKT('GEOMETRYCOLLECTION EMPTY'))", "'GEOMETRYCOLLECTION'"},
      {"spatial.type(spatial.fromWKT('POLYGON EMPTY'))", "'POLYGON'"},
      {"spatial.crs(spatial.fromWKT('POINT Z (1 2 3)'))", "'cartesian-3d'"},
      {"spatial.crs(geography.fromWKT('POINT(1 2)'))", "'wgs-84'"},
      {"spatial.model(geography.fromWKT('POINT(1 2)'))", "'greatCircle'"},
      {"spatial.model(spatial.fromWKT('POINT(1 2)'))", "'planar'"},
      {"spatial.coordinateDimension(spatial.fromWKT('POINT Z (1 2 3)'))", "3"},
      {"spatial.dimension(spatial.fromWKT('POLYGON((0 0, 1 0, 1 1, 0 0))'))", "2"},
      {"spatial.dimension(spatial.fromWKT('GEOMETRYCOLLECTION(POINT EMPTY)'))", "-1"},
      {"spatial.isEmpty(spatial.fromWKT('GEOMETRYCOLLECTION(POINT EMPTY)'))", "true"},
      {"spatial.isEmpty(spatial.fromWKT('POINT(1 2)'))", "false"},
      {"spatial.isValid(spatial.fromWKT('POINT(1 2)'))", "true"},
      {"spatial.isValid(null)", "null"},
      {"spatial.isValid(point({x: 1, y: 2}))",
       "!Spatial.TypeMismatch: expected GEOMETRY/GEOGRAPHY; convert a legacy point with spatial.fromPoint"},
      {"spatial.isValid('POINT(1 2)')",
       "!Spatial.TypeMismatch: expected GEOMETRY/GEOGRAPHY; convert a legacy point with spatial.fromPoint"},
      {"spatial.isValid()", "!Spatial.TypeMismatch: spatial.isvalid expects one argument"},
      {"spatial.srid(1, 2)", "!Spatial.TypeMismatch: spatial.srid expects one argument"},
      {"spatial.validation(spatial.fromWKT('POINT(1 2)'))",
       "{valid: true, code: null, reason: null, path: [], location: null}"},
      {"[p IN spatial.parts(spatial.fromWKT('MULTIPOINT((1 2), (3 4))')) | spatial.asEWKT(p)]",
       "['SRID=7203;POINT (1 2)', 'SRID=7203;POINT (3 4)']"},
      {"spatial.parts(spatial.fromWKT('POINT(1 2)'))", "[spatial.fromWKT('POINT(1 2)')]"},
      {"spatial.parts(spatial.fromWKT('GEOMETRYCOLLECTION EMPTY'))", "[]"},
      {"spatial.parts(geography.fromWKT('MULTIPOINT((1 2))'))", "[geography.fromWKT('POINT(1 2)')]"},
      {"spatial.force2D(geography.fromWKT('POINT Z (1 2 3)'))", "geography.fromWKT('POINT(1 2)')"},
      {"spatial.coordinateDimension(spatial.force2D(geography.fromWKT('POINT Z (1 2 3)')))", "2"},
      {"spatial.force2D(spatial.fromWKT('LINESTRING Z (0 0 1, 1 1 2)'))", "spatial.fromWKT('LINESTRING(0 0, 1 1)')"},
      {"spatial.centroid(spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'))", "spatial.fromWKT('POINT(1 1)')"},
      {"spatial.centroid(spatial.fromWKT('LINESTRING EMPTY'))", "spatial.fromWKT('POINT EMPTY')"},
      {"spatial.centroid(spatial.fromWKT('POINT Z (1 2 3)'))",
       "!Spatial.UnsupportedDimension: centroid requires XY; use spatial.force2D"},
      {"spatial.asWKT(spatial.centroid(geography.fromWKT('MULTIPOINT((10 0), (-10 0))')))", "'POINT (0 0)'"},
      {"spatial.capabilities()",
       "{backend: 'native-std', formatVersion: 1, maxBytes: 16777216, maxTopologySegments: 4096, "
       "geographyModel: 'greatCircle-open-hemisphere', topologyDimensions: 2, strictValidation: true}"},
      {"spatial.capabilities(1)", "!Spatial.TypeMismatch: capabilities takes no arguments"},
      {"spatial.nothing(1)", "!Spatial.UnsupportedOperation: spatial.nothing"},
      {"geography.asWKT2(1)", "!Spatial.UnsupportedOperation: geography.aswkt2"},
  };
  check_all(cases);
}

// Great-circle edges have no exact form in GeoJSON, so exporting a geography line needs a
// permitted deviation in metres, which must be a finite positive number. The option is refused for
// geometry values, and Z lines are refused as well. As with the constructors, the option names are
// checked before a null value gives null.
TEST_F(SpatialFunctionTest, GeoJsonWithDeviation) {
  // The row with g wraps the export in a one-element list so that its result has a name and can be
  // read three times; the final [0] unwraps it again. It shows that both end points survive
  // exactly. The row along latitude 10 asks for more than two positions instead of a fixed count,
  // so it does not depend on how finely the arc is divided. A point has no arc and is exported as
  // it is.
  const Case cases[] = {
      {"spatial.asGeoJSON(spatial.fromWKT('POINT(1 2)', {srid: 4326}), {maxDeviationMetres: 10})",
       "!Spatial.InvalidOptions: maxDeviationMetres is a geography option"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'), {maxDeviationMetres: 0})",
       "!Spatial.InvalidOptions: maxDeviationMetres must be finite and positive"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'), {maxDeviationMetres: -1.5})",
       "!Spatial.InvalidOptions: maxDeviationMetres must be finite and positive"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'), {})",
       "!Spatial.InvalidOptions: expected maxDeviationMetres"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'), {maxDeviationMetres: '5'})",
       "!Spatial.InvalidOptions: expected maxDeviationMetres"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 1 1)'), {maxDeviationMetres: 5, x: 1})",
       "!Spatial.InvalidOptions: unknown option x"},
      {"spatial.asGeoJSON(null, {maxDeviationMetres: 5})", "null"},
      {"spatial.asGeoJSON(null, {x: 5})", "!Spatial.InvalidOptions: unknown option x"},
      {"spatial.asGeoJSON(geography.fromWKT('LINESTRING Z (0 0 1, 1 1 1)'), {maxDeviationMetres: 5})",
       "!Spatial.UnsupportedDimension: geographic arc linearisation requires XY"},
      {"[g IN [spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 0, 0 1)'), {maxDeviationMetres: 1000})] | "
       "[g.type, g.coordinates[0], g.coordinates[-1]]][0]",
       "['LineString', [0.0, 0.0], [0.0, 1.0]]"},
      {"size(spatial.asGeoJSON(geography.fromWKT('LINESTRING(0 10, 10 10)'), {maxDeviationMetres: 10000}).coordinates) > 2",
       "true"},
      {"spatial.asGeoJSON(geography.fromWKT('POINT(1 2)'), {maxDeviationMetres: 1})",
       "{type: 'Point', coordinates: [1.0, 2.0]}"},
  };
  check_all(cases);
}

// A null operand gives null before the other operand's type is looked at: equals(1, null) is null,
// equals(1, 2) is a type error. Two checks come sooner than one might expect: an unknown overlay
// option fails even when both operands are null, and relate on geography values is refused as
// planar only before its pattern 'x' is read. A null pattern is a type error, not a null result.
TEST_F(SpatialFunctionTest, PredicatesRelateAndOverlays) {
  // The crossing lines meet at (1 1), inside both, so their matrix 0F1FF0102 reads: interiors
  // share a point (0), no end point touches the other line (F), each interior leaves the other
  // line along a curve (1), each pair of end points lies outside the other line (0), and the
  // exteriors share an area (2). The pattern T*F**F*** is the test for within: the interiors meet
  // and nothing of the first shape lies outside the second. A polygon's corner is covered by it
  // but not within it, since it touches just the boundary.
  const Case cases[] = {
      {"spatial.intersects(spatial.fromWKT('LINESTRING(0 0, 2 2)'), spatial.fromWKT('LINESTRING(0 2, 2 0)'))", "true"},
      {"spatial.crosses(spatial.fromWKT('LINESTRING(0 0, 2 2)'), spatial.fromWKT('LINESTRING(0 2, 2 0)'))", "true"},
      {"spatial.touches(spatial.fromWKT('LINESTRING(0 0, 2 2)'), spatial.fromWKT('LINESTRING(0 2, 2 0)'))", "false"},
      {"spatial.coveredBy(spatial.fromWKT('POINT(0 0)'), spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'))",
       "true"},
      {"spatial.within(spatial.fromWKT('POINT(0 0)'), spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'))", "false"},
      {"spatial.disjoint(spatial.fromWKT('POINT(5 5)'), null)", "null"},
      {"spatial.equals(null, 1)", "null"},
      {"spatial.equals(1, null)", "null"},
      {"spatial.equals(1, 2)",
       "!Spatial.TypeMismatch: expected GEOMETRY/GEOGRAPHY; convert a legacy point with spatial.fromPoint"},
      {"spatial.equals(spatial.fromWKT('POINT(1 1)'))", "!Spatial.TypeMismatch: wrong arity for spatial.equals"},
      {"spatial.equals(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), 'x')",
       "!Spatial.TypeMismatch: wrong arity for spatial.equals"},
      {"geography.equals(geography.fromWKT('POINT(180 0)'), geography.fromWKT('POINT(-180 0)'))", "true"},
      {"spatial.contains(geography.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'), geography.fromWKT('POINT(1 1)'))",
       "true"},
      {"spatial.intersects(spatial.fromWKT('POINT(1 1)'), geography.fromWKT('POINT(1 1)'))",
       "!Spatial.DomainMismatch: geometry and geography cannot be mixed"},
      {"spatial.intersects(spatial.fromWKT('POINT Z (1 1 1)'), spatial.fromWKT('POINT Z (1 1 1)'))",
       "!Spatial.UnsupportedDimension: topology requires XY; call spatial.force2D explicitly"},
      {"spatial.relate(spatial.fromWKT('LINESTRING(0 0, 2 2)'), spatial.fromWKT('LINESTRING(0 2, 2 0)'))",
       "'0F1FF0102'"},
      {"spatial.relate(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'), 'T*F**F***')",
       "spatial.within(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'))"},
      {"spatial.relate(spatial.fromWKT('POINT(5 5)'), spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'), 'T*F**F***')",
       "false"},
      {"spatial.relate(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), 'T*F**F**')",
       "!Spatial.InvalidText: DE-9IM pattern needs nine characters from TF*012"},
      {"spatial.relate(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), 't*F**F***')",
       "!Spatial.InvalidText: DE-9IM pattern needs nine characters from TF*012"},
      {"spatial.relate(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), null)",
       "!Spatial.TypeMismatch: expected a string"},
      {"spatial.relate(geography.fromWKT('POINT(1 1)'), geography.fromWKT('POINT(1 1)'), 'x')",
       "!Spatial.UnsupportedOperation: DE-9IM strings are planar only"},
      {"spatial.relate(null, spatial.fromWKT('POINT(1 1)'))", "null"},
      {"spatial.union(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), {})", "spatial.fromWKT('POINT(1 1)')"},
      {"spatial.union(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), {a: 1})",
       "!Spatial.InvalidOptions: unknown option a"},
      {"spatial.union(null, null, {a: 1})", "!Spatial.InvalidOptions: unknown option a"},
      {"spatial.union(null, spatial.fromWKT('POINT(1 1)'))", "null"},
      {"spatial.union(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), {}, {})",
       "!Spatial.TypeMismatch: wrong arity for spatial.union"},
      {"spatial.intersection(spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'), "
       "spatial.fromWKT('POLYGON((1 0, 3 0, 3 2, 1 2, 1 0))'))",
       "spatial.fromWKT('POLYGON((1 0, 2 0, 2 2, 1 2, 1 0))')"},
      {"spatial.clip(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('LINESTRING(0 0, 1 1)'))",
       "!Spatial.TypeMismatch: clip mask must be polygonal"},
      {"spatial.identity(spatial.fromWKT('LINESTRING(0 1, 4 1)'), spatial.fromWKT('LINESTRING(0 0, 1 1)'))",
       "!Spatial.TypeMismatch: identity mask must be polygonal"},
      {"[k IN ['inside', 'outside'] | spatial.asWKT(spatial.identity(spatial.fromWKT('LINESTRING(0 1, 4 1)'), "
       "spatial.fromWKT('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'))[k])]",
       "['LINESTRING (0 1, 2 1)', 'LINESTRING (2 1, 4 1)']"},
      {"spatial.identity(spatial.fromWKT('POINT(1 1)'), spatial.fromWKT('POINT(1 1)'), {b: 1})",
       "!Spatial.InvalidOptions: unknown option b"},
  };
  // Overlay results are compared as identical values, so the starting point and direction of a
  // result ring count: the squares over x 0 to 2 and x 1 to 3 have to give the ring that starts at
  // (1 0) and runs to (2 0). An equal area written in another order would fail.
  check_all(cases);
}

// Every constructor's input made by every output form gives back a value
// with the same bytes, domain, SRID and layout.
TEST_F(SpatialFunctionTest, RoundTripsThroughEveryForm) {
  struct Sample {
    // Put before the dot of each function name, so a sample runs through the functions of its own
    // domain.
    const char* space;
    const char* wkt;
    bool geojson;  // planar in longitude/latitude, or a point
  };
  // Together the samples cover both domains, XY and XYZ, empty shapes, a polygon with a hole and a
  // nested collection. Planar samples without an SRID prefix get 7203, which GeoJSON export
  // refuses, so they carry false; the geography polygon carries false because its edges are arcs.
  const Sample shapes[] = {
      {"geometry", "POINT(1 2)", false},
      {"geometry", "POINT EMPTY", false},
      {"geometry", "LINESTRING Z (0 0 1, 1 1 2)", false},
      {"geometry", "SRID=4326;MULTIPOLYGON(((0 0, 3 0, 3 3, 0 3, 0 0), (1 1, 1 2, 2 2, 2 1, 1 1)))", true},
      {"geometry", "SRID=4979;GEOMETRYCOLLECTION Z (POINT Z (1 2 3), LINESTRING Z (0 0 0, 1 1 1))", true},
      {"geometry", "GEOMETRYCOLLECTION EMPTY", false},
      {"geography", "POINT(-179.5 -89.25)", true},
      {"geography", "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", false},
      {"geography", "MULTIPOINT Z ((1 2 3), (4 5 6))", true},
  };
  // Plain WKT and WKB do not hold an SRID, so those forms hand it over as an option, while the
  // EWKT and EWKB forms rely on the one inside the data. fromMap is called through spatial for
  // both domains, because the envelope itself says which one it is. Doubled braces are fmt's
  // escape for the literal braces of a Cypher map.
  const char* forms[] = {
      "{s}.fromWKT({s}.asWKT(v), {{srid: {s}.srid(v)}})",
      "{s}.fromWKT({s}.asEWKT(v))",
      "{s}.fromWKB({s}.asWKB(v), {{srid: {s}.srid(v)}})",
      "{s}.fromWKB({s}.asEWKB(v))",
      "{s}.fromWKBHex({s}.asWKBHex(v), {{srid: {s}.srid(v)}})",
      "spatial.fromMap({s}.asMap(v))",
  };
  for (const Sample& sh : shapes) {
    const std::string v = fmt::format("{}.fromWKT('{}')", sh.space, sh.wkt);
    for (const char* form : forms) {
      std::string expr = fmt::format(fmt::runtime(form), fmt::arg("s", sh.space));
      // The list comprehension gives the sample the name v, so that a form can use it twice. For
      // the first sample and form the text is [v IN [geometry.fromWKT('POINT(1 2)')] |
      // geometry.fromWKT(geometry.asWKT(v), {srid: geometry.srid(v)})][0].
      expr = "[v IN [" + v + "] | " + expr + "][0]";
      // The text that builds the sample is also the expected value, so the trip has to end where
      // it began.
      check({expr.c_str(), v.c_str()});
    }
    if (sh.geojson) {
      // The string_view makes this a comparison of characters; two const char* would be compared
      // by address. Geography import insists on the edges option, even for points, and planar
      // import refuses greatCircle.
      const std::string edges = std::string_view(sh.space) == "geography" ? ", {edges: 'greatCircle'}" : "";
      // The option text goes in as an argument, which fmt does not scan for placeholders, so its
      // braces are single, unlike those in the forms above.
      const std::string expr = fmt::format("{0}.fromGeoJSON(spatial.asGeoJSON({1}){2})", sh.space, v, edges);
      check({expr.c_str(), v.c_str()});
    }
  }
  // fromPoint stands apart from the forms because it takes a legacy POINT, which the lines,
  // polygons and collections above cannot become.
  check({"spatial.fromPoint(spatial.toPoint(geography.fromWKT('POINT Z (1 2 3)')), {domain: 'geography'})",
         "geography.fromWKT('POINT Z (1 2 3)')"});
}

// A value within the stored limit whose text forms would not be.
TEST_F(SpatialFunctionTest, TextOutputsStopAtTheirLimit) {
  // The value is built from a shape and passed as a parameter, so no WKT of that length has to be
  // parsed first.
  params_["big"] = huge_multipoint();
  // The GeoJSON row first goes through WKB to label the points with SRID 4326; with the default
  // 7203 it would stop at the CRS check and not reach the output limit. The last row is the
  // counterpart: WKB has a fixed size per point, so its hexadecimal text, about 4.2 million
  // characters, is still allowed.
  const Case cases[] = {
      {"spatial.asWKT($big)", "!Spatial.LimitExceeded: WKT output limit"},
      {"spatial.asEWKT($big)", "!Spatial.LimitExceeded: WKT output limit"},
      {"spatial.asGeoJSON(spatial.fromWKB(spatial.asWKB($big), {srid: 4326}))",
       "!Spatial.LimitExceeded: GeoJSON output limit"},
      {"size(spatial.asWKBHex($big)) > 0", "true"},
  };
  check_all(cases);
}

// Envelopes and hexadecimal text changed behind the writer's back give their
// error and no value.
TEST_F(SpatialFunctionTest, HostileEnvelopesAndHex) {
  const auto point = spatial_value_from_wkt("POINT(1 2)", SpatialDomain::Geometry, std::nullopt);
  ASSERT_TRUE(point);
  const ValueMap envelope = spatial_value_map(*point).as_map();
  // Each call starts from a fresh copy of the envelope, so a parameter differs from the accepted
  // one in a single field. The unchanged $envelope row shows that the refusals come from that
  // field and not from the envelope as a whole.
  auto changed = [&](std::string key, Value v) {
    ValueMap m = envelope;
    m.set(std::move(key), std::move(v));
    return Value::map(std::move(m));
  };
  params_["envelope"] = Value::map(envelope);
  params_["extra"] = changed("colour", Value::string("red"));
  // A float is refused as the version even when it is a whole number; the type has to match as
  // well as the number.
  params_["version_float"] = changed("version", Value::float64(1.0));
  // Two extra digits are one whole byte, so the length keeps the parity of the limit and the
  // odd-length error cannot answer in place of the limit error.
  params_["long_hex"] = Value::string(std::string(kMaxWkbHexChars + 2, '0'));
  const Case cases[] = {
      {"spatial.fromMap($envelope)", "spatial.fromWKT('POINT(1 2)')"},
      {"spatial.fromMap($extra)", "!Spatial.InvalidGeometry: spatial envelope has missing or unknown fields"},
      {"spatial.fromMap($version_float)", "!Spatial.UnsupportedOperation: unsupported spatial envelope version/type"},
      {"spatial.fromWKBHex($long_hex)", "!Spatial.LimitExceeded: hex byte limit"},
      {"spatial.fromWKBHex('01010000000000000000000000000000000000000')", "!Spatial.InvalidWkb: odd hexadecimal length"},
      {"spatial.fromGeoJSON('{\"type\":\"Point\",\"type\":\"Point\",\"coordinates\":[1,2]}')",
       "!Spatial.InvalidGeoJSON: duplicate JSON object member"},
      {"spatial.fromGeoJSON({type: 'Point', coordinates: [1, 2], crs: {type: 'name'}})",
       "!Spatial.InvalidGeoJSON: RFC 7946 does not accept CRS overrides"},
  };
  check_all(cases);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
