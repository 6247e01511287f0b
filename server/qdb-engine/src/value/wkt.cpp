/*
 * Parses well-known text, with an optional "SRID=n;" prefix, into a Shape tree and writes such a
 * tree back as text. wkt_read checks the byte limit and runs a WktReader, a recursive descent
 * parser whose methods share one cursor and the running totals of components and coordinates. The
 * writers go through write_shape, which adds the keyword, and write_body, which adds the
 * coordinates; both report whether the text stayed within a limit. spatial_value_text joins the
 * two encodings by decoding stored WKB and writing it as text.
 */
#include "value/wkt.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "value/float_text.h"
#include "value/wkb.h"

namespace qdb {

namespace {

Unexpected fail(SpatialErrorKind kind, std::string_view message) { return Unexpected(spatial_error(kind, message)); }

// Plain ASCII tests, which unlike the <cctype> functions do not depend on the locale and accept
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ordinate_byte(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

// Whether the token is: sign? (digits "."? digits?) with a digit somewhere,
// then an optional exponent of "e", sign? and digits.
bool has_ordinate_form(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+"
  // fail.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over makes the token invalid, such as the "-2" of "1-2" or the second point of
  // "1.2.3".
  return i == t.size();
}

// Whether a well-formed token whose conversion ran out of range is too large
// rather than too small: the decimal exponent of its first non-zero digit.
bool overflows(std::string_view t) {
  // Needs a token that has_ordinate_form accepted: t[0] must exist, and so must a digit after an
  // "e". For "0.001e400" there is 1 integer digit and the first non-zero digit has index 3, so the
  // exponent is 1 - 3 - 1 + 400 = 397 and the value is too large. For "1e-400" it is -400, too
  // small.
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  std::int64_t int_digits = 0, first = -1, index = 0;
  bool point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++int_digits;
    if (first < 0 && t[i] != '0') first = index;
    ++index;
  }
  if (first < 0) return false;
  std::int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    // Stopping once exp reaches 100000000 keeps it below 10^9, so a very long exponent cannot
    // overflow the integer.
    for (; i < t.size() && exp < 100000000; ++i) exp = exp * 10 + (t[i] - '0');
    if (negative) exp = -exp;
  }
  return int_digits - first - 1 + exp > 0;
}

// The order matters: a keyword's index plus one is its WKB geometry code, and keyword_of goes back
// from code to keyword the same way.
constexpr std::string_view kKeywords[] = {
    "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION",
};

// Serves one read() call, since the cursor and totals are not reset. It holds a view, so the text
// must outlive it.
class WktReader {
 public:
  explicit WktReader(std::string_view in) : in_(in) {}

  Result<WktShape> read() {
    WktShape out;
    // word() has already moved the cursor, so without the prefix it goes back to the start for
    // geometry() to read the type keyword.
    if (upper(word()) == "SRID") {
      out.srid = QDB_TRY(prefix());
    } else {
      pos_ = 0;
    }
    out.shape = QDB_TRY(geometry(0, 0, out.dimensions));
    skip_space();
    if (pos_ != in_.size()) return fail(SpatialErrorKind::InvalidText, "trailing WKT tokens");
    return out;
  }

