/*
 * Finds spatial values in query cells, decodes them into points, lines and polygons, projects them
 * onto a plane and writes them as text. spatial_rows scans each cell recursively; point structures
 * and tagged maps go to their readers, which share the counters of one ScanContext, so the limits
 * cover the whole result. For drawing, values are split by group label, projection_for picks one
 * projection for a group, project_value applies it to each value, and projected_bounds encloses
 * what succeeded. A value that cannot be read or projected gives a message or an error in its
 * place, not an exception.
 */
#include "shapes/spatial.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace qdb::app {

using bolt::BoltValue;
using Kind = BoltValue::Kind;

namespace {

// Radians in one degree: multiplying by it turns degrees into radians, dividing turns them back.
constexpr double kDegree = 0.017453292519943295;
constexpr double kEarthRadius = 6378137.0;

// The running state of one spatial_rows call. The counters are never reset between values, and
// once truncated is set the scan takes up no further cell or container.
struct ScanContext {
  SpatialRows out;
  bool truncated = false;
  std::size_t containers = 0;
  std::size_t attempts = 0;
  std::size_t coordinates = 0;
  std::size_t geometries = 0;
};

using ReadResult = std::expected<SpatialDisplayValue, std::string>;
using Fail = std::unexpected<std::string>;

bool geographic_srid(std::int64_t srid) { return srid == 4326 || srid == 4979; }

// Returns nothing when the position is acceptable. Geographic positions are longitude then
// latitude in degrees, with 180 and 90 themselves allowed; a height only has to be finite. The
// position needs at least two ordinates.
std::optional<std::string> check_position(const SpatialPosition& p, bool geographic) {
  for (double v : p)
    if (!std::isfinite(v)) return "Invalid coordinate";
  if (geographic && (std::fabs(p[0]) > 180 || std::fabs(p[1]) > 90)) return "Invalid geographic coordinates";
  return std::nullopt;
}

// The SRID comes first and the coordinates follow, so a 2D point ('X') has three fields and a 3D
// point ('Y') four. The signature also fixes which SRIDs are accepted.
ReadResult read_point_structure(const bolt::BoltStruct& s, ScanContext& cx) {
  const bool z = s.signature == 'Y';
  if (s.fields.size() != (z ? 4u : 3u) || !s.fields[0].is(Kind::Int)) return Fail("Invalid point structure");
  const std::int64_t srid = s.fields[0].as_int();
  if (z ? (srid != 4979 && srid != 9157) : (srid != 4326 && srid != 7203))
    return Fail("Unsupported point coordinate reference system");
  SpatialPosition p;
  for (std::size_t i = 1; i < s.fields.size(); ++i) {
    const BoltValue& f = s.fields[i];
    if (f.is(Kind::Float)) p.push_back(f.as_float());
    else if (f.is(Kind::Int)) p.push_back(static_cast<double>(f.as_int()));
    else return Fail("Invalid coordinate");
  }
  if (auto e = check_position(p, geographic_srid(srid))) return Fail(*e);
  if (++cx.coordinates > kSpatialCoordinateLimit) return Fail("Coordinate display limit reached");
  SpatialDisplayValue v;
  v.domain = geographic_srid(srid) ? "geography" : "geometry";
  v.layout = z ? "XYZ" : "XY";
  v.kind = "Point";
  v.srid = srid;
  v.parts.push_back(SpatialPointPart{std::move(p)});
  return v;
}

// One WKB geometry over shared counters; parts are appended as read.
class WkbReader {
 public:
  // The reader only views the bytes, so their owner must outlive it. The counters in cx carry on
  // from the values read before.
  WkbReader(std::span<const std::uint8_t> bytes, std::int64_t srid, bool z, bool geographic, ScanContext& cx)
      : bytes_(bytes), srid_(srid), z_(z), geographic_(geographic), cx_(cx) {}

  std::size_t left() const { return bytes_.size() - pos_; }

