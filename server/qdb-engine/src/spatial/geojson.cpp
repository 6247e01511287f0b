/*
 * Converts between GeoJSON and spatial values. On import a string first goes through a strict
 * reader that builds a Value tree, while an object is used directly; either one must pass the size
 * check before the geometry reader turns it into a Shape. One ReadState runs through the nested
 * geometries, and the coordinate layout it records selects the SRID and dimensions of the result.
 * Export tests the SRID and refuses geographic arcs, then rebuilds a Value tree from the Shape.
 * The first failure ends the work and is returned as a Result.
 */
#include "spatial/geojson.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "spatial/planar.h"
#include "spatial/spatial_make.h"
#include "value/json_text.h"

namespace qdb {

namespace {

EngineError invalid(std::string_view message) { return spatial_error(SpatialErrorKind::InvalidGeoJSON, message); }
EngineError limit(std::string_view message) { return spatial_error(SpatialErrorKind::LimitExceeded, message); }

// ---- The strict JSON text reader ---------------------------------------------

class TextReader {
 public:
  // Keeps a view, so the text must outlive the reader. The parsing methods share pos_ and leave it
  // just past what they accepted.
  explicit TextReader(std::string_view text) : text_(text) {}

  // Depth and token count are tested before anything is read, so deep nesting ends in an error
  // instead of exhausting the stack through list and object. The outermost value has depth 0.
  // Object keys do not count as tokens.
  Result<Value> value(std::size_t depth) {
    skip_space();
    if (depth >= kMaxGeoJsonDepth || ++tokens_ > kMaxGeoJsonTokens) return Unexpected(limit("JSON depth/token limit"));
    if (pos_ >= text_.size()) return syntax();
    switch (text_[pos_]) {
      case 'n': return literal("null", Value::null());
      case 't': return literal("true", Value::boolean(true));
      case 'f': return literal("false", Value::boolean(false));
      case '"': return string();
      case '[': return list(depth);
      case '{': return object(depth);
      default: break;
    }
    if (text_[pos_] == '-' || is_digit(text_[pos_])) return number();
    return syntax();
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Unexpected syntax() const { return Unexpected(invalid(fmt::format("invalid JSON at byte {}", pos_))); }
  Unexpected syntax_at(std::size_t at) const {
    return Unexpected(invalid(fmt::format("invalid JSON at byte {}", at)));
  }

  // Matches the word and looks no further: in "nullx" the null is accepted and the caller then
  // rejects the x, as trailing input or as a missing comma.
  Result<Value> literal(std::string_view word, Value v) {
    for (char c : word) {
      if (pos_ >= text_.size() || text_[pos_] != c) return syntax();
      ++pos_;
    }
    return v;
  }

  // Walks the JSON grammar before converting, because from_chars alone would also take forms such
  // as "01" or "1." that JSON forbids.
  Result<Value> number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return syntax();
    // A leading zero stands alone: "01" stops after the 0, and the caller then meets a stray 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(text_[pos_])) {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
      return syntax();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return syntax();
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return syntax();
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Numbers without a fraction or exponent stay integers while they fit 64 bits.
    // 9223372036854775808 does not fit and falls through to a double, and 1.0 is a double from the
    // start.
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return Value::integer(i);
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // The same error code covers both directions and d is left unset. 1e400 is refused, 1e-400
    // becomes 0.0 and -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is the nearest double; overflow has no finite one.
      if (magnitude_at_least_one(std::string_view(first, last))) return syntax_at(start);
      d = *first == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
      return syntax_at(start);
    }
    return Value::float64(d);
  }