 private:
  void skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  }
  // The next run of letters after whitespace, consumed; empty when none.
  std::string_view word() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_letter(in_[pos_])) ++pos_;
    return in_.substr(start, pos_ - start);
  }
  std::string_view peek_word() {
    const std::size_t at = pos_;
    const std::string_view w = word();
    pos_ = at;
    return w;
  }
  static std::string upper(std::string_view w) {
    std::string u(w);
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }
  // The offset reported is where the cursor stands, which in expect() and next_in_list() is after
  // any whitespace.
  Unexpected expected(char c) const {
    return fail(SpatialErrorKind::InvalidText, fmt::format("expected '{}' at byte {}", c, pos_));
  }
  Result<void> expect(char c) {
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != c) return expected(c);
    ++pos_;
    return {};
  }
  // After a list element: true when another follows, false at the list's end.
  Result<bool> next_in_list() {
    skip_space();
    // Both branches step over the character they found. The closing parenthesis is thus already
    // consumed on false, and callers must not expect it again. After a trailing comma the next
    // element is parsed and fails.
    if (pos_ < in_.size() && in_[pos_] == ',') return ++pos_, true;
    if (pos_ < in_.size() && in_[pos_] == ')') return ++pos_, false;
    return expected(')');
  }
  bool take_empty() {
    // A whole run of letters is compared, so "EMPTYX" does not match. On a mismatch the cursor
    // returns to where it was, before any whitespace.
    const std::size_t at = pos_;
    if (upper(word()) == "EMPTY") return true;
    pos_ = at;
    return false;
  }

  // "=", the decimal SRID with nothing else up to ";", then ";".
  Result<std::int32_t> prefix() {
    QDB_TRY(expect('='));
    const std::size_t start = pos_;
    // Whitespace is gathered into the run only to be refused: "SRID= 4326;" is reported as an
    // invalid SRID rather than as a missing ";". Signs are not gathered, so no negative SRID gets
    // through, and from_chars turns down numbers above 2147483647.
    bool space = false;
    while (pos_ < in_.size() && (is_digit(in_[pos_]) || is_space(in_[pos_]))) space |= is_space(in_[pos_++]);
    const std::string_view run = in_.substr(start, pos_ - start);
    std::int32_t srid = 0;
    const auto r = std::from_chars(run.data(), run.data() + run.size(), srid);
    if (run.empty() || space || r.ec != std::errc() || r.ptr != run.data() + run.size()) {
      return fail(SpatialErrorKind::InvalidText, "invalid SRID");
    }
    if (pos_ >= in_.size() || in_[pos_] != ';') return expected(';');
    ++pos_;
    return srid;
  }

  // One tagged geometry; `inherited` is a collection's layout (0 at the root).
  Result<Shape> geometry(std::uint32_t depth, std::uint8_t inherited, std::uint8_t& dims_out) {
    // Counts this geometry and bounds the recursion before anything is parsed.
    if (++components_ > kMaxShapeComponents || depth > kMaxShapeDepth) {
      return fail(SpatialErrorKind::LimitExceeded, "component count or depth");
    }
    const std::string_view w = word();
    if (w.empty()) return fail(SpatialErrorKind::InvalidText, "expected geometry type");
    const std::string keyword = upper(w);
    std::size_t kind = 0;
    while (kind < std::size(kKeywords) && kKeywords[kind] != keyword) ++kind;
    if (kind == std::size(kKeywords)) return fail(SpatialErrorKind::UnsupportedOperation, "geometry type " + keyword);
    // "POLYGON" has index 2 and gets code 3.
    const std::uint32_t code = static_cast<std::uint32_t>(kind) + 1;

    // A member without a dimension word takes its collection's layout, so a plain POINT inside a Z
    // collection needs three ordinates. The reverse, Z inside a two-dimensional collection, is
    // refused below.
    std::uint8_t dims = inherited != 0 ? inherited : 2;
    const std::size_t at = pos_;
    // The dimension must be a word of its own: "POINTZ" has already failed as an unknown keyword.
    // Any other word here, such as EMPTY, is given back by resetting the cursor.
    const std::string dim_word = upper(word());
    if (dim_word == "ZM" || dim_word == "M") {
      return fail(SpatialErrorKind::UnsupportedDimension, "M and ZM are unsupported");
    } else if (dim_word == "Z") {
      if (inherited == 2) return fail(SpatialErrorKind::DimensionMismatch, "mixed WKT layouts");
      dims = 3;
    } else {
      pos_ = at;
    }
    dims_out = dims;

    Shape s;
    switch (code) {
      case 1: s.kind = Shape::Kind::Point; break;
      case 2: s.kind = Shape::Kind::LineString; break;
      case 3: s.kind = Shape::Kind::Polygon; break;
      default:
        s.kind = Shape::Kind::Collection;
        s.collection = code;
        break;
    }
    // Tested after the kind is set, so an empty geometry keeps its type. This is also the only way
    // to write one: "()" fails below, because each list needs a first element.
    if (take_empty()) return s;
    switch (code) {
      case 1:
        QDB_TRY(expect('('));
        s.point = QDB_TRY(coord(dims));
        QDB_TRY(expect(')'));
        return s;
      case 2: s.line = QDB_TRY(position_list(dims)); return s;
      case 3: s.rings = QDB_TRY(polygon_body(dims)); return s;
      // Members here are complete geometries with their own keywords, and geometry() counts each
      // one itself.
      case kGeometryCollection:
        QDB_TRY(expect('('));
        do {
          std::uint8_t member_dims = 0;
          s.members.push_back(QDB_TRY(geometry(depth + 1, dims, member_dims)));
        } while (QDB_TRY(next_in_list()));
        return s;
      default:
        QDB_TRY(expect('('));
        do {
          // member() does not count, so the parts of a multipart are added to the component total
          // here, EMPTY ones included.
          if (++components_ > kMaxShapeComponents) return fail(SpatialErrorKind::LimitExceeded, "component count");
          s.members.push_back(QDB_TRY(member(code, dims)));
        } while (QDB_TRY(next_in_list()));
        return s;
    }
  }

  // A multipart member: EMPTY or the member kind's body, without keyword.
  Result<Shape> member(std::uint32_t code, std::uint8_t dims) {
    Shape m;
    m.kind = code == kMultiPoint ? Shape::Kind::Point
             : code == kMultiLineString ? Shape::Kind::LineString
                                        : Shape::Kind::Polygon;
    if (take_empty()) return m;
    if (code == kMultiPoint) {
      skip_space();
      // Accepts both common spellings, "MULTIPOINT (1 2, 3 4)" and "MULTIPOINT ((1 2), (3 4))".
      // The choice is made for each point, so the two may be mixed in one list.
      const bool wrapped = pos_ < in_.size() && in_[pos_] == '(';
      if (wrapped) ++pos_;
      m.point = QDB_TRY(coord(dims));
      if (wrapped) QDB_TRY(expect(')'));
    } else if (code == kMultiLineString) {
      m.line = QDB_TRY(position_list(dims));
    } else {
      m.rings = QDB_TRY(polygon_body(dims));
    }
    return m;
  }

  Result<std::vector<std::vector<Coord>>> polygon_body(std::uint8_t dims) {
    QDB_TRY(expect('('));
    std::vector<std::vector<Coord>> rings;
    do {
      // Rings count as components, as they do in the WKB reader, so both forms share the limit.
      if (++components_ > kMaxShapeComponents) return fail(SpatialErrorKind::LimitExceeded, "ring count");
      rings.push_back(QDB_TRY(position_list(dims)));
    } while (QDB_TRY(next_in_list()));
    return rings;
  }

  Result<std::vector<Coord>> position_list(std::uint8_t dims) {
    QDB_TRY(expect('('));
    std::vector<Coord> cs;
    // There is no closing expect(')'), because next_in_list() consumes it when it returns false.
    do {
      cs.push_back(QDB_TRY(coord(dims)));
    } while (QDB_TRY(next_in_list()));
    return cs;
  }

  // Reads exactly dims ordinates and leaves z at 0 for two. A surplus one, as in "1 2 3" read with
  // two dimensions, is caught by the caller, which finds a digit where "," or ")" must stand.
  Result<Coord> coord(std::uint8_t dims) {
    if (++coordinates_ > kMaxShapeCoordinates) return fail(SpatialErrorKind::LimitExceeded, "coordinate count");
    double v[3] = {0, 0, 0};
    for (unsigned k = 0; k < dims; ++k) {
      // ordinate() would skip missing whitespace silently, so it is demanded here first.
      if (k != 0 && (pos_ >= in_.size() || !is_space(in_[pos_]))) {
        return fail(SpatialErrorKind::InvalidText, "ordinates require whitespace");
      }
      v[k] = QDB_TRY(ordinate());
    }
    return Coord{v[0], v[1], v[2]};
  }

  Result<double> ordinate() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_ordinate_byte(in_[pos_])) ++pos_;
    std::string_view token = in_.substr(start, pos_ - start);
    if (!has_ordinate_form(token)) {
      return fail(SpatialErrorKind::InvalidText, fmt::format("invalid ordinate at byte {}", start));
    }
    // The sign is noted before the token is trimmed, for use when the value underflows.
    const bool negative = token[0] == '-';
    if (token[0] == '+') token.remove_prefix(1);  // from_chars takes no "+"
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars reports values too large and too small with the same code, so overflows() tells
    // them apart: "1e400" is an error, while "-1e-400" becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(token)) return fail(SpatialErrorKind::InvalidGeometry, "non-finite ordinate");
      return negative ? -0.0 : 0.0;  // below the least subnormal
    }
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      return fail(SpatialErrorKind::InvalidText, fmt::format("invalid ordinate at byte {}", start));
    }
    if (!std::isfinite(d)) return fail(SpatialErrorKind::InvalidGeometry, "non-finite ordinate");
    return d;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // Geometries, multipart members and polygon rings together, over the whole text.
  std::uint32_t components_ = 0;
  std::uint32_t coordinates_ = 0;
};

