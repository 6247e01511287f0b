/*
 * Builds spatial values from shapes, WKB, WKT, envelope maps and points, and reads them back. All
 * builders end in spatial_value_from_shape, which settles the SRID, matches it with the layout,
 * validates the shape and only then encodes it. The bytes hold the shape alone; domain, SRID and
 * dimensions sit beside them in the value. Readers therefore decode through spatial_value_shape
 * and take the rest from the fields. The index helpers at the end derive a search box from a value
 * and test whether a query fits an index.
 */
#include "spatial/spatial_make.h"

#include <limits>

#include <fmt/format.h>

#include "spatial/geography.h"
#include "spatial/measures.h"
#include "spatial/planar.h"
#include "util/bytes.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {

namespace {

// Asks about the SRID, not the domain: a geometry in 4326 is geographic here too and gets the same
// coordinate check as a geography.
bool is_geographic(std::int32_t srid) { return srid == 4326 || srid == 4979; }

EngineError err(SpatialErrorKind kind, std::string_view message) { return spatial_error(kind, message); }

Result<SpatialValue> from_read_shape(const Shape& shape, std::uint8_t dimensions, std::optional<std::int32_t> embedded,
                                     SpatialDomain domain, std::optional<std::int32_t> srid) {
  // Two SRIDs may both be given if they are equal. Explicit 7203 with embedded 4326 fails; with
  // only one present that one is used, and with none the default is chosen later.
  if (srid && embedded && *srid != *embedded)
    return Unexpected(err(SpatialErrorKind::CrsMismatch, "explicit and embedded SRIDs disagree"));
  return spatial_value_from_shape(shape, domain, srid ? srid : embedded, dimensions);
}

}  // namespace

Result<SpatialValue> spatial_value_from_shape(const Shape& shape, SpatialDomain domain,
                                              std::optional<std::int32_t> srid, std::uint8_t dimensions) {
  const bool geography = domain == SpatialDomain::Geography;
  // The default follows domain and dimensions: geography takes 4326 or 4979, geometry 7203 or
  // 9157, the second of each pair for three dimensions.
  const std::int32_t chosen =
      srid.value_or(geography ? (dimensions == 3 ? 4979 : 4326) : (dimensions == 3 ? 9157 : 7203));
  unsigned layout;
  // Doubles as the list of supported SRIDs and gives the number of ordinates each one requires.
  switch (chosen) {
    case 4326:
    case 7203: layout = 2; break;
    case 4979:
    case 9157: layout = 3; break;
    default: return Unexpected(err(SpatialErrorKind::UnsupportedCrs, fmt::format("SRID {}", chosen)));
  }
  // A mismatch is refused, not repaired: 4979 with two ordinates gets no invented height. It also
  // stops dimensions other than 2 and 3, as layout is one of these.
  if (layout != dimensions) {
    return Unexpected(err(SpatialErrorKind::DimensionMismatch, "SRID and coordinate layout disagree"));
  }
  // Catches what the layout test lets through, such as a geography in 7203 with two ordinates.
  if (geography && !is_geographic(chosen)) {
    return Unexpected(err(SpatialErrorKind::UnsupportedCrs, "geography requires SRID 4326 or 4979"));
  }
  // Runs ahead of the validators below, so they only see shapes whose ordinates have passed.
  QDB_TRY(shape_check_coordinates(shape, dimensions, is_geographic(chosen)));
  if (geography) {
    QDB_TRY(validate_geography(shape));
  } else {
    QDB_TRY(validate_topology(shape));
  }
  std::vector<std::uint8_t> wkb;
  // No SRID is written, so the bytes depend on shape and dimensions only, and the plain WKB export
  // can hand them out unchanged.
  wkb_write(shape, dimensions, std::nullopt, wkb);
  if (wkb.size() > kMaxWkbBytes) return Unexpected(err(SpatialErrorKind::LimitExceeded, "WKB byte limit"));
  return SpatialValue{domain, chosen, dimensions, SharedBytes(std::span<const std::uint8_t>(wkb))};
}

Result<SpatialValue> spatial_value_from_wkb(std::span<const std::uint8_t> bytes, SpatialDomain domain,
                                            std::optional<std::int32_t> srid) {
  WkbShape read = QDB_TRY(wkb_read(bytes));
  // The input bytes are not kept. The shape is written again, and an SRID found in them moves to
  // the value's field.
  return from_read_shape(read.shape, read.dimensions, read.srid, domain, srid);
}