  // For a number the grammar accepted but binary64 cannot hold: whether it
  // overflowed rather than underflowed.
  static bool magnitude_at_least_one(std::string_view n) {
    // Finds the decimal position of the leading nonzero digit and adds the exponent; a positive
    // result means the value is at least 1. For 0.001e5 the two zeros after the point bring lead
    // to -2, and adding 5 gives 3, matching the three digits of 100. For 0.5 the result is 0.
    std::size_t i = n[0] == '-' ? 1 : 0;
    std::int64_t lead = 0;  // the decimal exponent of the first nonzero digit, plus one
    bool found = false;
    for (; i < n.size() && is_digit(n[i]); ++i) {
      if (found || n[i] != '0') {
        found = true;
        ++lead;
      }
    }
    if (i < n.size() && n[i] == '.') {
      for (++i; i < n.size() && is_digit(n[i]); ++i) {
        if (found) continue;
        if (n[i] != '0') {
          found = true;
        } else {
          --lead;
        }
      }
    }
    std::int64_t exponent = 0;
    if (i < n.size()) {  // 'e' or 'E'
      ++i;
      const bool negative = n[i] == '-';
      if (n[i] == '-' || n[i] == '+') ++i;
      // The cap after each digit keeps a long exponent from overflowing the 64-bit integer.
      for (; i < n.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (n[i] - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    return lead + exponent > 0;
  }

  // Finds the closing quote, then gives the whole literal, quotes included, to parse_json_text,
  // which decodes the escapes. pos_ must be at the opening quote.
  Result<std::string> string_text() {
    const std::size_t start = pos_;
    ++pos_;
    bool escaped = false;
    for (;;) {
      if (pos_ >= text_.size()) return syntax();
      // Unsigned, so that on platforms where char is signed the bytes of non-ASCII UTF-8 are not
      // taken for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      ++pos_;
      if (c < 0x20) return syntax();  // the byte after the control character
      // The flag lasts for one byte. An escaped quote therefore does not end the string, and the
      // second of two backslashes does not escape what follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        break;
      }
    }
    auto decoded = parse_json_text(text_.substr(start, pos_ - start));
    // A decoding failure is reported at the opening quote, not at the byte where decoding stopped.
    if (!decoded || !decoded->is(Value::Kind::String)) return syntax_at(start);
    return std::string(decoded->as_string());
  }

  Result<Value> string() {
    std::string s = QDB_TRY(string_text());
    return Value::string(s);
  }

  Result<Value> list(std::size_t depth) {
    ++pos_;
    std::vector<Value> items;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value::list(std::move(items));
    }
    for (;;) {
      // After a comma the loop demands another value, so "[1,]" fails when value() meets the
      // bracket.
      items.push_back(QDB_TRY(value(depth + 1)));
      skip_space();
      if (pos_ >= text_.size()) return syntax();
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return Value::list(std::move(items));
      }
      return syntax();
    }
  }

  Result<Value> object(std::size_t depth) {
    ++pos_;
    std::vector<MapEntry> entries;
    // Small objects are searched in place; large ones through a set, so a
    // hostile object of a million keys stays linear.
    std::unordered_set<std::string> seen;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Value::map(ValueMap{});
    }
    for (;;) {
      skip_space();
      // Tested after a comma as well as after the opening brace, so a trailing comma is refused.
      if (pos_ >= text_.size() || text_[pos_] != '"') return syntax();
      std::string key = QDB_TRY(string_text());
      // Keys are compared after decoding, so two spellings of one key through different escapes
      // count as duplicates.
      bool duplicate = false;
      if (entries.size() < 16) {
        for (const MapEntry& e : entries) duplicate = duplicate || e.key == key;
        // This is the sixteenth distinct key: it and the fifteen stored ones fill the set, which
        // must be complete before the next key takes the other branch.
        if (entries.size() == 15 && !duplicate) {
          for (const MapEntry& e : entries) seen.insert(e.key);
          seen.insert(key);
        }
      } else {
        duplicate = !seen.insert(key).second;
      }
      if (duplicate) return Unexpected(invalid("duplicate JSON object member"));
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return syntax();
      ++pos_;
      Value v = QDB_TRY(value(depth + 1));
      entries.push_back(MapEntry{std::move(key), std::move(v)});
      skip_space();
      if (pos_ >= text_.size()) return syntax();
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return Value::map(ValueMap(std::move(entries)));
      }
      return syntax();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Runs over the whole text and is not reset on leaving a list or object.
  std::size_t tokens_ = 0;
};

// ---- The decoded size ---------------------------------------------------------

Result<void> size_walk(const Value& v, std::size_t depth, std::size_t& total) {
  // Repeated here although the text reader limits depth too, since an object passed in directly
  // has not gone through that reader.
  if (depth >= kMaxGeoJsonDepth) return Unexpected(limit("JSON depth limit"));
  auto add = [&](std::size_t n) -> Result<void> {
    // The total is shared by the whole recursion, so the walk stops at the first value that
    // exceeds the limit rather than after measuring everything.
    total += n;
    if (total > kMaxGeoJsonDecodedSize) return Unexpected(limit("decoded GeoJSON size limit"));
    return {};
  };
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int: return add(21);
    case Value::Kind::Float:
      // A non-finite number leaves the switch and ends in the same error as the kinds that are not
      // listed.
      if (!std::isfinite(v.as_float())) break;
      return add(25);
    case Value::Kind::String: return add(v.as_string().size() + 1);
    case Value::Kind::List:
      // Charged directly and tested later, by the first child or by the closing add(0), which is
      // what catches an empty list.
      total += 1;
      for (const Value& item : v.as_list()) QDB_TRY(size_walk(item, depth + 1, total));
      return add(0);
    case Value::Kind::Map:
      total += 1;
      for (const MapEntry& e : v.as_map()) {
        // Key bytes count as well; the check inside the member's own walk covers them.
        total += e.key.size();
        QDB_TRY(size_walk(e.value, depth + 1, total));
      }
      return add(0);
    default: break;
  }
  return Unexpected(invalid("GeoJSON members must contain finite JSON values"));
}