  // The outermost type code on success.
  std::expected<std::uint32_t, std::string> geometry(int depth, std::uint32_t expected,
                                                     std::vector<SpatialPart>& parts) {
    // Counting every geometry header, nested ones included, bounds the work even for input made of
    // empty members. The depth check bounds the recursion.
    if (depth > kWkbNestingLimit || ++cx_.geometries > kSpatialGeometryLimit)
      return Fail("Geometry display limit reached");
    if (left() < 1) return Fail("Truncated WKB");
    const std::uint8_t order = bytes_[pos_++];
    if (order > 1) return Fail("Invalid WKB byte order");
    little_ = order == 1;
    std::uint32_t raw = 0;
    if (!u32(raw)) return Fail("Truncated WKB");
    // The top three bits are the extended WKB flags for Z, M and SRID; the ISO form adds 1000 to
    // the code for Z instead. Both 0x80000001 and 1001 thus end as code 1 with has_z set.
    const bool has_srid = raw & 0x20000000u;
    bool has_z = raw & 0x80000000u;
    std::uint32_t code = raw & 0x1fffffffu;
    if (code >= 1001 && code <= 1007) {
      has_z = true;
      code -= 1000;
    }
    // M ordinates are refused in either form, and the Z flag must agree with the layout the
    // envelope declared, since position reads two or three doubles by that layout. An expected
    // code of 0 accepts any type.
    if (code >= 2000 || (raw & 0x40000000u) || code < 1 || code > 7 || has_z != z_ ||
        (expected != 0 && code != expected))
      return Fail("Unsupported WKB type or layout");
    if (has_srid) {
      std::uint32_t srid = 0;
      if (!u32(srid)) return Fail("Truncated WKB");
      if (static_cast<std::int64_t>(static_cast<std::int32_t>(srid)) != srid_) return Fail("WKB SRID mismatch");
    }
    switch (code) {
      case 1: {
        SpatialPosition p;
        if (auto e = position(p)) return Fail(*e);
        // All ordinates NaN is how WKB writes an empty point. It succeeds without adding a part,
        // and must be tested before check_position, which would refuse the NaNs.
        if (std::ranges::all_of(p, [](double v) { return std::isnan(v); })) break;
        if (auto e = check_position(p, geographic_)) return Fail(*e);
        parts.push_back(SpatialPointPart{std::move(p)});
        break;
      }
      case 2: {
        std::vector<SpatialPosition> line;
        if (auto e = positions(line)) return Fail(*e);
        if (!line.empty()) parts.push_back(SpatialLinePart{std::move(line)});
        break;
      }
      case 3: {
        std::uint32_t n = 0;
        // A ring takes at least the 4 bytes of its own position count.
        if (auto e = count(n, 4)) return Fail(*e);
        SpatialPolygonPart poly;
        poly.rings.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          // A ring is a header's worth of work: empty rings count too.
          if (++cx_.geometries > kSpatialGeometryLimit) return Fail("Geometry display limit reached");
          poly.rings.emplace_back();
          if (auto e = positions(poly.rings.back())) return Fail(*e);
        }
        // A polygon with an empty shell is dropped together with its holes. Its rings have been
        // read by then, so the reader stands at the next geometry.
        if (!poly.rings.empty() && !poly.rings.front().empty()) parts.push_back(std::move(poly));
        break;
      }
      default: {
        std::uint32_t n = 0;
        // The smallest member: byte order, type and an empty count.
        if (auto e = count(n, 9)) return Fail(*e);
        // A multi type holds only its single type: 4 (MultiPoint) takes 1, 5 takes 2 and 6 takes
        // 3. A collection passes 0, which lets members of any type in.
        const std::uint32_t member = code == 7 ? 0 : code - 3;
        for (std::uint32_t i = 0; i < n; ++i) {
          auto r = geometry(depth + 1, member, parts);
          if (!r) return Fail(r.error());
          // Each member sets little_ from its own byte order; this restores the order of the
          // enclosing geometry.
          little_ = order == 1;
        }
        break;
      }
    }
    return code;
  }

