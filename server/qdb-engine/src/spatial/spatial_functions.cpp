/*
 * Answers one spatial function call by turning a lower-cased name and its argument values into a
 * single result value. dispatch splits the name at its first point, looks the rest up in the name
 * tables, settles arity and nulls, and passes the call to construct, single, relate, overlay or a
 * predicate. Those check and unwrap the arguments, hand the geometry work to functions from the
 * included headers, and wrap the outcome as a Value. The namespace matters to constructors only.
 * No state is kept between calls, and a failing step ends the call with its error.
 */
#include "spatial/spatial_functions.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "spatial/centroid.h"
#include "spatial/geography_geojson.h"
#include "spatial/geojson.h"
#include "spatial/spatial_make.h"
#include "spatial/spatial_map.h"
#include "spatial/spatial_ops.h"
#include "text/escape.h"
#include "value/float_text.h"
#include "value/shape.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {

namespace {

using K = SpatialErrorKind;

// Returns the bare unexpected, not a Result of one type, so the same call serves functions
// whatever they return on success.
std::unexpected<EngineError> fail(K kind, std::string_view message) {
  return std::unexpected(spatial_error(kind, message));
}

// The two words double as namespace names: constructor_options compares them with the part before
// the point.
std::string_view domain_name(SpatialDomain d) { return d == SpatialDomain::Geography ? "geography" : "geometry"; }

const char* const kLegacyPointHint = "expected GEOMETRY/GEOGRAPHY; convert a legacy point with spatial.fromPoint";

// The pointer leads into the argument itself, so it is good only while the argument vector lives.
// A null value is a type mismatch here, which is why callers deal with nulls before they unwrap.
Result<const SpatialValue*> spatial_arg(const Value& v) {
  if (!v.is(Value::Kind::Spatial)) return fail(K::TypeMismatch, kLegacyPointHint);
  return &v.as_spatial();
}

// Coordinates as JSON text: each ordinate's digits, its separator and the
// brackets of its position. Counting stops once past `limit`, so a huge shape
// costs only the prefix it takes to exceed it.
bool geojson_text_within(const Shape& s, std::uint8_t dims, std::size_t limit, std::size_t& total) {
  // One buffer serves all ordinates, so the count needs no new string for each number.
  std::string digits;
  auto position = [&](const Coord& c) {
    // Holds three ordinates, so dims must not be above 3.
    const std::array<double, 3> ords{c.x, c.y, c.z};
    total += 3;  // "[", "]" and the comma after the position
    for (unsigned i = 0; i < dims; ++i) {
      digits.clear();
      append_float_text(ords[i], digits);
      // The 1 is the separator, counted after the last ordinate too, so the sum errs on the high
      // side. Ordinates of 4 and 5 characters add 3 + 5 + 6 = 14, while the brackets, digits and
      // commas take 13.
      total += digits.size() + 1;
    }
    // Tested after each position, so the total passes the limit by one position at most before the
    // walk stops.
    return total <= limit;
  };
  // Added once per object: the members of a collection recurse into this function and each bring
  // their own 40.
  total += 40;  // the object's keys and type name
  switch (s.kind) {
    case Shape::Kind::Point: return !s.point || position(*s.point);
    case Shape::Kind::LineString:
      for (const Coord& c : s.line)
        if (!position(c)) return false;
      return true;
    case Shape::Kind::Polygon:
      for (const auto& ring : s.rings) {
        // Brackets of the ring and the comma after it.
        total += 3;
        for (const Coord& c : ring)
          if (!position(c)) return false;
      }
      return true;
    case Shape::Kind::Collection:
      for (const Shape& m : s.members)
        if (!geojson_text_within(m, dims, limit, total)) return false;
      // Empty members return true without testing the limit, yet each has added its 40, so the sum
      // must be tested once more here.
      return total <= limit;
  }
  return true;
}

Result<void> check_geojson_output(const Shape& shape, std::uint8_t dims) {
  std::size_t total = 0;
  // Works on the shape before any text is built, so an oversized value fails without its output
  // being allocated.
  if (!geojson_text_within(shape, dims, kMaxSpatialOutputBytes, total)) return fail(K::LimitExceeded, "GeoJSON output limit");
  return {};
}

// The prefix is either empty or an SRID tag such as "SRID=4326;". It becomes the start of the
// output buffer, so the WKT goes behind it without joining two strings.
Result<std::string> value_wkt(const SpatialValue& v, std::string prefix) {
  const Shape shape = QDB_TRY(spatial_value_shape(v));
  std::string out = std::move(prefix);
  if (!wkt_write_within(shape, v.dimensions, kMaxSpatialOutputBytes, out)) return fail(K::LimitExceeded, "WKT output limit");
  return out;
}

// A null pointer means the key is absent. A key given with a null value still yields a pointer, so
// domain:null fails as a non-string and does not fall back to the default.
const Value* option(const ValueMap& options, std::string_view key) { return options.find(key); }

// ---- Constructors ------------------------------------------------------------

struct ConstructorOptions {
  SpatialDomain domain = SpatialDomain::Geometry;
  // Left unset when the caller gives none, so that an SRID embedded in the data or the default of
  // the domain can apply.
  std::optional<std::int32_t> srid;
  std::optional<Value> edges;  // a copy: the parsed options go with their parser
};

// The domain has to be settled first, because both the namespace test and the model test compare
// against it.
Result<ConstructorOptions> constructor_options(std::string_view space, const std::vector<Value>& args) {
  const ValueMap options = QDB_TRY(spatial_options_parse(args, 1, {"domain", "srid", "model", "edges"}));
  ConstructorOptions out;
  // Only "geography" starts as geography; "spatial" starts as geometry and may be changed by the
  // domain option.
  out.domain = space == "geography" ? SpatialDomain::Geography : SpatialDomain::Geometry;
  if (const Value* d = option(options, "domain")) {
    const std::string_view text = QDB_TRY(spatial_text_arg(*d));
    if (text == "geometry") {
      out.domain = SpatialDomain::Geometry;
    } else if (text == "geography") {
      out.domain = SpatialDomain::Geography;
    } else {
      return fail(K::InvalidOptions, "domain must be geometry or geography");
    }
  }
  // Under "spatial" either domain is accepted. "geometry" with domain:"geography" fails, and so
  // does a namespace that is none of the three, since it equals neither domain word.
  if (space != "spatial" && domain_name(out.domain) != space) return fail(K::DomainMismatch, "namespace and domain disagree");
  if (const Value* s = option(options, "srid")) {
    if (!s->is(Value::Kind::Int)) return fail(K::TypeMismatch, "SRID must be an integer");
    const std::int64_t srid = s->as_int();
    // Tested on the 64-bit value before narrowing: 4294971622 would otherwise wrap round to 4326
    // and pass as a known SRID.
    if (srid < std::numeric_limits<std::int32_t>::min() || srid > std::numeric_limits<std::int32_t>::max())
      return fail(K::UnsupportedCrs, "SRID out of range");
    out.srid = static_cast<std::int32_t>(srid);
  }
  if (const Value* m = option(options, "model")) {
    const std::string_view text = QDB_TRY(spatial_text_arg(*m));
    const std::string_view want = out.domain == SpatialDomain::Geography ? "greatCircle" : "planar";
    // The model is checked and then dropped, as the domain already fixes it.
    if (text != want) return fail(K::InvalidOptions, "model does not match domain");
  }
  // Kept unjudged, because which values are allowed depends on the function as well as the domain;
  // construct decides.
  if (const Value* e = option(options, "edges")) out.edges = *e;
  return out;
}

// Options are parsed before the data is looked at, so a bad option is an error even when the data
// is null.
Result<Value> construct(std::string_view space, std::string_view fn, std::vector<Value>& args) {
  if (args.empty() || args.size() > 2) return fail(K::TypeMismatch, "constructor expects data and optional options");
  const ConstructorOptions o = QDB_TRY(constructor_options(space, args));
  if (o.edges && fn != "fromgeojson") return fail(K::InvalidOptions, "edges is a GeoJSON option only");
  const Value& data = args[0];
  if (data.is_null()) return Value::null();
  if (fn == "fromwkt") {
    const std::string_view text = QDB_TRY(spatial_text_arg(data));
    return Value::spatial(QDB_TRY(spatial_value_from_wkt(text, o.domain, o.srid)));
  }
  if (fn == "fromwkb") {
    if (!data.is(Value::Kind::Bytes)) return fail(K::TypeMismatch, "WKB requires BYTES; use fromWKBHex for strings");
    return Value::spatial(QDB_TRY(spatial_value_from_wkb(data.as_bytes(), o.domain, o.srid)));
  }
  if (fn == "fromwkbhex") {
    const std::string_view text = QDB_TRY(spatial_text_arg(data));
    // The decoded bytes live in this scope only; the value built from them holds WKB written
    // afresh.
    const std::vector<std::uint8_t> bytes = QDB_TRY(decode_wkb_hex(text));
    return Value::spatial(QDB_TRY(spatial_value_from_wkb(bytes, o.domain, o.srid)));
  }
  if (fn == "frompoint") {
    if (!data.is(Value::Kind::Point)) return fail(K::TypeMismatch, "fromPoint requires a legacy POINT");
    const GeoPoint& p = data.as_point();
    // An explicit SRID may repeat the point's own but not replace it: srid:7203 on a point in 4326
    // fails, as changing the label would not move the coordinates.
    if (o.srid && *o.srid != p.srid) return fail(K::CrsMismatch, "fromPoint cannot relabel coordinates");
    return Value::spatial(QDB_TRY(spatial_from_point(p, o.domain)));
  }
  // fromGeoJSON
  if (o.domain == SpatialDomain::Geography) {
    // The kind is tested before as_string is called. A missing option, a non-string and another
    // word all end in the same error, so the caller has to state that edges are great circles.
    if (!o.edges || !o.edges->is(Value::Kind::String) || o.edges->as_string() != "greatCircle")
      return fail(K::InvalidOptions, "geography GeoJSON import requires edges:'greatCircle'");
  } else if (o.edges) {
    // For geometry the mere presence of edges is refused, whatever its value.
    return fail(K::InvalidOptions, "geometry GeoJSON uses coordinate-space segments");
  }
  SpatialValue v = QDB_TRY(geojson_import(data, o.domain));
  // Can only be tested after the import, because the SRID compared is the one the import gave the
  // value.
  if (o.srid && *o.srid != v.srid) return fail(K::CrsMismatch, "GeoJSON uses SRID 4326/4979");
  return Value::spatial(std::move(v));
}

// ---- Single values -----------------------------------------------------------

std::string_view type_name(const Shape& s) {
  // Simple kinds return straight away; a collection leaves this switch, and its subtype then picks
  // the name.
  switch (s.kind) {
    case Shape::Kind::Point: return "POINT";
    case Shape::Kind::LineString: return "LINESTRING";
    case Shape::Kind::Polygon: return "POLYGON";
    case Shape::Kind::Collection: break;
  }
  switch (s.collection) {
    case kMultiPoint: return "MULTIPOINT";
    case kMultiLineString: return "MULTILINESTRING";
    case kMultiPolygon: return "MULTIPOLYGON";
    default: return "GEOMETRYCOLLECTION";
  }
}

Value validation_map() {
  // A fixed report: values made by spatial_value_from_shape have passed its checks before they
  // exist, so there is no error code, location or path to fill in.
  return Value::map(ValueMap({{"code", Value::null()},
                              {"location", Value::null()},
                              {"path", Value::list({})},
                              {"reason", Value::null()},
                              {"valid", Value::boolean(true)}}));
}

// The order of the tests matters. "frommap" takes a map, so it comes before the unwrapping that
// demands a spatial value. Names answered from stored fields come next, and the WKB is decoded
// into a shape for the remaining names further down.
Result<Value> single(std::string_view fn, const Value& arg) {
  if (fn == "frommap") return Value::spatial(QDB_TRY(spatial_value_from_map(arg)));
  const SpatialValue& v = *QDB_TRY(spatial_arg(arg));
  if (fn == "aswkt") return Value::string(QDB_TRY(value_wkt(v, {})));
  if (fn == "asewkt") return Value::string(QDB_TRY(value_wkt(v, fmt::format("SRID={};", v.srid))));
  // The stored bytes carry no SRID, so they are the plain WKB already; the "asewkb" branch has to
  // decode and write again to embed it.
  if (fn == "aswkb") return Value::bytes(v.wkb);
  if (fn == "asewkb") {
    const Shape shape = QDB_TRY(spatial_value_shape(v));
    std::vector<std::uint8_t> out;
    wkb_write(shape, v.dimensions, v.srid, out);
    return Value::bytes(out);
  }
  if (fn == "aswkbhex") {
    std::string out;
    append_hex_lower(v.wkb.bytes(), out);
    return Value::string(out);
  }
  if (fn == "asgeojson") {
    // Only values the export accepts reach the size count.
    if (v.srid == 4326 || v.srid == 4979) QDB_TRY(check_geojson_output(QDB_TRY(spatial_value_shape(v)), v.dimensions));
    return geojson_export(v);
  }
  if (fn == "asmap") return spatial_value_map(v);
  if (fn == "topoint") return Value::point(QDB_TRY(spatial_to_point(v)));
  if (fn == "srid") return Value::integer(v.srid);
  if (fn == "crs") return Value::string(crs_name(v.srid));
  if (fn == "domain") return Value::string(domain_name(v.domain));
  if (fn == "model") return Value::string(v.domain == SpatialDomain::Geography ? "greatCircle" : "planar");
  if (fn == "coordinatedimension") return Value::integer(v.dimensions);
  if (fn == "isvalid") return Value::boolean(true);
  if (fn == "validation") return validation_map();
  const Shape shape = QDB_TRY(spatial_value_shape(v));
  if (fn == "type") return Value::string(type_name(shape));
  if (fn == "dimension") return Value::integer(shape_dimension(shape));
  if (fn == "isempty") return Value::boolean(shape_is_empty(shape));
  if (fn == "parts") {
    std::vector<Value> out;
    if (shape.kind != Shape::Kind::Collection) {
      // A value that is not a collection is its own single part.
      out.push_back(Value::spatial(QDB_TRY(spatial_value_from_shape(shape, v.domain, v.srid, v.dimensions))));
    } else {
      // Members take over the domain, SRID and dimensions of the whole and pass through validation
      // again. An empty collection gives an empty list, and one failing member fails the call.
      out.reserve(shape.members.size());
      for (const Shape& m : shape.members)
        out.push_back(Value::spatial(QDB_TRY(spatial_value_from_shape(m, v.domain, v.srid, v.dimensions))));
    }
    return Value::list(std::move(out));
  }
  if (fn == "force2d") {
    // The SRID must change with the layout, since spatial_value_from_shape refuses a
    // three-dimensional SRID with two dimensions. So 4979 becomes 4326, 9157 becomes 7203, and
    // two-dimensional SRIDs stay.
    const std::int32_t srid = v.srid == 4979 ? 4326 : v.srid == 9157 ? 7203 : v.srid;
    return Value::spatial(QDB_TRY(spatial_value_from_shape(shape, v.domain, srid, 2)));
  }
  // centroid
  if (v.dimensions != 2) return fail(K::UnsupportedDimension, "centroid requires XY; use spatial.force2D");
  const auto c = QDB_TRY(shape_centroid(shape, v.domain == SpatialDomain::Geography));
  Shape point;
  // Without a centroid the point stays unset, and the result is an empty point, not a null.
  if (c) point.point = Coord{c->x, c->y, 0};
  return Value::spatial(QDB_TRY(spatial_value_from_shape(point, v.domain, v.srid, 2)));
}

// Exports a geography through planar GeoJSON: edges are replaced by straight pieces within the
// given deviation, the result is cut at the antimeridian, and the cut shape is relabelled as a
// geometry in 4326 for geojson_export.
Result<Value> geojson_with_options(std::vector<Value>& args) {
  const ValueMap options = QDB_TRY(spatial_options_parse(args, 1, {"maxDeviationMetres"}));
  if (args[0].is_null()) return Value::null();
  const Value* d = option(options, "maxDeviationMetres");
  // An empty options map is an error too: whoever passes the second argument must give the
  // deviation, as an integer or a float.
  if (d == nullptr || !(d->is(Value::Kind::Int) || d->is(Value::Kind::Float)))
    return fail(K::InvalidOptions, "expected maxDeviationMetres");
  const double deviation = d->is(Value::Kind::Int) ? static_cast<double>(d->as_int()) : d->as_float();
  const SpatialValue& v = *QDB_TRY(spatial_arg(args[0]));
  if (v.domain == SpatialDomain::Geometry) return fail(K::InvalidOptions, "maxDeviationMetres is a geography option");
  if (v.dimensions == 3) return fail(K::UnsupportedDimension, "geographic arc linearisation requires XY");
  // Comes after the domain and dimension tests, so a geometry with a deviation of 0 is told about
  // its domain first.
  if (!std::isfinite(deviation) || !(deviation > 0))
    return fail(K::InvalidOptions, "maxDeviationMetres must be finite and positive");
  const Shape shape = QDB_TRY(spatial_value_shape(v));
  std::uint32_t counter = 0;
  const Shape linear = QDB_TRY(geography_geojson_export(shape, counter, deviation));
  const Shape cut = QDB_TRY(cut_at_antimeridian(linear));
  const SpatialValue planar = QDB_TRY(spatial_value_from_shape(cut, SpatialDomain::Geometry, 4326, 2));
  // Measures the cut shape and not the input, because linearising and cutting can add many
  // positions to a small value.
  QDB_TRY(check_geojson_output(cut, 2));
  return geojson_export(planar);
}

// ---- Pairs -------------------------------------------------------------------

bool matches_pattern(std::string_view matrix, std::string_view pattern) {
  // Both strings must hold nine characters; relate makes sure of the pattern. 'T' accepts anything
  // but 'F', '*' accepts all, and other characters must be equal. Matrix "212101212" meets
  // "T*T***T**", as its first, third and seventh characters are '2'; a matrix starting with 'F'
  // fails at once.
  for (std::size_t i = 0; i < 9; ++i) {
    const char p = pattern[i];
    const char m = matrix[i];
    if (p == '*') continue;
    if (p == 'T' ? m == 'F' : p != m) return false;
  }
  return true;
}

Result<Value> relate(std::vector<Value>& args) {
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const SpatialValue& a = *QDB_TRY(spatial_arg(args[0]));
  const SpatialValue& b = *QDB_TRY(spatial_arg(args[1]));
  std::string matrix = QDB_TRY(spatial_relate(a, b));
  // With two arguments the matrix itself is the answer; a third turns the answer into a boolean. A
  // null pattern is a type error and does not make the result null.
  if (args.size() == 2) return Value::string(matrix);
  const std::string_view pattern = QDB_TRY(spatial_text_arg(args[2]));
  // The length test guards matches_pattern, which indexes nine characters without looking at the
  // size.
  const bool well_formed =
      pattern.size() == 9 && pattern.find_first_not_of("TF*012") == std::string_view::npos;
  if (!well_formed) return fail(K::InvalidText, "DE-9IM pattern needs nine characters from TF*012");
  return Value::boolean(matches_pattern(matrix, pattern));
}

Result<Value> overlay(std::string_view fn, std::vector<Value>& args) {
  // No option names are allowed here, so a third argument passes only as an empty map. The test
  // precedes the null test, so a bad third argument fails even with null operands.
  QDB_TRY(spatial_options_parse(args, 2, {}));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const SpatialValue& a = *QDB_TRY(spatial_arg(args[0]));
  const SpatialValue& b = *QDB_TRY(spatial_arg(args[1]));
  if (fn != "identity") return Value::spatial(QDB_TRY(spatial_overlay(a, fn, b)));
  const Shape mask = QDB_TRY(spatial_value_shape(b));
  // Only the second operand is held to this rule. A general collection is refused even if its
  // members are all polygons.
  const bool polygonal = mask.kind == Shape::Kind::Polygon ||
                         (mask.kind == Shape::Kind::Collection && mask.collection == kMultiPolygon);
  if (!polygonal) return fail(K::TypeMismatch, "identity mask must be polygonal");
  // The two overlays split the first operand: what lies within the mask, and what is left of it.
  Value inside = Value::spatial(QDB_TRY(spatial_overlay(a, "intersection", b)));
  Value outside = Value::spatial(QDB_TRY(spatial_overlay(a, "difference", b)));
  return Value::map(ValueMap({{"inside", std::move(inside)}, {"outside", std::move(outside)}}));
}

// A name added here also needs its own branch in construct, or it would be handled as
// "fromgeojson", the case left at the end.
constexpr std::array<std::string_view, 5> kConstructors{"fromwkt", "fromwkb", "fromwkbhex", "fromgeojson", "frompoint"};
// A name added here also needs a branch in single, whose last lines compute a centroid for
// whatever reaches them.
constexpr std::array<std::string_view, 22> kSingles{
    "frommap", "aswkt",  "asewkt",  "aswkb",  "asewkb",  "aswkbhex",  "asmap",    "topoint",
    "type",    "srid",   "crs",     "domain", "model",   "coordinatedimension", "dimension", "isempty",
    "isvalid", "validation", "parts", "force2d", "centroid", "asgeojson"};
constexpr std::array<std::string_view, 10> kPredicates{"intersects", "disjoint", "touches", "overlaps", "contains",
                                                       "within",     "covers",   "coveredby", "crosses", "equals"};
constexpr std::array<std::string_view, 6> kOverlays{"union", "intersection", "difference", "symdifference", "clip",
                                                    "identity"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view fn) {
  // The comparison is exact, so names have to arrive in lower case.
  for (std::string_view n : names)
    if (n == fn) return true;
  return false;
}

Result<Value> dispatch(std::string_view full, std::vector<Value>& args) {
  // "spatial.aswkt" gives "spatial" and "aswkt". A second point stays in the suffix, which then
  // matches no table and is reported as unsupported.
  const std::size_t dot = full.find('.');
  if (dot == std::string_view::npos) return fail(K::UnsupportedOperation, full);
  const std::string_view space = full.substr(0, dot);
  const std::string_view fn = full.substr(dot + 1);
  if (one_of(kConstructors, fn)) return construct(space, fn, args);
  if (fn == "capabilities") {
    if (!args.empty()) return fail(K::TypeMismatch, "capabilities takes no arguments");
    return Value::map(ValueMap({{"backend", Value::string("native-std")},
                                {"formatVersion", Value::integer(1)},
                                {"geographyModel", Value::string("greatCircle-open-hemisphere")},
                                {"maxBytes", Value::integer(16777216)},
                                {"maxTopologySegments", Value::integer(4096)},
                                {"strictValidation", Value::boolean(true)},
                                {"topologyDimensions", Value::integer(2)}}));
  }
  if (one_of(kSingles, fn)) {
    // Must come before the one-argument test, which would refuse the form with options.
    if (fn == "asgeojson" && args.size() == 2) return geojson_with_options(args);
    if (args.size() != 1) return fail(K::TypeMismatch, fmt::format("{} expects one argument", full));
    // Null in gives null out for all these functions, "isvalid" included.
    if (args[0].is_null()) return Value::null();
    return single(fn, args[0]);
  }
  const bool predicate = one_of(kPredicates, fn);
  const bool is_relate = fn == "relate";
  const bool is_overlay = one_of(kOverlays, fn);
  // Unknown names are turned away before the arity is judged, so a misspelt name is not reported
  // as a wrong count.
  if (!predicate && !is_relate && !is_overlay) return fail(K::UnsupportedOperation, full);
  // The third argument is a pattern for "relate" and an options map for overlays; predicates have
  // none.
  const std::size_t most = predicate ? 2 : 3;
  if (args.size() < 2 || args.size() > most) return fail(K::TypeMismatch, fmt::format("wrong arity for {}", full));
  if (is_relate) return relate(args);
  // Branches off before the null test below, because overlay checks its options ahead of nulls.
  if (is_overlay) return overlay(fn, args);
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const SpatialValue& a = *QDB_TRY(spatial_arg(args[0]));
  const SpatialValue& b = *QDB_TRY(spatial_arg(args[1]));
  return Value::boolean(QDB_TRY(spatial_predicate(a, fn, b)));
}

}  // namespace