// ---- Geometry objects -----------------------------------------------------------

struct ReadState {
  std::uint8_t layout = 0;  // 0 until the first position
  // Totals for the whole document, not for one geometry, so splitting the data over many members
  // does not get round the limits.
  std::uint32_t positions = 0;
  std::uint32_t objects = 0;
};

const char* kExpectedArray = "expected coordinate/geometry array";

bool finite_number(const Value& v) {
  return v.is(Value::Kind::Int) || (v.is(Value::Kind::Float) && std::isfinite(v.as_float()));
}
double number_of(const Value& v) {
  // Integers beyond 2^53 are rounded to a representable double here.
  return v.is(Value::Kind::Int) ? static_cast<double>(v.as_int()) : v.as_float();
}

// The span refers to the items inside v and owns nothing, so v must stay alive while it is used.
Result<std::span<const Value>> list_of(const Value& v) {
  if (!v.is(Value::Kind::List)) return Unexpected(invalid(kExpectedArray));
  return v.as_list();
}

Result<Coord> read_position(const Value& v, ReadState& st) {
  const auto items = QDB_TRY(list_of(v));
  if (items.size() != 2 && items.size() != 3)
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedDimension,
                                    "GeoJSON positions require two or three ordinates"));
  // The first position fixes the layout for the rest of the document: [1, 2] followed by [1, 2, 3]
  // fails, even when they belong to different members of a collection.
  if (st.layout != 0 && st.layout != items.size())
    return Unexpected(spatial_error(SpatialErrorKind::DimensionMismatch, "mixed GeoJSON coordinate layouts"));
  st.layout = static_cast<std::uint8_t>(items.size());
  // Counted before the ordinates are examined.
  if (++st.positions > kMaxShapeCoordinates) return Unexpected(limit("GeoJSON coordinate count"));
  for (const Value& o : items) {
    if (!finite_number(o)) return Unexpected(invalid("ordinate must be a finite number"));
  }
  return Coord{number_of(items[0]), number_of(items[1]), items.size() == 3 ? number_of(items[2]) : 0.0};
}

// Also reads the rings of polygons, for which this step asks no more than the two-position
// minimum.
Result<std::vector<Coord>> read_line(const Value& v, ReadState& st) {
  const auto items = QDB_TRY(list_of(v));
  if (items.size() < 2) return Unexpected(invalid("a line requires at least two positions"));
  std::vector<Coord> line;
  line.reserve(items.size());
  for (const Value& p : items) line.push_back(QDB_TRY(read_position(p, st)));
  return line;
}