Result<SpatialValue> spatial_value_from_wkt(std::string_view text, SpatialDomain domain,
                                            std::optional<std::int32_t> srid) {
  WktShape read = QDB_TRY(wkt_read(text));
  return from_read_shape(read.shape, read.dimensions, read.srid, domain, srid);
}

// Decodes anew at each call, so keep the shape if it is needed twice. A failure is an internal
// error, not a user error, because the bytes were written from a shape that had passed validation.
Result<Shape> spatial_value_shape(const SpatialValue& value) {
  auto read = wkb_read(value.wkb.bytes());
  if (!read) return Unexpected(EngineError::internal("validated spatial WKB fails to decode"));
  return std::move(read->shape);
}

Result<SpatialValue> spatial_value_from_map(const Value& value) {
  if (!value.is(Value::Kind::Map))
    return Unexpected(err(SpatialErrorKind::TypeMismatch, "spatial envelope must be a map"));
  const ValueMap& m = value.as_map();
  // The key decides how the payload is read. A map with both keys cannot pass: with all the other
  // fields it has eight entries, and with seven it lacks one of them.
  const bool hex_payload = m.find("wkbHex") != nullptr;
  const Value* type = m.find("$qdbType");
  const Value* version = m.find("version");
  const Value* domain = m.find("domain");
  const Value* srid = m.find("srid");
  const Value* layout = m.find("layout");
  const Value* model = m.find("model");
  const Value* payload = m.find(hex_payload ? "wkbHex" : "wkb");
  // Seven distinct keys found in a map of seven entries prove that nothing unknown is in it, so no
  // loop over the keys is needed.
  if (m.size() != 7 || !type || !version || !domain || !srid || !layout || !model || !payload)
    return Unexpected(err(SpatialErrorKind::InvalidGeometry, "spatial envelope has missing or unknown fields"));
  if (!(*type == Value::string("spatial")) || !(*version == Value::integer(1)))
    return Unexpected(err(SpatialErrorKind::UnsupportedOperation, "unsupported spatial envelope version/type"));
  SpatialDomain d;
  if (*domain == Value::string("geometry")) {
    d = SpatialDomain::Geometry;
  } else if (*domain == Value::string("geography")) {
    d = SpatialDomain::Geography;
  } else {
    return Unexpected(err(SpatialErrorKind::TypeMismatch, "invalid spatial domain"));
  }
  if (!srid->is(Value::Kind::Int)) return Unexpected(err(SpatialErrorKind::TypeMismatch, "SRID must be an integer"));
  const std::int64_t s = srid->as_int();
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
    return Unexpected(err(SpatialErrorKind::UnsupportedCrs, "SRID out of range"));
  // The lambda gives the hex and byte paths one common result. The payload's kind must fit its
  // key: text under "wkb" or bytes under "wkbHex" is a type mismatch.
  Result<SpatialValue> built = [&]() -> Result<SpatialValue> {
    if (hex_payload && payload->is(Value::Kind::String)) {
      std::vector<std::uint8_t> bytes = QDB_TRY(decode_wkb_hex(payload->as_string()));
      return spatial_value_from_wkb(bytes, d, static_cast<std::int32_t>(s));
    }
    if (!hex_payload && payload->is(Value::Kind::Bytes))
      return spatial_value_from_wkb(payload->as_bytes(), d, static_cast<std::int32_t>(s));
    return Unexpected(err(SpatialErrorKind::TypeMismatch, "envelope payload must be WKB bytes or explicit wkbHex text"));
  }();
  if (!built) return built;
  const bool geography = d == SpatialDomain::Geography;
  // Layout can only be judged after decoding, since the dimensions come from the payload: "XY"
  // over three-dimensional WKB fails. The model is held against the domain named in the same map.
  if (!(*model == Value::string(geography ? "greatCircle" : "planar")) ||
      !(*layout == Value::string(built->dimensions == 2 ? "XY" : "XYZ")))
    return Unexpected(err(SpatialErrorKind::DimensionMismatch, "envelope layout/model disagrees with payload"));
  return built;
}

