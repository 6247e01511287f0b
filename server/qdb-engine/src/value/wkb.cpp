/*
 * Decodes well-known binary into a Shape tree and encodes such a tree back to bytes. wkb_read
 * checks the total size and hands the bytes to a WkbReader, which descends recursively through the
 * nodes with one cursor and with running totals of coordinates and components for the whole input.
 * Counts claimed by the input are tested against the bytes left and the limits before memory is
 * reserved for them. The first error ends the read, and bytes left over after the root are an
 * error too. wkb_write walks the tree in the same order and puts an SRID on the root alone.
 */
#include "value/wkb.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace qdb {

namespace {

// The top four bits of a type word are flags and the low 28 bits the geometry code. They do not
// overlap, so wkb_write may add flags to a small code as well as or them in.
constexpr std::uint32_t kEwkbZ = 0x80000000;
constexpr std::uint32_t kEwkbM = 0x40000000;
constexpr std::uint32_t kEwkbSrid = 0x20000000;
constexpr std::uint32_t kUndefinedFlag = 0x10000000;
constexpr std::uint32_t kCodeMask = 0x0FFFFFFF;

Unexpected fail(SpatialErrorKind kind, std::string_view message) { return Unexpected(spatial_error(kind, message)); }
Unexpected truncated() { return fail(SpatialErrorKind::InvalidWkb, "truncated input"); }

// Good for one read() call: the cursor, the totals and the SRID are not reset. It keeps only a
// span, so the bytes must outlive it.
class WkbReader {
 public:
  explicit WkbReader(std::span<const std::uint8_t> in) : in_(in) {}

  Result<WkbShape> read() {
    WkbShape out;
    out.shape = QDB_TRY(node(0, 0, out.dimensions));
    if (pos_ != in_.size()) return fail(SpatialErrorKind::InvalidWkb, "trailing bytes");
    // Taken after the whole tree is read, because a child may be the first node to carry an SRID.
    out.srid = srid_;
    return out;
  }

 private:
  std::size_t left() const { return in_.size() - pos_; }