 private:
  // On short input nothing is consumed and out is left alone. memcpy allows any alignment, and the
  // bytes are swapped only when their order differs from the machine's.
  bool u32(std::uint32_t& out) {
    if (left() < 4) return false;
    std::memcpy(&out, bytes_.data() + pos_, 4);
    if (little_ != (std::endian::native == std::endian::little)) out = std::byteswap(out);
    pos_ += 4;
    return true;
  }
  bool f64(double& out) {
    if (left() < 8) return false;
    std::uint64_t u = 0;
    std::memcpy(&u, bytes_.data() + pos_, 8);
    if (little_ != (std::endian::native == std::endian::little)) u = std::byteswap(u);
    out = std::bit_cast<double>(u);
    pos_ += 8;
    return true;
  }
  // A count, refused before anything is reserved when it is over the limit
  // or more than the bytes left could hold at `min_size` each.
  std::optional<std::string> count(std::uint32_t& n, std::size_t min_size) {
    // With 16 bytes per position, a count of 1000 needs 16000 bytes left, so a few bytes of input
    // cannot make the caller reserve a large vector.
    if (!u32(n)) return "Truncated WKB";
    if (n > kSpatialGeometryLimit) return "Geometry display limit reached";
    if (std::size_t{n} * min_size > left()) return "Truncated WKB";
    return std::nullopt;
  }
  std::optional<std::string> position(SpatialPosition& p) {
    // Counted before reading, so a position that turns out truncated has used up part of the limit
    // as well.
    if (++cx_.coordinates > kSpatialCoordinateLimit) return "Coordinate display limit reached";
    const int dims = z_ ? 3 : 2;
    p.resize(dims);
    for (int i = 0; i < dims; ++i)
      if (!f64(p[i])) return "Truncated WKB";
    return std::nullopt;
  }
  std::optional<std::string> positions(std::vector<SpatialPosition>& out) {
    std::uint32_t n = 0;
    if (auto e = count(n, z_ ? 24 : 16)) return e;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      out.emplace_back();
      if (auto e = position(out.back())) return e;
      // Unlike a lone point, a line or ring may not hold NaN positions: one bad position fails the
      // whole value.
      if (auto e = check_position(out.back(), geographic_)) return e;
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool little_ = true;
  std::int64_t srid_;
  bool z_, geographic_;
  ScanContext& cx_;
};

// Indexed by WKB type code. Entry 0 only fills the gap, as geometry refuses code 0.
constexpr std::array<std::string_view, 8> kKindNames = {"",           "Point",           "LineString",
                                                        "Polygon",    "MultiPoint",      "MultiLineString",
                                                        "MultiPolygon", "GeometryCollection"};

// Returns the first entry with the key, or null. The pointer leads into the map and is valid only
// as long as the map is unchanged.
const BoltValue* entry(const BoltValue::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return &v;
  return nullptr;
}

// "0x0102" gives the bytes 1 and 2. The digit limit applies after the prefix is removed, and empty
// text gives an empty vector, which the WKB reader then reports as truncated.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0 || text.size() > kWkbHexDigitLimit) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

ReadResult read_envelope(const BoltValue::Map& m, ScanContext& cx) {
  const auto text = [&](std::string_view key) -> std::string {
    const BoltValue* v = entry(m, key);
    return v && v->is(Kind::String) ? v->as_string() : std::string();
  };
  const std::string domain = text("domain"), layout = text("layout");
  const BoltValue* version = entry(m, "version");
  // The version may be an integer or a float, so both 1 and 1.0 pass.
  const bool version_ok = version && ((version->is(Kind::Int) && version->as_int() == 1) ||
                                      (version->is(Kind::Float) && version->as_float() == 1.0));
  if (!version_ok || (domain != "geometry" && domain != "geography") || (layout != "XY" && layout != "XYZ"))
    return Fail("Unsupported spatial envelope");
  const BoltValue* srid_v = entry(m, "srid");
  const std::int64_t srid = srid_v && srid_v->is(Kind::Int) ? srid_v->as_int() : 0;
  // Three rules at once: a known SRID, a geographic one for geography, and one whose dimension
  // fits the layout. Geometry with 4326 and XY passes; geography with 7203, or XYZ with 4326, does
  // not. A missing SRID became 0 above and fails the first rule.
  const bool srid_ok = (srid == 4326 || srid == 4979 || srid == 7203 || srid == 9157) &&
                       (domain != "geography" || geographic_srid(srid)) &&
                       (layout == "XYZ" ? (srid == 4979 || srid == 9157) : (srid == 4326 || srid == 7203));
  if (!srid_ok) return Fail("Unsupported coordinate reference system");
  // wkbHex wins whenever it is present, even if its type is unusable. Under either key a string is
  // read as hex and a byte value as it is.
  const BoltValue* shape = entry(m, "wkbHex");
  if (shape == nullptr) shape = entry(m, "wkb");
  // Declared out here because bytes may view it until the reader is done.
  std::vector<std::uint8_t> decoded;
  std::span<const std::uint8_t> bytes;
  if (shape && shape->is(Kind::String)) {
    auto b = hex_bytes(shape->as_string());
    if (!b) return Fail("Invalid WKB hex");
    decoded = std::move(*b);
    bytes = decoded;
  } else if (shape && shape->is(Kind::Bytes)) {
    bytes = shape->as_bytes();
  } else {
    return Fail("Missing WKB bytes");
  }
  SpatialDisplayValue v;
  WkbReader reader(bytes, srid, layout == "XYZ", domain == "geography", cx);
  auto code = reader.geometry(0, 0, v.parts);
  if (!code) return Fail(code.error());
  // The input must be exactly one geometry, with nothing after it.
  if (reader.left() != 0) return Fail("Trailing WKB bytes");
  v.domain = domain;
  v.layout = layout;
  v.srid = srid;
  // The kind names the outermost type, while parts hold the flattened members: a MultiPoint of
  // three points has three point parts.
  v.kind = kKindNames[*code];
  return v;
}

// Runs one reader and files its outcome as a value or a message. Failed reads count towards the
// limit too, which bounds the number of messages made here.
void attempt(ScanContext& cx, const std::string& label, auto&& read) {
  if (++cx.attempts > kSpatialValueLimit) {
    cx.truncated = true;
    return;
  }
  ReadResult r = read();
  if (r) {
    r->label = label;
    cx.out.values.push_back(std::move(*r));
    return;
  }
  cx.out.messages.push_back(fmt::format("{}: {}", label, r.error()));
  // An ordinary failure leaves the scan going. Once a shared counter has passed its limit, later
  // values would fail as well, so the scan ends here.
  if (cx.coordinates > kSpatialCoordinateLimit || cx.geometries > kSpatialGeometryLimit) cx.truncated = true;
}

void scan(const BoltValue& value, const std::string& label, int depth, ScanContext& cx) {
  if (cx.truncated) return;
  if (!value.is(Kind::List) && !value.is(Kind::Map) && !value.is(Kind::Struct)) return;
  // Scalars have returned already, so only lists, maps and structures count. With the value list
  // full, the next container ends the scan whether or not it holds anything spatial.
  if (++cx.containers > kSpatialContainerLimit || cx.out.values.size() >= kSpatialValueLimit) {
    cx.truncated = true;
    return;
  }
  // Too deep a branch costs only itself: it leaves a message and its siblings are still scanned.
  if (depth > kSpatialNestingLimit) {
    cx.out.messages.push_back(fmt::format("{}: nesting display limit reached", label));
    return;
  }
  if (value.is(Kind::Struct)) {
    const bolt::BoltStruct& s = value.as_struct();
    if (s.signature == 'X' || s.signature == 'Y') {
      attempt(cx, label, [&] { return read_point_structure(s, cx); });
      return;
    }
    for (const BoltValue& f : s.fields)
      if (f.is(Kind::List) || f.is(Kind::Map)) scan(f, label, depth + 1, cx);
    return;
  }
  if (value.is(Kind::Map)) {
    const BoltValue::Map& m = value.as_map();
    const BoltValue* tag = entry(m, "$qdbType");
    // A tagged map is not searched further, even when reading it fails.
    if (tag && tag->is(Kind::String) && tag->as_string() == "spatial") {
      attempt(cx, label, [&] { return read_envelope(m, cx); });
      return;
    }
    for (const auto& [k, v] : m) scan(v, fmt::format("{}.{}", label, k), depth + 1, cx);
    return;
  }
  const BoltValue::List& l = value.as_list();
  for (std::size_t i = 0; i < l.size(); ++i) scan(l[i], fmt::format("{}[{}]", label, i), depth + 1, cx);
}

using Vec3 = std::array<double, 3>;

// Takes degrees. Longitude 0, latitude 0 gives (1, 0, 0), longitude 90 on the equator (0, 1, 0)
// and the north pole (0, 0, 1), up to rounding.
Vec3 unit_vector(double lon, double lat) {
  const double l = lon * kDegree, p = lat * kDegree;
  return {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Rounding can push the dot product of two unit vectors just past 1, where acos would return NaN.
double clamped_acos(double d) { return std::acos(std::clamp(d, -1.0, 1.0)); }

void for_each_position(const SpatialDisplayValue& v, auto&& fn) {
  for (const SpatialPart& part : v.parts) {
    if (auto* p = std::get_if<SpatialPointPart>(&part)) fn(p->ordinates);
    else if (auto* l = std::get_if<SpatialLinePart>(&part))
      for (const auto& q : l->positions) fn(q);
    else
      for (const auto& ring : std::get<SpatialPolygonPart>(part).rings)
        for (const auto& q : ring) fn(q);
  }
}

}  // namespace

SpatialRows spatial_rows(const std::vector<std::string>& columns, const std::vector<BoltValue::List>& rows) {
  ScanContext cx;
  for (std::size_t r = 0; r < rows.size() && !cx.truncated; ++r) {
    for (std::size_t c = 0; c < rows[r].size() && !cx.truncated; ++c) {
      // Rows are numbered from 1, but a column without a name goes by its index from 0. A nested
      // value extends the label, as in "Row 1.geo.items[2]".
      const std::string column = c < columns.size() ? columns[c] : std::to_string(c);
      scan(rows[r][c], fmt::format("Row {}.{}", r + 1, column), 0, cx);
    }
  }
  if (cx.truncated)
    cx.out.messages.push_back(fmt::format("Display limited to {} values / {} coordinates. Narrow the query to see more.",
                                          kSpatialValueLimit, kSpatialCoordinateLimit));
  return std::move(cx.out);
}

std::string spatial_group_label(const SpatialDisplayValue& value) {
  return fmt::format("{} \u00b7 SRID {} \u00b7 {}", value.domain, value.srid, value.layout);
}

std::vector<std::string> spatial_groups(std::span<const SpatialDisplayValue> values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string label = spatial_group_label(v);
    if (std::ranges::find(out, label) == out.end()) out.push_back(std::move(label));
  }
  return out;
}

// The pointers lead into values, so they hold only while that storage stays in place.
std::vector<const SpatialDisplayValue*> group_members(std::span<const SpatialDisplayValue> values,
                                                      std::string_view label) {
  std::vector<const SpatialDisplayValue*> out;
  for (const auto& v : values)
    if (spatial_group_label(v) == label) out.push_back(&v);
  return out;
}

// The first member's domain decides, so the members should share one group. The centre is the
// normalised sum of unit vectors rather than a mean of degrees: longitudes 179 and -179 centre on
// 180, not on 0.
SpatialProjection projection_for(std::span<const SpatialDisplayValue* const> members) {
  if (members.empty() || members.front()->domain != "geography") return PlanarProjection{};
  Vec3 sum{};
  for (const SpatialDisplayValue* v : members)
    for_each_position(*v, [&](const SpatialPosition& p) {
      const Vec3 u = unit_vector(p[0], p[1]);
      for (int i = 0; i < 3; ++i) sum[i] += u[i];
    });
  const double len = std::sqrt(dot(sum, sum));
  AzimuthalProjection a;
  // Positions that cancel out, such as longitudes 0 and 180 on the equator, leave no direction to
  // normalise, so a fixed centre is used.
  a.centre = len > 1e-12 ? Vec3{sum[0] / len, sum[1] / len, sum[2] / len} : Vec3{1, 0, 0};
  const Vec3& c = a.centre;
  const double l0 = std::atan2(c[1], c[0]);
  // East and north are unit vectors at right angles to the centre and to each other. For the
  // centre (1, 0, 0) they are (0, 1, 0) and (0, 0, 1).
  a.east = {-std::sin(l0), std::cos(l0), 0};
  a.north = {-c[2] * std::cos(l0), -c[2] * std::sin(l0), std::hypot(c[0], c[1])};
  return a;
}

std::expected<ProjectedXY, std::string> project_position(const SpatialPosition& position,
                                                         const SpatialProjection& projection) {
  const auto* a = std::get_if<AzimuthalProjection>(&projection);
  // The plane uses the first two ordinates as they are; a third is ignored.
  if (a == nullptr) return ProjectedXY{position[0], position[1]};
  const Vec3 p = unit_vector(position[0], position[1]);
  const double theta = clamped_acos(dot(a->centre, p));
  // Close to the point opposite the centre the sine nears zero and the direction becomes
  // undefined, so the last 0.00001 radians are refused.
  if (theta > 3.141582653589793) return Fail("Shape meets projection antipode; query a smaller region");
  // The factor keeps distances from the centre true, and is 1 in the limit at the centre, where
  // the division would be 0 by 0. With centre (1, 0, 0), longitude 90 on the equator has theta and
  // k of about 1.5708, so x is about 10018754.
  const double k = theta < 1e-8 ? 1.0 : theta / std::sin(theta);
  return ProjectedXY{dot(a->east, p) * k * kEarthRadius, dot(a->north, p) * k * kEarthRadius};
}

// projected runs on from call to call, so one counter passed for several values limits them
// together. Any failure discards the whole value, not just the part; put and path set error
// whenever they return false, so it can be dereferenced.
ProjectedValue project_value(const SpatialDisplayValue& value, const SpatialProjection& projection,
                             std::size_t& projected) {
  const bool geography = value.domain == "geography";
  std::optional<std::string> error;
  const auto put = [&](const SpatialPosition& p, std::vector<ProjectedXY>& out) {
    if (++projected > kProjectedPositionLimit) {
      error = "Projected coordinate display limit reached";
      return false;
    }
    auto xy = project_position(p, projection);
    if (!xy) {
      error = xy.error();
      return false;
    }
    out.push_back(*xy);
    return true;
  };
  // A path, each geographic edge cut into arcs of at most one degree.
  const auto path = [&](const std::vector<SpatialPosition>& in, std::vector<ProjectedXY>& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (geography && i > 0) {
        const Vec3 a = unit_vector(in[i - 1][0], in[i - 1][1]), b = unit_vector(in[i][0], in[i][1]);
        const double omega = clamped_acos(dot(a, b));
        // Between opposite points no single shortest arc exists, so there is nothing definite to
        // draw.
        if (omega > 3.141592643589793) {
          error = "Ambiguous antipodal edge";
          return false;
        }
        // An edge of 2.5 degrees gives n = 3, hence two points in between at thirds of the arc.
        // Edges up to one degree, repeated positions included, add none, which also keeps the
        // division by the sine away from zero.
        const double n = std::ceil(omega / kDegree);
        for (double j = 1; n >= 2 && j < n; ++j) {
          const double t = j / n, s = std::sin(omega);
          // These weights move along the great circle at even steps, keeping q a unit vector.
          const double wa = std::sin((1 - t) * omega) / s, wb = std::sin(t * omega) / s;
          const Vec3 q{wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2]};
          const SpatialPosition ll{std::atan2(q[1], q[0]) / kDegree, std::atan2(q[2], std::hypot(q[0], q[1])) / kDegree};
          if (!put(ll, out)) return false;
        }
      }
      if (!put(in[i], out)) return false;
    }
    return true;
  };
  std::vector<ProjectedPart> parts;
  parts.reserve(value.parts.size());
  for (const SpatialPart& part : value.parts) {
    if (auto* p = std::get_if<SpatialPointPart>(&part)) {
      std::vector<ProjectedXY> one;
      if (!put(p->ordinates, one)) return Fail(*error);
      parts.push_back(ProjectedPoint{one[0]});
    } else if (auto* l = std::get_if<SpatialLinePart>(&part)) {
      ProjectedLine line;
      if (!path(l->positions, line.positions)) return Fail(*error);
      parts.push_back(std::move(line));
    } else {
      ProjectedPolygon poly;
      for (const auto& ring : std::get<SpatialPolygonPart>(part).rings) {
        poly.rings.emplace_back();
        if (!path(ring, poly.rings.back())) return Fail(*error);
      }
      parts.push_back(std::move(poly));
    }
  }
  return parts;
}