Result<Shape> read_polygon(const Value& v, ReadState& st) {
  const auto items = QDB_TRY(list_of(v));
  if (items.empty()) return Unexpected(invalid("a polygon requires an exterior ring"));
  Shape s;
  s.kind = Shape::Kind::Polygon;
  for (const Value& ring : items) s.rings.push_back(QDB_TRY(read_line(ring, st)));
  return s;
}

Result<Shape> read_primitive(std::string_view type, const Value& coords, ReadState& st) {
  Shape s;
  if (type == "Point") {
    s.kind = Shape::Kind::Point;
    s.point = QDB_TRY(read_position(coords, st));
    return s;
  }
  if (type == "LineString") {
    s.kind = Shape::Kind::LineString;
    s.line = QDB_TRY(read_line(coords, st));
    return s;
  }
  if (type == "Polygon") return read_polygon(coords, st);
  // Zero marks a name that matched none of the types; the comparison is case-sensitive.
  std::uint32_t code = 0;
  if (type == "MultiPoint") code = kMultiPoint;
  if (type == "MultiLineString") code = kMultiLineString;
  if (type == "MultiPolygon") code = kMultiPolygon;
  if (code == 0) return Unexpected(invalid(fmt::format("unsupported geometry type {}", type)));
  s.kind = Shape::Kind::Collection;
  s.collection = code;
  // An empty array is accepted here and gives a collection without members, whereas a polygon
  // without rings is refused.
  for (const Value& m : QDB_TRY(list_of(coords))) {
    Shape member;
    if (code == kMultiPoint) {
      member.kind = Shape::Kind::Point;
      member.point = QDB_TRY(read_position(m, st));
    } else if (code == kMultiLineString) {
      member.kind = Shape::Kind::LineString;
      member.line = QDB_TRY(read_line(m, st));
    } else {
      member = QDB_TRY(read_polygon(m, st));
    }
    s.members.push_back(std::move(member));
  }
  return s;
}

// Visits the fields without looking at the kind, relying on those a kind does not use being empty.
// The recursion passes the same callable on, so state captured by reference accumulates across
// members.
template <typename F>
void for_each_position(const Shape& s, F&& f) {
  if (s.point) f(*s.point);
  for (const Coord& c : s.line) f(c);
  for (const auto& ring : s.rings)
    for (const Coord& c : ring) f(c);
  for (const Shape& m : s.members) for_each_position(m, f);
}

// The caller must have made sure of four or six finite numbers, since the indexing below does not
// test them. n is the number of ordinates per corner: with n = 2 east is b[2], with n = 3 it is
// b[3].
Result<void> check_bbox(std::span<const Value> b, const Shape& shape, const ReadState& st) {
  const std::size_t n = b.size() / 2;
  // Layout 0 means no position has been read, and then either bbox form is accepted.
  if (st.layout != 0 && n != st.layout) return Unexpected(invalid("bbox layout must match geometry"));
  const double west = number_of(b[0]), south = number_of(b[1]);
  const double east = number_of(b[n]), north = number_of(b[n + 1]);
  const double low = n == 3 ? number_of(b[2]) : 0, high = n == 3 ? number_of(b[5]) : 0;
  if (std::fabs(west) > 180 || std::fabs(east) > 180 || std::fabs(south) > 90 || std::fabs(north) > 90 ||
      south > north || (n == 3 && low > high))
    return Unexpected(invalid("invalid bbox bounds"));
  bool inside = true;
  for_each_position(shape, [&](const Coord& c) {
    // West greater than east describes a box across the antimeridian: from 170 to -170 it holds
    // 175 and -175 but not 0.
    const bool x_in = west <= east ? (west <= c.x && c.x <= east) : (c.x >= west || c.x <= east);
    inside = inside && x_in && south <= c.y && c.y <= north && (n != 3 || (low <= c.z && c.z <= high));
  });
  if (!inside) return Unexpected(invalid("bbox does not contain geometry positions"));
  return {};
}

