#include "value/wkt.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "value/float_text.h"

namespace qdb {

namespace {

// The limits every stored shape keeps; the decoder holds them too so that
// damaged bytes cannot make it recurse or loop without end.
constexpr int kMaxDepth = 32;
constexpr std::uint32_t kEwkbZ = 0x80000000;
constexpr std::uint32_t kEwkbM = 0x40000000;
constexpr std::uint32_t kEwkbSrid = 0x20000000;
constexpr std::uint32_t kUndefinedFlag = 0x10000000;
constexpr std::uint32_t kCodeMask = 0x0FFFFFFF;

enum BaseCode : std::uint32_t {
  kPoint = 1,
  kLineString,
  kPolygon,
  kMultiPoint,
  kMultiLineString,
  kMultiPolygon,
  kGeometryCollection,
};

constexpr std::string_view kKeywords[] = {
    "", "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION",
};

// Streams WKB straight into WKT; any fault makes write() return false.
class WktWriter {
 public:
  WktWriter(std::span<const std::uint8_t> wkb, unsigned dims, std::string& out)
      : in_(wkb), dims_(dims), out_(out) {}

  bool write() { return node(0, true, 0) && pos_ == in_.size(); }

 private:
  // One node: its keyword when asked for (collections of kind 7 and the root),
  // then its body. `required` is the base code a multipart's member must have.
  bool node(int depth, bool keyword, std::uint32_t required) {
    if (depth > kMaxDepth) return false;
    std::uint8_t order;
    std::uint32_t type;
    if (!byte(order) || order > 1) return false;
    little_ = order == 1;
    if (!u32(type)) return false;
    if ((type & (kUndefinedFlag | kEwkbM)) != 0) return false;
    const std::uint32_t code = type & kCodeMask;
    std::uint32_t base = code;
    bool z = (type & kEwkbZ) != 0;
    if (code >= 2000) return false;
    if (code >= 1000) {
      if ((type & (kEwkbZ | kEwkbSrid)) != 0) return false;
      base = code - 1000;
      z = true;
    }
    if ((z ? 3u : 2u) != dims_) return false;
    if ((type & kEwkbSrid) != 0) {
      std::uint32_t srid;
      if (!u32(srid)) return false;
    }
    if (base < kPoint || base > kGeometryCollection) return false;
    if (required != 0 && base != required) return false;
    if (keyword) {
      out_ += kKeywords[base];
      out_ += dims_ == 3 ? " Z " : " ";
    }
    switch (base) {
      case kPoint: return point_body();
      case kLineString: return positions();
      case kPolygon: {
        std::uint32_t rings;
        if (!count(rings, 4)) return false;
        if (rings == 0) return out_ += "EMPTY", true;
        out_ += '(';
        for (std::uint32_t i = 0; i < rings; ++i) {
          if (i != 0) out_ += ", ";
          if (!positions(true)) return false;
        }
        out_ += ')';
        return true;
      }
      default: {
        std::uint32_t members;
        if (!count(members, 5)) return false;
        if (members == 0) return out_ += "EMPTY", true;
        out_ += '(';
        const bool tagged = base == kGeometryCollection;
        for (std::uint32_t i = 0; i < members; ++i) {
          if (i != 0) out_ += ", ";
          // Each member carries its own byte order.
          if (!node(depth + 1, tagged, tagged ? 0 : base - 3)) return false;
        }
        out_ += ')';
        return true;
      }
    }
  }

  bool point_body() {
    double c[3];
    bool all_nan = true;
    for (unsigned i = 0; i < dims_; ++i) {
      if (!f64(c[i])) return false;
      all_nan = all_nan && std::isnan(c[i]);
    }
    if (all_nan) return out_ += "EMPTY", true;
    out_ += '(';
    position(c);
    out_ += ')';
    return true;
  }

  // A position count and the positions: a line string's body or a ring.
  bool positions(bool ring = false) {
    std::uint32_t n;
    if (!count(n, 8 * dims_)) return false;
    if (n == 0 && !ring) return out_ += "EMPTY", true;
    out_ += '(';
    for (std::uint32_t i = 0; i < n; ++i) {
      double c[3];
      for (unsigned k = 0; k < dims_; ++k) {
        if (!f64(c[k])) return false;
      }
      if (i != 0) out_ += ", ";
      position(c);
    }
    out_ += ')';
    return true;
  }

  void position(const double* c) {
    for (unsigned k = 0; k < dims_; ++k) {
      if (k != 0) out_ += ' ';
      if (c[k] == 0) {
        out_ += '0';  // -0 too: WKT has no signed zero
      } else {
        append_float_text(c[k], out_);
      }
    }
  }

  // A count of elements that need at least `min_bytes` each: more than the
  // input still holds means damaged bytes, caught before any loop runs.
  bool count(std::uint32_t& n, std::size_t min_bytes) {
    return u32(n) && n <= (in_.size() - pos_) / min_bytes;
  }

  bool byte(std::uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    std::memcpy(&v, in_.data() + pos_, 4);
    pos_ += 4;
    if (little_ != (std::endian::native == std::endian::little)) v = __builtin_bswap32(v);
    return true;
  }
  bool f64(double& d) {
    if (in_.size() - pos_ < 8) return false;
    std::uint64_t v;
    std::memcpy(&v, in_.data() + pos_, 8);
    pos_ += 8;
    if (little_ != (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
    d = std::bit_cast<double>(v);
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool little_ = true;
  unsigned dims_;
  std::string& out_;
};

}  // namespace

std::string spatial_value_text(const SpatialValue& value) {
  std::string out;
  if (value.dimensions == 2 || value.dimensions == 3) {
    WktWriter writer(value.wkb.bytes(), value.dimensions, out);
    if (writer.write()) return out;
  }
  return "GEOMETRYCOLLECTION EMPTY";
}

}  // namespace qdb