// Empty when no value holds a usable position. Failed values are skipped, and a single point gives
// bounds of zero width and height.
std::optional<SpatialBounds> projected_bounds(std::span<const ProjectedValue> values) {
  std::optional<SpatialBounds> b;
  const auto add = [&](const ProjectedXY& p) {
    if (std::isnan(p.x) || std::isnan(p.y)) return;
    if (!b) {
      b = SpatialBounds{p.x, p.y, p.x, p.y};
      return;
    }
    b->min_x = std::min(b->min_x, p.x);
    b->min_y = std::min(b->min_y, p.y);
    b->max_x = std::max(b->max_x, p.x);
    b->max_y = std::max(b->max_y, p.y);
  };
  for (const ProjectedValue& v : values) {
    if (!v) continue;
    for (const ProjectedPart& part : *v) {
      if (auto* p = std::get_if<ProjectedPoint>(&part)) add(p->at);
      else if (auto* l = std::get_if<ProjectedLine>(&part))
        for (const auto& q : l->positions) add(q);
      else
        for (const auto& ring : std::get<ProjectedPolygon>(part).rings)
          for (const auto& q : ring) add(q);
    }
  }
  return b;
}

std::string position_text(std::span<const double> ordinates) {
  std::string out = "(";
  for (std::size_t i = 0; i < ordinates.size(); ++i) {
    if (i) out += ", ";
    // Fixed notation of a double needs at most 309 digits before the point
    // and 1074 after it.
    char buf[1100];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // so 1.5 and 2 give "(1.5, 2)".
    const auto r = std::to_chars(buf, buf + sizeof buf, ordinates[i], std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return out + ")";
}

std::string spatial_text(const SpatialDisplayValue& value) {
  if (value.parts.empty()) return "EMPTY";
  std::string out;
  // Stops once past the cut: what follows would be cut away anyway.
  const auto positions = [&](const std::vector<SpatialPosition>& list) {
    for (std::size_t i = 0; i < list.size() && out.size() <= kSpatialTextLimit; ++i) {
      if (i) out += ' ';
      out += position_text(list[i]);
    }
    out += '\n';
  };
  for (const SpatialPart& part : value.parts) {
    if (auto* p = std::get_if<SpatialPointPart>(&part)) {
      out += fmt::format("Point {}\n", position_text(p->ordinates));
    } else if (auto* l = std::get_if<SpatialLinePart>(&part)) {
      out += "LineString ";
      positions(l->positions);
    } else {
      const auto& rings = std::get<SpatialPolygonPart>(part).rings;
      for (std::size_t i = 0; i < rings.size() && out.size() <= kSpatialTextLimit; ++i) {
        out += i == 0 ? "Polygon shell " : "  hole ";
        positions(rings[i]);
      }
    }
    // The cut is in bytes. The text so far is plain ASCII, so no character is split, and the
    // closing note comes on top of the limit.
    if (out.size() > kSpatialTextLimit) {
      out.resize(kSpatialTextLimit);
      out += "\n\u2026 See JSON for the full value.";
      break;
    }
  }
  return out;
}

}  // namespace qdb::app