Result<Shape> read_geometry(const Value& v, std::uint32_t depth, ReadState& st) {
  // Each object is counted before its members are looked at, and the depth test bounds the
  // recursion through nested collections.
  if (++st.objects > kMaxGeoJsonObjects || depth >= kMaxGeoJsonObjectDepth)
    return Unexpected(limit("GeoJSON depth/component count"));
  if (!v.is(Value::Kind::Map)) return Unexpected(invalid("geometry must be an object"));
  const ValueMap& m = v.as_map();
  if (m.find("crs")) return Unexpected(invalid("RFC 7946 does not accept CRS overrides"));
  const Value* type = m.find("type");
  if (!type || !type->is(Value::Kind::String)) return Unexpected(invalid("geometry needs a string type"));
  std::span<const Value> bbox;
  const Value* bbox_value = m.find("bbox");
  if (bbox_value) {
    bbox = QDB_TRY(list_of(*bbox_value));
    bool ok = bbox.size() == 4 || bbox.size() == 6;
    for (const Value& o : bbox) ok = ok && finite_number(o);
    if (!ok) return Unexpected(invalid("bbox must contain four or six finite ordinates"));
  }
  const Value* coords = m.find("coordinates");
  const Value* geometries = m.find("geometries");
  Shape shape;
  if (type->as_string() == "GeometryCollection") {
    if (coords) return Unexpected(invalid("collection cannot contain coordinates"));
    if (!geometries) return Unexpected(invalid("missing geometries"));
    shape.kind = Shape::Kind::Collection;
    shape.collection = kGeometryCollection;
    for (const Value& g : QDB_TRY(list_of(*geometries))) shape.members.push_back(QDB_TRY(read_geometry(g, depth + 1, st)));
  } else {
    if (geometries) return Unexpected(invalid("non-collection cannot contain geometries"));
    // A Feature stops here, as its position data sits under another member.
    if (!coords) return Unexpected(invalid("expected geometry with coordinates (Features are not accepted)"));
    shape = QDB_TRY(read_primitive(type->as_string(), *coords, st));
  }
  // Comes last because it needs the finished shape and the layout its positions established.
  // Nested geometries have checked their own boxes by then.
  if (bbox_value) QDB_TRY(check_bbox(bbox, shape, st));
  return shape;
}

// ---- Writing ---------------------------------------------------------------------

Value position(const Coord& c, std::uint8_t dimensions) {
  // Ordinates are written as doubles, so an integer read on import comes back as a floating-point
  // value.
  std::vector<Value> o{Value::float64(c.x), Value::float64(c.y)};
  if (dimensions == 3) o.push_back(Value::float64(c.z));
  return Value::list(std::move(o));
}

Value positions(std::span<const Coord> line, std::uint8_t dimensions, bool reversed) {
  std::vector<Value> out;
  out.reserve(line.size());
  // Reversal is done by index, without copying the ring; with four positions, i = 0 reads number
  // 3. A closed ring stays closed either way.
  for (std::size_t i = 0; i < line.size(); ++i) out.push_back(position(line[reversed ? line.size() - 1 - i : i], dimensions));
  return Value::list(std::move(out));
}

Result<Value> write(const Shape& s, std::uint8_t dimensions);

Value typed(const char* type, const char* member, Value content) {
  ValueMap m;
  m.set(member, std::move(content));
  m.set("type", Value::string(type));
  return Value::map(std::move(m));
}