void append_ordinate(double v, std::string& out) {
  if (v == 0) {
    out += '0';  // -0 too: WKT has no signed zero
    return;
  }
  append_float_text(v, out);
}

void append_position(const Coord& c, std::uint8_t dims, std::string& out) {
  append_ordinate(c.x, out);
  out += ' ';
  append_ordinate(c.y, out);
  if (dims == 3) {
    out += ' ';
    append_ordinate(c.z, out);
  }
}

// Returns false as soon as the text passes `limit`, leaving a prefix in out.
bool append_positions(const std::vector<Coord>& cs, std::uint8_t dims, std::size_t limit, std::string& out) {
  out += '(';
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (i != 0) out += ", ";
    append_position(cs[i], dims, out);
    // Tested after each position, so a long line stops soon after the limit instead of being
    // written in full. The limit covers all of out, including text from before the call.
    if (out.size() > limit) return false;
  }
  out += ')';
  return out.size() <= limit;
}

std::string_view keyword_of(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Point: return kKeywords[0];
    case Shape::Kind::LineString: return kKeywords[1];
    case Shape::Kind::Polygon: return kKeywords[2];
    case Shape::Kind::Collection: break;
  }
  // The range test guards the array index: code 5 picks kKeywords[4], "MULTILINESTRING", and any
  // code outside the multipart range is written as "GEOMETRYCOLLECTION".
  return shape.collection >= kMultiPoint && shape.collection <= kMultiPolygon ? kKeywords[shape.collection - 1]
                                                                               : kKeywords[6];
}

}  // namespace