  Result<std::uint32_t> u32(bool little) {
    if (left() < 4) return truncated();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t b = in_[pos_ + static_cast<std::size_t>(i)];
      // Shifting bytes into place makes the result independent of the host's byte order and
      // alignment. The bytes 01 00 00 00 give 1 when little and 0x01000000 when big.
      v |= little ? b << (8 * i) : b << (8 * (3 - i));
    }
    pos_ += 4;
    return v;
  }
  Result<double> f64(bool little) {
    if (left() < 8) return truncated();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t b = in_[pos_ + static_cast<std::size_t>(i)];
      v |= little ? b << (8 * i) : b << (8 * (7 - i));
    }
    pos_ += 8;
    return std::bit_cast<double>(v);
  }
  Result<Coord> position(bool little, unsigned dims) {
    if (++coordinates_ > kMaxShapeCoordinates) return fail(SpatialErrorKind::LimitExceeded, "coordinate count");
    Coord c;
    c.x = QDB_TRY(f64(little));
    c.y = QDB_TRY(f64(little));
    if (dims == 3) c.z = QDB_TRY(f64(little));
    return c;
  }
  Result<std::vector<Coord>> positions(bool little, unsigned dims) {
    const std::uint32_t n = QDB_TRY(u32(little));
    // Checked before the reserve, so a false count cannot ask for more memory than the input could
    // fill. With two dimensions a position takes 16 bytes, so 40 bytes left allow a count of at
    // most 2.
    if (n > left() / (8 * dims)) return fail(SpatialErrorKind::InvalidWkb, "count exceeds remaining input");
    // The subtraction cannot wrap: position() fails as soon as the total passes the limit, and
    // that ends the read.
    if (n > kMaxShapeCoordinates - coordinates_) return fail(SpatialErrorKind::LimitExceeded, "coordinate count");
    std::vector<Coord> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(QDB_TRY(position(little, dims)));
    return out;
  }

  // One node and its children; `expected` is the parent's layout (0 at the root).
  Result<Shape> node(std::uint32_t depth, std::uint8_t expected, std::uint8_t& dims_out) {
    if (++components_ > kMaxShapeComponents || depth > kMaxShapeDepth) {
      return fail(SpatialErrorKind::LimitExceeded, "component count or depth");
    }
    if (left() < 1) return truncated();
    const std::uint8_t order = in_[pos_++];
    if (order > 1) return fail(SpatialErrorKind::InvalidWkb, "invalid byte order");
    // Each node states its own byte order, so a child may differ from its parent and the flag is
    // kept local to the call.
    const bool little = order == 1;
    const std::uint32_t type = QDB_TRY(u32(little));
    if ((type & kUndefinedFlag) != 0) return fail(SpatialErrorKind::InvalidWkb, "unknown EWKB flag");
    const std::uint32_t code = type & kCodeMask;
    if (code >= 2000 || (type & kEwkbM) != 0) {
      return fail(SpatialErrorKind::UnsupportedDimension, "M and ZM are unsupported");
    }
    std::uint32_t base = code;
    std::uint8_t dims;
    // Two notations for XYZ meet here: ISO adds 1000 to the code, EWKB sets a flag. Both 1003 and
    // 0x80000003 come out as base 3 with three dimensions; a word that uses both notations is
    // refused.
    if (code >= 1000) {
      if ((type & (kEwkbZ | kEwkbSrid)) != 0) return fail(SpatialErrorKind::InvalidWkb, "mixed ISO and EWKB flags");
      base = code - 1000;
      dims = 3;
    } else {
      dims = (type & kEwkbZ) != 0 ? 3 : 2;
    }
    if (expected != 0 && dims != expected) {
      return fail(SpatialErrorKind::DimensionMismatch, "mixed WKB coordinate layouts");
    }
    dims_out = dims;
    if ((type & kEwkbSrid) != 0) {
      // A value of 2^31 or more turns negative in the cast and is refused. Any node may carry an
      // SRID, but all that do must agree with the first one found.
      const auto srid = static_cast<std::int32_t>(QDB_TRY(u32(little)));
      if (srid < 0) return fail(SpatialErrorKind::UnsupportedCrs, "SRID out of range");
      if (srid_ && *srid_ != srid) return fail(SpatialErrorKind::CrsMismatch, "embedded child SRID mismatch");
      srid_ = srid;
    }
    Shape s;
    switch (base) {
      case 1: {
        s.kind = Shape::Kind::Point;
        const Coord c = QDB_TRY(position(little, dims));
        // Binary points have no count field, so emptiness is shown by NaN in all ordinates
        // present. If only some are NaN, the point is kept with them.
        const bool empty = std::isnan(c.x) && std::isnan(c.y) && (dims == 2 || std::isnan(c.z));
        if (!empty) s.point = c;
        return s;
      }
      case 2:
        s.kind = Shape::Kind::LineString;
        s.line = QDB_TRY(positions(little, dims));
        return s;
      case 3: {
        s.kind = Shape::Kind::Polygon;
        const std::uint32_t n = QDB_TRY(u32(little));
        // A ring takes at least the 4 bytes of its own count, which bounds how many can follow.
        if (n > left() / 4) return fail(SpatialErrorKind::InvalidWkb, "count exceeds remaining input");
        if (n > kMaxShapeComponents - components_) return fail(SpatialErrorKind::LimitExceeded, "ring count");
        // Rings are not nodes and do not pass through node(), so they are added to the component
        // total here.
        components_ += n;
        s.rings.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) s.rings.push_back(QDB_TRY(positions(little, dims)));
        return s;
      }
      case 4:
      case 5:
      case 6:
      case 7: {
        s.kind = Shape::Kind::Collection;
        s.collection = base;
        const std::uint32_t n = QDB_TRY(u32(little));
        // The smallest child is 5 bytes, a byte order and a type word. Children are not added to
        // the total here, since each counts itself on entering node().
        if (n > left() / 5) return fail(SpatialErrorKind::InvalidWkb, "count exceeds remaining input");
        if (n > kMaxShapeComponents - components_) return fail(SpatialErrorKind::LimitExceeded, "component count");
        s.members.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint8_t child_dims = 0;
          s.members.push_back(QDB_TRY(node(depth + 1, dims, child_dims)));
        }
        // A geometry collection may mix kinds; the other three may not. Base 5, a
        // multi-line-string, picks LineString from the table, so a nested collection is refused
        // there as well.
        if (base != kGeometryCollection) {
          static constexpr Shape::Kind kMember[] = {Shape::Kind::Point, Shape::Kind::LineString, Shape::Kind::Polygon};
          for (const auto& m : s.members) {
            if (m.kind != kMember[base - kMultiPoint]) {
              return fail(SpatialErrorKind::InvalidWkb, "wrong multipart child type");
            }
          }
        }
        return s;
      }
      // Also reached by code 1000, whose base is 0.
      default: return fail(SpatialErrorKind::UnsupportedOperation, fmt::format("WKB geometry type {}", base));
    }
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint32_t coordinates_ = 0;
  std::uint32_t components_ = 0;
  std::optional<std::int32_t> srid_;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(std::vector<std::uint8_t>& out, double d) {
  std::uint64_t v = std::bit_cast<std::uint64_t>(d);
  // One bit pattern for NaN and one for zero means that shapes differing only in a NaN payload or
  // a zero's sign encode to equal bytes. The comparison with 0 is true for -0.0 as well.
  if (std::isnan(d)) {
    v = 0x7FF8000000000000ULL;
  } else if (d == 0) {
    v = 0;
  }
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_coord(std::vector<std::uint8_t>& out, const Coord& c, std::uint8_t dims) {
  put_f64(out, c.x);
  put_f64(out, c.y);
  if (dims == 3) put_f64(out, c.z);
}
void put_coords(std::vector<std::uint8_t>& out, const std::vector<Coord>& cs, std::uint8_t dims) {
  // The count field is 32 bits wide, so a list must hold fewer than 2^32 positions.
  put_u32(out, static_cast<std::uint32_t>(cs.size()));
  for (const auto& c : cs) put_coord(out, c, dims);
}

}  // namespace