Result<std::vector<std::uint8_t>> decode_wkb_hex(std::string_view text) {
  // Tested before the output is allocated, so overlong text costs no memory.
  if (text.size() > kMaxWkbHexChars) return Unexpected(err(SpatialErrorKind::LimitExceeded, "hex byte limit"));
  // An even length also keeps the second index in the loop within the text.
  if (text.size() % 2 != 0) return Unexpected(err(SpatialErrorKind::InvalidWkb, "odd hexadecimal length"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Unexpected(err(SpatialErrorKind::InvalidWkb, "invalid hexadecimal digit"));
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<SpatialValue> spatial_from_point(const GeoPoint& point, SpatialDomain domain) {
  const std::size_t n = point.coords.size();
  // Must precede the indexing below. The count then serves as the dimensions, so a point whose
  // SRID asks for another layout fails.
  if (n != 2 && n != 3)
    return Unexpected(err(SpatialErrorKind::DimensionMismatch, "point needs two or three coordinates"));
  Shape shape;
  shape.kind = Shape::Kind::Point;
  shape.point = Coord{point.coords[0], point.coords[1], n == 3 ? point.coords[2] : 0.0};
  return spatial_value_from_shape(shape, domain, point.srid, static_cast<std::uint8_t>(n));
}

namespace {

Result<GeoPoint> point_of_shape(const SpatialValue& value, std::string_view mismatch) {
  Shape shape = QDB_TRY(spatial_value_shape(value));
  // An empty point has no coordinates to return, so it gets the same error as another kind of
  // shape, worded by the caller.
  if (shape.kind != Shape::Kind::Point || !shape.point) return Unexpected(err(SpatialErrorKind::TypeMismatch, mismatch));
  GeoPoint p;
  p.srid = value.srid;
  p.coords = {shape.point->x, shape.point->y};
  // Added only for three dimensions, so the number of coordinates shows the layout and
  // spatial_from_point can restore it.
  if (value.dimensions == 3) p.coords.push_back(shape.point->z);
  return p;
}

}  // namespace

Result<GeoPoint> spatial_to_point(const SpatialValue& value) {
  return point_of_shape(value, "toPoint requires a nonempty POINT");
}

// Same conversion as spatial_to_point, differing only in the error text.
Result<GeoPoint> spatial_value_geometry(const SpatialValue& value) {
  return point_of_shape(value, "expected a nonempty POINT");
}

SpatialIndexBox spatial_index_box(const SpatialValue& value) {
  SpatialIndexBox box;
  box.srid = value.srid;
  box.domain = value.domain;
  box.dimensions = value.dimensions;
  auto shape = spatial_value_shape(value);
  // An empty shape leaves early without being marked present; bytes that fail to decode are
  // treated alike, as there is no error to return.
  if (!shape || shape_is_empty(*shape)) return box;
  box.present = true;
  if (value.domain == SpatialDomain::Geography) {
    // The full longitude and latitude range is used because a great-circle edge can leave the box
    // of its end points: between two places at 60 degrees north it runs further north. Such a box
    // rules out no candidate by position.
    box.min_x = -180, box.min_y = -90, box.max_x = 180, box.max_y = 90;
    return box;
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starts inside out so that the first coordinate replaces all four bounds. The empty test above
  // matters here, as without coordinates the bounds would stay infinite.
  BoundingBox b{inf, inf, -inf, -inf};
  shape_bbox(*shape, b);
  box.min_x = b.min_x, box.min_y = b.min_y, box.max_x = b.max_x, box.max_y = b.max_y;
  return box;
}

// The first difference decides the error: domain, then SRID, then layout. SRIDs must be equal, as
// nothing is transformed to make a query fit.
Result<void> spatial_index_check_query(const SpatialValue& query, const SpatialKind& stored) {
  if (query.domain != stored.domain)
    return Unexpected(err(SpatialErrorKind::DomainMismatch, "query/index domains differ"));
  if (query.srid != stored.srid) return Unexpected(err(SpatialErrorKind::CrsMismatch, "query/index SRIDs differ"));
  if (query.dimensions != stored.dimensions)
    return Unexpected(err(SpatialErrorKind::DimensionMismatch, "query/index layouts differ"));
  return {};
}

}  // namespace qdb
