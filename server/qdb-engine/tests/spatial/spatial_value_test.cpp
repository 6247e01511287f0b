/*
 * Spatial values are built from WKT by make and then sent through the other ways in and out:
 * shapes, WKB, hex, envelopes, points and index boxes. expect_same compares two values by domain,
 * SRID, dimensions and WKB bytes, while error_of turns a result into "ok" or its error text, so
 * one table can hold successes and refusals side by side. The tables pin whole messages, so they
 * also fix which check answers first when an input breaks several rules. The tests share only
 * constants, so none depends on another having run.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spatial/spatial_make.h"
#include "spatial/spatial_map.h"
#include "text/escape.h"
#include "value/spatial_json.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr SpatialDomain kGeom = SpatialDomain::Geometry;
constexpr SpatialDomain kGeog = SpatialDomain::Geography;

// Takes any result type whose error has text(), because the callers pass results holding values,
// points, byte vectors and nothing at all.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().text(); }

// A failed parse is recorded by EXPECT_TRUE and a default value returned, so the test runs on and
// later checks may fail as a consequence. Look at the first failure, which carries the WKT and the
// error. With no SRID given, the constructor picks one from domain and layout.
SpatialValue make(std::string_view wkt, SpatialDomain domain, std::optional<std::int32_t> srid = std::nullopt) {
  auto v = spatial_value_from_wkt(wkt, domain, srid);
  EXPECT_TRUE(v) << wkt << ": " << v.error().text();
  return v ? *v : SpatialValue{};
}

// Compares the WKB contents byte by byte, so a value that describes the same geometry with other
// bytes counts as different. The label names the route that produced a.
void expect_same(const SpatialValue& a, const SpatialValue& b, std::string_view what) {
  EXPECT_EQ(a.domain, b.domain) << what;
  EXPECT_EQ(a.srid, b.srid) << what;
  EXPECT_EQ(a.dimensions, b.dimensions) << what;
  EXPECT_TRUE(std::ranges::equal(a.wkb.bytes(), b.wkb.bytes())) << what;
}

// The envelope with one entry replaced (or dropped when the value is absent).
Value envelope_with(const SpatialValue& v, std::string_view key, std::optional<Value> replacement) {
  std::vector<MapEntry> entries;
  // Held in a named local so that the map walked below stays alive for the whole loop.
  const Value envelope = spatial_value_map(v);
  for (const MapEntry& e : envelope.as_map()) {
    if (e.key != key) entries.push_back(e);
  }
  // A replaced entry moves to the end of the list. A key the envelope never had, such as "extra",
  // matches nothing in the loop and is simply added, which is how the unknown-field cases are
  // made.
  if (replacement) entries.push_back(MapEntry{std::string(key), *replacement});
  return Value::map(ValueMap(std::move(entries)));
}

// An absent srid means the constructor's default is used. The test then passes on the SRID it
// finds in the built value.
struct Sample {
  const char* wkt;
  SpatialDomain domain;
  std::optional<std::int32_t> srid;
};

// Covers both domains, two and three dimensions, a polygon with a hole, nested collections and two
// empty shapes, since each has its own encoding to get through. A new shape kind or layout should
// get a row here.
const std::vector<Sample> kSamples = {
    {"POINT(1 2)", kGeom, std::nullopt},
    {"POINT Z(1 2 3)", kGeom, std::nullopt},
    {"POINT(10 20)", kGeog, std::nullopt},
    {"POINT Z(10 20 30)", kGeog, 4979},
    {"POINT(179 -89)", kGeom, 4326},
    {"LINESTRING(0 0,1 1,2 0)", kGeom, std::nullopt},
    {"POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2))", kGeom, std::nullopt},
    {"POLYGON((0 0,10 0,10 10,0 10,0 0))", kGeog, std::nullopt},
    {"MULTIPOINT((1 2),(3 4))", kGeom, std::nullopt},
    {"MULTILINESTRING Z((0 0 0,1 1 1),(2 2 2,3 3 3))", kGeom, std::nullopt},
    {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))", kGeom, std::nullopt},
    {"GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,2 2))", kGeog, std::nullopt},
    {"GEOMETRYCOLLECTION EMPTY", kGeom, std::nullopt},
    {"POINT EMPTY", kGeog, std::nullopt},
};

TEST(SpatialValue, EveryConstructorAndOutputFormRoundTrips) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.wkt);
    // The reference for this sample: each route below must give back exactly this value. Later
    // calls pass base.srid rather than s.srid, so the resolved SRID is handed on even when the
    // sample left it out.
    const SpatialValue base = make(s.wkt, s.domain, s.srid);
    const Shape shape = spatial_value_shape(base).value();

    // Every entry builds the same value.
    expect_same(spatial_value_from_shape(shape, s.domain, base.srid, base.dimensions).value(), base, "shape");
    expect_same(spatial_value_from_wkb(base.wkb.bytes(), s.domain, base.srid).value(), base, "wkb");
    expect_same(spatial_value_from_map(spatial_value_map(base)).value(), base, "map envelope");
    // One reader takes both envelopes. The JSON form carries its payload as text under "wkbHex"
    // where the map form has bytes under "wkb".
    expect_same(spatial_value_from_map(spatial_value_json(base)).value(), base, "json envelope");
    std::string hex;
    append_hex_lower(base.wkb.bytes(), hex);
    expect_same(spatial_value_from_wkb(decode_wkb_hex(hex).value(), s.domain, base.srid).value(), base, "hex");

    // Every output form reads back to it.
    expect_same(spatial_value_from_wkt(spatial_value_text(base), s.domain, base.srid).value(), base, "text");
    std::vector<std::uint8_t> ewkb;
    // Writes the SRID into the bytes as well. The read below passes the same SRID explicitly, so
    // the two agree, and the stored bytes must still equal those of base.
    wkb_write(shape, base.dimensions, base.srid, ewkb);
    expect_same(spatial_value_from_wkb(ewkb, s.domain, base.srid).value(), base, "ewkb");
    // The point is tested too because POINT EMPTY has the Point kind but no coordinates, and
    // spatial_to_point refuses it.
    if (shape.kind == Shape::Kind::Point && shape.point) {
      const GeoPoint p = spatial_to_point(base).value();
      EXPECT_EQ(p.srid, base.srid);
      EXPECT_EQ(p.coords.size(), base.dimensions);
      expect_same(spatial_from_point(p, s.domain).value(), base, "legacy point");
    }
  }
}

TEST(SpatialValue, SridLayoutAndDomainRules) {
  struct Case {
    const char* wkt;
    SpatialDomain domain;
    std::optional<std::int32_t> srid;
    const char* expected;
  };
  // Longitude 180 and latitude 90 are still inside the range of SRID 4326, while 180.5 passes only
  // when no SRID is given, as the default planar system has no such bound. An unknown SRID is
  // reported before the geography rule: 3857 gives "SRID 3857" in both domains, but the known 7203
  // in geography gives the 4326 or 4979 message. An SRID embedded in the text may repeat the
  // explicit one but not contradict it.
  const Case cases[] = {
      {"POINT(180 90)", kGeom, 4326, "ok"},
      {"POINT(180.5 0)", kGeom, 4326, "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {"POINT(180.5 0)", kGeom, std::nullopt, "ok"},
      {"POINT(1 2)", kGeog, 7203, "Spatial.UnsupportedCrs: geography requires SRID 4326 or 4979"},
      {"POINT Z(1 2 3)", kGeom, 4326, "Spatial.DimensionMismatch: SRID and coordinate layout disagree"},
      {"POINT(1 2)", kGeom, 3857, "Spatial.UnsupportedCrs: SRID 3857"},
      {"POINT(1 2)", kGeog, 3857, "Spatial.UnsupportedCrs: SRID 3857"},
      {"SRID=4326;POINT(1 2)", kGeom, 4326, "ok"},
      {"SRID=4326;POINT(1 2)", kGeom, 7203, "Spatial.CrsMismatch: explicit and embedded SRIDs disagree"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(spatial_value_from_wkt(c.wkt, c.domain, c.srid)), c.expected) << c.wkt;
  }
  // The default SRID follows from domain and layout together, so neither alone is enough to
  // predict it.
  EXPECT_EQ(make("POINT Z(1 2 3)", kGeog).srid, 4979);
  EXPECT_EQ(make("POINT(1 2)", kGeom).srid, 7203);
}

TEST(SpatialValue, ConstructorValidatesTopologyOfItsDomain) {
  // A bow-tie shell is refused in both domains; a valid polygon is not.
  const char* bow_tie = "POLYGON((0 0,10 10,10 0,0 10,0 0))";
  // Only the refusal is checked here, not its wording, because the two domains validate by
  // different code.
  EXPECT_NE(error_of(spatial_value_from_wkt(bow_tie, kGeom, std::nullopt)), "ok");
  EXPECT_NE(error_of(spatial_value_from_wkt(bow_tie, kGeog, std::nullopt)), "ok");
  // A hole outside its shell.
  EXPECT_NE(error_of(spatial_value_from_wkt("POLYGON((0 0,4 0,4 4,0 4,0 0),(5 5,6 5,6 6,5 5))", kGeom, std::nullopt)),
            "ok");
  // The storage decoding path goes through the same door.
  std::vector<std::uint8_t> wkb;
  // wkt_read parses without checking topology, which is what lets the test produce bytes for a
  // polygon the constructors refuse.
  wkb_write(wkt_read(bow_tie).value().shape, 2, std::nullopt, wkb);
  EXPECT_NE(error_of(spatial_value_from_wkb(wkb, kGeom, std::nullopt)), "ok");
}

TEST(SpatialValue, EnvelopeReadingRefusesEverythingElse) {
  const SpatialValue xy = make("POINT(1 2)", kGeom);
  const SpatialValue xyz = make("POINT Z(1 2 3)", kGeom);
  std::string hex;
  append_hex_lower(xy.wkb.bytes(), hex);
  // These messages are shared by several rows below, so a change of wording is made in one place.
  const char* fields = "Spatial.InvalidGeometry: spatial envelope has missing or unknown fields";
  const char* version = "Spatial.UnsupportedOperation: unsupported spatial envelope version/type";
  const char* payload = "Spatial.TypeMismatch: envelope payload must be WKB bytes or explicit wkbHex text";
  const char* layout = "Spatial.DimensionMismatch: envelope layout/model disagrees with payload";
  struct Case {
    const char* what;
    Value envelope;
    const char* expected;
  };
  // Each envelope row starts from a good envelope and changes one entry, so the expected message
  // belongs to that entry alone. Types are strict: version 1.0 is refused though it equals 1, and
  // good hex text under "wkb" is refused because that key takes bytes. 1 << 40 does not fit a
  // 32-bit SRID. SRID 9157 belongs to three dimensions, so it clashes with the XY payload even
  // though layout and payload agree.
  const Case cases[] = {
      {"not a map", Value::string("POINT(1 2)"), "Spatial.TypeMismatch: spatial envelope must be a map"},
      {"extra key", envelope_with(xy, "extra", Value::integer(1)), fields},
      {"no model", envelope_with(xy, "model", std::nullopt), fields},
      {"wkb and wkbHex", envelope_with(xy, "wkbHex", Value::string(hex)), fields},
      {"version 2", envelope_with(xy, "version", Value::integer(2)), version},
      {"version 1.0", envelope_with(xy, "version", Value::float64(1.0)), version},
      {"other type", envelope_with(xy, "$qdbType", Value::string("point")), version},
      {"bad domain", envelope_with(xy, "domain", Value::string("planar")), "Spatial.TypeMismatch: invalid spatial domain"},
      {"text srid", envelope_with(xy, "srid", Value::string("7203")),
       "Spatial.TypeMismatch: SRID must be an integer"},
      {"huge srid", envelope_with(xy, "srid", Value::integer(1LL << 40)), "Spatial.UnsupportedCrs: SRID out of range"},
      {"wkb as text", envelope_with(xy, "wkb", Value::string(hex)), payload},
      {"xy layout on xyz", envelope_with(xyz, "layout", Value::string("XY")), layout},
      {"geography model on geometry", envelope_with(xy, "model", Value::string("greatCircle")), layout},
      {"layout as integer", envelope_with(xy, "layout", Value::integer(2)), layout},
      {"srid of other layout", envelope_with(xy, "srid", Value::integer(9157)),
       "Spatial.DimensionMismatch: SRID and coordinate layout disagree"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(spatial_value_from_map(c.envelope)), c.expected) << c.what;

  // The JSON envelope: hex text only under "wkbHex", its own errors passing through.
  auto json_with_hex = [&](Value hex_value) {
    std::vector<MapEntry> entries;
    const Value envelope = spatial_value_json(xy);
    for (const MapEntry& e : envelope.as_map()) {
      if (e.key != "wkbHex") entries.push_back(e);
    }
    entries.push_back(MapEntry{"wkbHex", std::move(hex_value)});
    return Value::map(ValueMap(std::move(entries)));
  };
  // One digit more makes the length odd, and the hex decoder's own message must come through the
  // envelope reader unchanged.
  EXPECT_EQ(error_of(spatial_value_from_map(json_with_hex(Value::string(hex + "0")))),
            "Spatial.InvalidWkb: odd hexadecimal length");
  // The payload bytes are good, but this key accepts text only.
  EXPECT_EQ(error_of(spatial_value_from_map(json_with_hex(Value::bytes(xy.wkb)))), payload);
}

TEST(SpatialValue, HexadecimalWkb) {
  EXPECT_EQ(decode_wkb_hex("0A").value(), decode_wkb_hex("0a").value());
  EXPECT_EQ(decode_wkb_hex("ff00Ab").value(), (std::vector<std::uint8_t>{0xff, 0x00, 0xab}));
  EXPECT_EQ(decode_wkb_hex("").value().size(), 0u);
  EXPECT_EQ(error_of(decode_wkb_hex("0")), "Spatial.InvalidWkb: odd hexadecimal length");
  EXPECT_EQ(error_of(decode_wkb_hex("0g")), "Spatial.InvalidWkb: invalid hexadecimal digit");
  // Four characters pass the length check, so it is the space that is refused.
  EXPECT_EQ(error_of(decode_wkb_hex("00 1")), "Spatial.InvalidWkb: invalid hexadecimal digit");
  // The limit is inclusive: a text of exactly this many digits decodes, to half as many bytes.
  const std::string at_limit(kMaxWkbHexChars, '0');
  EXPECT_EQ(decode_wkb_hex(at_limit).value().size(), kMaxWkbHexChars / 2);
  // The size is refused before the odd length or any digit is looked at.
  EXPECT_EQ(error_of(decode_wkb_hex(at_limit + "g")), "Spatial.LimitExceeded: hex byte limit");
}

TEST(SpatialValue, LegacyPoints) {
  // The number of coordinates sets the dimensions: three here, and a single one is refused further
  // down.
  const SpatialValue p3 = spatial_from_point(GeoPoint{9157, {1, 2, 3}}, kGeom).value();
  EXPECT_EQ(p3.srid, 9157);
  EXPECT_EQ(p3.dimensions, 3);
  const GeoPoint back = spatial_to_point(p3).value();
  EXPECT_EQ(back.srid, 9157);
  EXPECT_EQ(back.coords, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(error_of(spatial_from_point(GeoPoint{7203, {1, 2}}, kGeog)),
            "Spatial.UnsupportedCrs: geography requires SRID 4326 or 4979");
  EXPECT_EQ(error_of(spatial_from_point(GeoPoint{4326, {200, 0}}, kGeom)),
            "Spatial.InvalidGeometry: non-finite or out-of-range coordinate");
  EXPECT_EQ(error_of(spatial_from_point(GeoPoint{7203, {1}}, kGeom)),
            "Spatial.DimensionMismatch: point needs two or three coordinates");
  EXPECT_EQ(error_of(spatial_to_point(make("POINT EMPTY", kGeom))),
            "Spatial.TypeMismatch: toPoint requires a nonempty POINT");
  EXPECT_EQ(error_of(spatial_to_point(make("LINESTRING(0 0,1 1)", kGeom))),
            "Spatial.TypeMismatch: toPoint requires a nonempty POINT");
}

TEST(SpatialValue, IndexBoxAndQueryCheck) {
  EXPECT_FALSE(spatial_index_box(make("POLYGON EMPTY", kGeom)).present);
  // An empty shape has no box, yet SRID and domain are still filled in.
  const SpatialIndexBox absent = spatial_index_box(make("POINT EMPTY", kGeog, 4326));
  EXPECT_FALSE(absent.present);
  EXPECT_EQ(absent.srid, 4326);
  EXPECT_EQ(absent.domain, kGeog);

  // A nonempty geography value gets the whole longitude and latitude range, not bounds around its
  // own point.
  const SpatialIndexBox world = spatial_index_box(make("POINT(10 10)", kGeog));
  EXPECT_TRUE(world.present);
  EXPECT_EQ(world.min_x, -180);
  EXPECT_EQ(world.min_y, -90);
  EXPECT_EQ(world.max_x, 180);
  EXPECT_EQ(world.max_y, 90);

  // The bounds come from different vertices: x runs from -2 at the second to 3 at the first, y
  // from -1 at the first to 5 at the second.
  const SpatialIndexBox line = spatial_index_box(make("LINESTRING Z(3 -1 0,-2 5 9,0 0 0)", kGeom));
  EXPECT_TRUE(line.present);
  EXPECT_EQ(line.min_x, -2);
  EXPECT_EQ(line.min_y, -1);
  EXPECT_EQ(line.max_x, 3);
  EXPECT_EQ(line.max_y, 5);
  EXPECT_EQ(line.dimensions, 3);
  EXPECT_EQ(line.srid, 9157);

  const SpatialKind planar{kGeom, 7203, 2};
  EXPECT_EQ(error_of(spatial_index_check_query(make("POINT(1 1)", kGeom), planar)), "ok");
  // This query differs in domain, SRID and layout at once, and the domain is reported first.
  EXPECT_EQ(error_of(spatial_index_check_query(make("POINT Z(1 1 1)", kGeog), planar)),
            "Spatial.DomainMismatch: query/index domains differ");
  EXPECT_EQ(error_of(spatial_index_check_query(make("POINT(1 1)", kGeom, 4326), planar)),
            "Spatial.CrsMismatch: query/index SRIDs differ");
  // The index kind is written by hand with an SRID for three dimensions and a layout of two.
  // Domain and SRID therefore match the query, and the layout check is the one that answers.
  EXPECT_EQ(error_of(spatial_index_check_query(make("POINT Z(1 1 1)", kGeom, 9157), SpatialKind{kGeom, 9157, 2})),
            "Spatial.DimensionMismatch: query/index layouts differ");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