Result<WktShape> wkt_read(std::string_view text) {
  if (text.size() > kMaxWktBytes) return fail(SpatialErrorKind::LimitExceeded, "WKT byte limit");
  return WktReader(text).read();
}

namespace {

// Declared early because write_shape and write_body call each other for nested collections.
bool write_shape(const Shape& shape, std::uint8_t dimensions, std::size_t limit, std::string& out);

// Shapes without content break out of the switch and share the "EMPTY" at the end; the other paths
// return from inside it.
bool write_body(const Shape& shape, std::uint8_t dimensions, std::size_t limit, std::string& out) {
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (!shape.point) break;
      out += '(';
      append_position(*shape.point, dimensions, out);
      out += ')';
      return out.size() <= limit;
    case Shape::Kind::LineString:
      if (shape.line.empty()) break;
      return append_positions(shape.line, dimensions, limit, out);
    case Shape::Kind::Polygon:
      if (shape.rings.empty()) break;
      out += '(';
      for (std::size_t i = 0; i < shape.rings.size(); ++i) {
        if (i != 0) out += ", ";
        if (!append_positions(shape.rings[i], dimensions, limit, out)) return false;
      }
      out += ')';
      return out.size() <= limit;
    case Shape::Kind::Collection:
      if (shape.members.empty()) break;
      out += '(';
      for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if (i != 0) out += ", ";
        // Members of a multipart carry no keyword of their own.
        const bool ok = shape.collection == kGeometryCollection
                            ? write_shape(shape.members[i], dimensions, limit, out)
                            : write_body(shape.members[i], dimensions, limit, out);
        // A false from any level ends the whole walk, leaving the unfinished text in out.
        if (!ok) return false;
      }
      out += ')';
      return out.size() <= limit;
  }
  out += "EMPTY";
  return out.size() <= limit;
}

bool write_shape(const Shape& shape, std::uint8_t dimensions, std::size_t limit, std::string& out) {
  out += keyword_of(shape);
  // The space separates the keyword from "(" or "EMPTY". Members of a geometry collection pass
  // through here too and repeat the Z.
  out += dimensions == 3 ? " Z " : " ";
  return write_body(shape, dimensions, limit, out);
}

// No string can be longer than this, so the size tests hold and the callers below ignore the
// result.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

}  // namespace

// Gives the coordinates or "EMPTY" without the outer keyword and Z; members of a geometry
// collection still carry theirs.
void wkt_body(const Shape& shape, std::uint8_t dimensions, std::string& out) {
  write_body(shape, dimensions, kNoLimit, out);
}

void wkt_write(const Shape& shape, std::uint8_t dimensions, std::string& out) {
  write_shape(shape, dimensions, kNoLimit, out);
}

std::string wkt_write(const Shape& shape, std::uint8_t dimensions) {
  std::string out;
  wkt_write(shape, dimensions, out);
  return out;
}

// On false out holds a cut-off text that may itself be longer than max_bytes, so it must not be
// used as WKT.
bool wkt_write_within(const Shape& shape, std::uint8_t dimensions, std::size_t max_bytes, std::string& out) {
  return write_shape(shape, dimensions, max_bytes, out);
}

std::string spatial_value_text(const SpatialValue& value) {
  auto read = wkb_read(value.wkb.bytes());
  // Bytes that do not decode, or whose layout differs from the value's recorded dimensions, still
  // yield well-formed WKT, so the function needs no way to report failure. An empty collection in
  // the output can therefore also mean unreadable bytes.
  if (!read || read->dimensions != value.dimensions) return "GEOMETRYCOLLECTION EMPTY";
  return wkt_write(read->shape, read->dimensions);
}

}  // namespace qdb