Result<WkbShape> wkb_read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxWkbBytes) return fail(SpatialErrorKind::LimitExceeded, "WKB byte limit");
  return WkbReader(bytes).read();
}

void wkb_write(const Shape& shape, std::uint8_t dimensions, std::optional<std::int32_t> srid,
               std::vector<std::uint8_t>& out) {
  // Marks the node as little-endian, which must match the byte order put_u32 and put_f64 write.
  out.push_back(1);
  std::uint32_t code = 0;
  switch (shape.kind) {
    case Shape::Kind::Point: code = 1; break;
    case Shape::Kind::LineString: code = 2; break;
    case Shape::Kind::Polygon: code = 3; break;
    case Shape::Kind::Collection: code = shape.collection; break;
  }
  // The two notations must not be mixed, or the reader refuses the result. An XYZ polygon is 1003
  // without an SRID and 0xA0000003 with one, followed by the SRID itself.
  if (srid) {
    put_u32(out, code + kEwkbSrid + (dimensions == 3 ? kEwkbZ : 0));
    put_u32(out, static_cast<std::uint32_t>(*srid));
  } else {
    put_u32(out, dimensions == 3 ? code + 1000 : code);
  }
  switch (shape.kind) {
    case Shape::Kind::Point: {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      put_coord(out, shape.point.value_or(Coord{nan, nan, nan}), dimensions);
      break;
    }
    case Shape::Kind::LineString: put_coords(out, shape.line, dimensions); break;
    case Shape::Kind::Polygon:
      put_u32(out, static_cast<std::uint32_t>(shape.rings.size()));
      for (const auto& ring : shape.rings) put_coords(out, ring, dimensions);
      break;
    case Shape::Kind::Collection:
      put_u32(out, static_cast<std::uint32_t>(shape.members.size()));
      // Children get no SRID, as the reader applies the root's to the whole tree, but they must
      // share its dimensions.
      for (const auto& m : shape.members) wkb_write(m, dimensions, std::nullopt, out);
      break;
  }
}

}  // namespace qdb
