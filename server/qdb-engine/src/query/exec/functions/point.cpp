/*
 * Builds POINT values from maps and reads their fields back. make_point takes the coordinates
 * first, which also sets a default SRID, and then lets an explicit srid or crs replace that SRID.
 * The coordinates are held by position, so point_field reads them the same way whatever the
 * system.
 */
#include "query/exec/functions/point.h"

#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace {

// A missing key, a null and a value that is no number all look the same to the caller: the field
// is absent.
std::optional<double> numeric_field(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::Int: return static_cast<double>(v->as_int());
    case Value::Kind::Float: return v->as_float();
    case Value::Kind::Decimal: return v->as_decimal().to_f64();
    default: return std::nullopt;
  }
}

std::optional<std::int32_t> srid_of(const ValueMap& m) {
  if (const Value* s = m.find("srid"); s != nullptr && s->is(Value::Kind::Int)) {
    // The low 32 bits are kept, so 4294971622 is stored as 4326.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s->as_int()));
  }
  const Value* c = m.find("crs");
  if (c == nullptr || !c->is(Value::Kind::String)) return std::nullopt;
  std::string name(c->as_string());
  for (char& ch : name) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
  if (name == "wgs-84" || name == "wgs84") return 4326;
  if (name == "wgs-84-3d" || name == "wgs84-3d") return 4979;
  if (name == "cartesian-3d") return 9157;
  // Any other text lands here, "cartesian" included. A crs that is no string is ignored above,
  // which leaves the default of make_point.
  return 7203;
}

Value coordinate(const GeoPoint& p, std::size_t i) {
  return i < p.coords.size() ? Value::float64(p.coords[i]) : Value();
}

}  // namespace

Value point_field(const GeoPoint& p, std::string_view key) {
  if (key == "x" || key == "longitude") return coordinate(p, 0);
  if (key == "y" || key == "latitude") return coordinate(p, 1);
  if (key == "z" || key == "height") return coordinate(p, 2);
  if (key == "srid") return Value::integer(p.srid);
  if (key == "crs") return Value::string(crs_name(p.srid));
  return Value();
}

Result<Value> make_point(const Value& arg) {
  if (arg.is_null()) return Value();
  if (!arg.is(Value::Kind::Map)) return Unexpected(query_error("point() expects a map, got {}", value_type_name(arg)));
  const ValueMap& m = arg.as_map();
  const auto srid = srid_of(m);
  GeoPoint p;
  // x and y win when both pairs are present: {x: 1, y: 2, longitude: 3, latitude: 4} is the
  // cartesian point (1, 2). A pair cannot be mixed, so x with latitude fails. A z that is no
  // number is dropped and the point has two coordinates.
  if (const auto x = numeric_field(m, "x"), y = numeric_field(m, "y"); x && y) {
    const auto z = numeric_field(m, "z");
    p.coords = z ? std::vector<double>{*x, *y, *z} : std::vector<double>{*x, *y};
    p.srid = z ? 9157 : 7203;
  } else if (const auto lon = numeric_field(m, "longitude"), lat = numeric_field(m, "latitude"); lon && lat) {
    const auto h = numeric_field(m, "height");
    p.coords = h ? std::vector<double>{*lon, *lat, *h} : std::vector<double>{*lon, *lat};
    p.srid = h ? 4979 : 4326;
  } else {
    return Unexpected(EngineError::query(
        "point() requires {x, y[, z]} (cartesian) or {longitude, latitude[, height]} (wgs-84)"));
  }
  // Replaces the SRID only; the coordinates are neither converted nor counted again. {x: 1, y: 2,
  // srid: 4326} is therefore a geographic point.
  if (srid) p.srid = *srid;
  return Value::point(std::move(p));
}

Value distance_of_points(const Value& a, const Value& b) {
  if (!a.is(Value::Kind::Point) || !b.is(Value::Kind::Point)) return Value();
  const auto d = point_distance(a.as_point(), b.as_point());
  return d ? Value::float64(*d) : Value();
}

}  // namespace qdb::exec