Result<Value> write(const Shape& s, std::uint8_t dimensions) {
  const auto empty_primitive = [] {
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation,
                                    "empty primitive GeoJSON is ambiguous; use WKT/WKB"));
  };
  switch (s.kind) {
    case Shape::Kind::Point:
      if (!s.point) return empty_primitive();
      return typed("Point", "coordinates", position(*s.point, dimensions));
    case Shape::Kind::LineString:
      if (s.line.empty()) return empty_primitive();
      return typed("LineString", "coordinates", positions(s.line, dimensions, false));
    case Shape::Kind::Polygon: {
      if (s.rings.empty()) return empty_primitive();
      std::vector<Value> rings;
      for (std::size_t i = 0; i < s.rings.size(); ++i) {
        // The exact sign: a sliver's rounded area can be 0 or of the wrong sign.
        const int turn = ring_area_sign(s.rings[i]);
        // The exterior ring leaves with a positive turn and holes with a negative one, following
        // the RFC 7946 right-hand rule. A turn of -1 reverses the shell and keeps a hole; a turn
        // of 0 also reverses the shell and leaves a hole as stored.
        rings.push_back(positions(s.rings[i], dimensions, i == 0 ? turn <= 0 : turn > 0));
      }
      return typed("Polygon", "coordinates", Value::list(std::move(rings)));
    }
    case Shape::Kind::Collection: break;
  }
  // A collection without members is written with an empty array, unlike an empty primitive. An
  // empty primitive among the members makes the whole write fail.
  std::vector<Value> members;
  members.reserve(s.members.size());
  for (const Shape& m : s.members) {
    Value w = QDB_TRY(write(m, dimensions));
    if (s.collection == kGeometryCollection) {
      members.push_back(std::move(w));
    } else {
      // The multi types hold bare coordinates, so each member is written as a full object and its
      // array is taken out. This relies on the members being primitives: a nested geometry
      // collection has no such entry.
      members.push_back(*w.as_map().find("coordinates"));
    }
  }
  switch (s.collection) {
    case kMultiPoint: return typed("MultiPoint", "coordinates", Value::list(std::move(members)));
    case kMultiLineString: return typed("MultiLineString", "coordinates", Value::list(std::move(members)));
    case kMultiPolygon: return typed("MultiPolygon", "coordinates", Value::list(std::move(members)));
    default: return typed("GeometryCollection", "geometries", Value::list(std::move(members)));
  }
}

}  // namespace

Result<Value> geojson_parse_text(std::string_view text) {
  if (text.size() > kMaxGeoJsonBytes) return Unexpected(limit("JSON byte limit"));
  TextReader reader(text);
  Value v = QDB_TRY(reader.value(0));
  // White space after the value is allowed, but a second value is not: "{} {}" fails.
  reader.skip_space();
  if (!reader.at_end()) return Unexpected(invalid("trailing JSON input"));
  return v;
}

Result<void> geojson_size_check(const Value& value) {
  std::size_t total = 0;
  return size_walk(value, 0, total);
}

Result<SpatialValue> geojson_import(const Value& input, SpatialDomain domain) {
  // Declared outside the branch because object may point into it until the geometry has been read.
  Value parsed;
  const Value* object = &input;
  if (input.is(Value::Kind::String)) {
    parsed = QDB_TRY(geojson_parse_text(input.as_string()));
    object = &parsed;
  }
  // Needed for text as well, since the byte limit applied to the source and not to the decoded
  // tree.
  QDB_TRY(geojson_size_check(*object));
  ReadState st;
  Shape shape = QDB_TRY(read_geometry(*object, 0, st));
  // Layout 0, as left by an empty geometry collection, counts as two dimensions and so gets SRID
  // 4326; three ordinates give 4979.
  const std::uint8_t dimensions = st.layout == 3 ? 3 : 2;
  return spatial_value_from_shape(shape, domain, dimensions == 3 ? 4979 : 4326, dimensions);
}

Result<Value> geojson_export(const SpatialValue& value) {
  if (value.srid != 4326 && value.srid != 4979)
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedCrs,
                                    "GeoJSON requires longitude/latitude; no implicit reprojection"));
  Shape shape = QDB_TRY(spatial_value_shape(value));
  // Points have no arcs and pass in either domain. Geographic lines and polygons are refused
  // because GeoJSON would read their edges as straight in longitude/latitude.
  if (value.domain == SpatialDomain::Geography && shape_dimension(shape) >= 1)
    return Unexpected(spatial_error(
        SpatialErrorKind::UnsupportedOperation,
        "great-circle GeoJSON export requires explicit arc linearisation; use WKT/WKB for lossless export"));
  return write(shape, value.dimensions);
}

// Skips the SRID and arc checks of geojson_export, so the caller answers for longitude/latitude
// coordinates and for edges already made straight.
Result<Value> geojson_write(const Shape& shape, std::uint8_t dimensions) { return write(shape, dimensions); }

}  // namespace qdb