Result<ValueMap> spatial_options_parse(const std::vector<Value>& args, std::size_t index,
                                       std::initializer_list<std::string_view> allowed) {
  if (index >= args.size()) return ValueMap();
  const Value& v = args[index];
  if (!v.is(Value::Kind::Map)) return fail(K::InvalidOptions, "options must be a non-null map");
  // The first unknown key fails the call, so a misspelt option is reported and not silently
  // ignored.
  for (const MapEntry& e : v.as_map()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == e.key;
    if (!known) return fail(K::InvalidOptions, fmt::format("unknown option {}", e.key));
  }
  // Returned as the caller's own map, so pointers found in it last as long as the caller keeps it.
  return v.as_map();
}

// The view leads into the value's own text, so the value must outlive it.
Result<std::string_view> spatial_text_arg(const Value& value) {
  if (!value.is(Value::Kind::String)) return fail(K::TypeMismatch, "expected a string");
  return value.as_string();
}

std::vector<std::string_view> spatial_function_suffixes() {
  std::vector<std::string_view> out;
  // The 2 stands for the names dispatch compares directly, outside the tables: 2 + 5 + 22 + 10 + 6
  // = 45 entries.
  out.reserve(2 + kConstructors.size() + kSingles.size() + kPredicates.size() + kOverlays.size());
  out.push_back("capabilities");
  out.push_back("relate");
  for (std::string_view n : kConstructors) out.push_back(n);
  for (std::string_view n : kSingles) out.push_back(n);
  for (std::string_view n : kPredicates) out.push_back(n);
  for (std::string_view n : kOverlays) out.push_back(n);
  return out;
}

Result<Value> call_spatial_function(std::string_view lower_name, std::vector<Value> args) {
  // args is owned by this call, so the pointers and views taken into it stay good until the result
  // is made.
  return dispatch(lower_name, args);
}

}  // namespace qdb
