/*
 * Covers both directions of well-known text: writing stored binary shapes as text, and parsing
 * text into shapes. For the writer, a builder assembles binary input and a helper wraps it in a
 * spatial value, whose text is compared exactly; bytes that cannot be decoded yield an empty
 * collection, as that function returns plain text and no error. For the parser, the tests compare
 * exact error messages, many with a byte position, and probe the limits on depth, counts and size.
 * The last test cuts a valid text at each length and accepts just two kinds of error.
 */
#include "value/wkt.h"

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "value/wkb.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Builds WKB node by node in either byte order.
class Wkb {
 public:
  // Sets the order for what this builder writes. Geometries in the other order come from a second
  // builder and are joined through raw.
  explicit Wkb(bool little = true) : little_(little) {}

  // Writes the order byte and then the type word, so a geometry begins with this call. Flag bits
  // and dimension offsets in the type are passed through unchecked.
  Wkb& header(std::uint32_t type) {
    out_ += static_cast<char>(little_ ? 1 : 0);
    return u32(type);
  }
  Wkb& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // For i = 0 the shift is 0 in little-endian and 24 in big-endian, so the lowest or the
      // highest byte goes first.
      const int shift = little_ ? 8 * i : 8 * (3 - i);
      out_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  Wkb& f64(double d) {
    // Takes the raw bits of the double, which keeps NaN and the sign of zero intact in the input.
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) {
      const int shift = little_ ? 8 * i : 8 * (7 - i);
      out_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  // Writes ordinates without a count in front. The same call therefore serves XY and XYZ, and
  // callers write the number of positions with u32 first: three XY positions are u32(3) and six
  // numbers.
  Wkb& coords(std::initializer_list<double> ds) {
    for (double d : ds) f64(d);
    return *this;
  }
  // A node written in the other byte order inside this one.
  Wkb& raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
  }
  Wkb& order(bool little) {
    little_ = little;
    return *this;
  }
  // Returns a copy, so the bytes outlive the temporary builder they are usually taken from.
  std::string bytes() const { return out_; }

 private:
  bool little_;
  std::string out_;
};

// Wraps bytes in a geometry value without validating them, which is what lets damaged input reach
// the writer. Two dimensions get SRID 7203; any other number gets 9157, including the deliberately
// bad 4.
std::string text(const std::string& wkb, std::uint8_t dims = 2) {
  return spatial_value_text(SpatialValue{SpatialDomain::Geometry, dims == 2 ? 7203 : 9157, dims,
                                         SharedBytes(std::string_view(wkb))});
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Wkt, Shapes) {
  struct Case {
    std::string wkb;
    std::uint8_t dims;
    std::string_view wkt;
  };
  // Both ways of marking Z, ISO 1001 and the EWKB flag 0x80000000, give the same text, and an
  // embedded SRID leaves no trace in it. Negative zero is written as 0, unlike in the text of a
  // plain float. Numbers have no exponent, so 1e-7 becomes 0.0000001. Members of a MULTI shape
  // appear without their type name, while members of a collection keep theirs together with their
  // own Z. An empty member is written as EMPTY inside the list and is not skipped.
  const Case cases[] = {
      {Wkb().header(1).coords({1, 2}).bytes(), 2, "POINT (1 2)"},
      {Wkb(false).header(1).coords({1.5, -2}).bytes(), 2, "POINT (1.5 -2)"},
      {Wkb().header(1).coords({-0.0, 0.1 + 0.2}).bytes(), 2, "POINT (0 0.30000000000000004)"},
      {Wkb().header(1).coords({1e21, 1e-7}).bytes(), 2, "POINT (1000000000000000000000 0.0000001)"},
      {Wkb().header(1).coords({kNaN, kNaN}).bytes(), 2, "POINT EMPTY"},
      {Wkb().header(1001).coords({1, 2, 3}).bytes(), 3, "POINT Z (1 2 3)"},
      {Wkb().header(0x80000001).coords({1, 2, 3}).bytes(), 3, "POINT Z (1 2 3)"},
      {Wkb().header(0x20000001).u32(4326).coords({1, 2}).bytes(), 2, "POINT (1 2)"},
      {Wkb().header(1001).coords({kNaN, kNaN, kNaN}).bytes(), 3, "POINT Z EMPTY"},
      {Wkb().header(2).u32(3).coords({0, 0, 1, 1, 2, 0}).bytes(), 2, "LINESTRING (0 0, 1 1, 2 0)"},
      {Wkb().header(2).u32(0).bytes(), 2, "LINESTRING EMPTY"},
      {Wkb().header(3).u32(2).u32(4).coords({0, 0, 4, 0, 4, 4, 0, 0}).u32(4).coords({1, 1, 2, 1, 2, 2, 1, 1}).bytes(), 2,
       "POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))"},
      {Wkb().header(3).u32(0).bytes(), 2, "POLYGON EMPTY"},
      {Wkb().header(4).u32(2).raw(Wkb().header(1).coords({1, 2}).bytes())
           .raw(Wkb(false).header(1).coords({3, 4}).bytes()).bytes(), 2,
       "MULTIPOINT ((1 2), (3 4))"},
      {Wkb().header(4).u32(2).raw(Wkb().header(1).coords({kNaN, kNaN}).bytes())
           .raw(Wkb().header(1).coords({1, 2}).bytes()).bytes(), 2,
       "MULTIPOINT (EMPTY, (1 2))"},
      {Wkb().header(5).u32(2).raw(Wkb().header(2).u32(2).coords({0, 0, 1, 1}).bytes())
           .raw(Wkb().header(2).u32(0).bytes()).bytes(), 2,
       "MULTILINESTRING ((0 0, 1 1), EMPTY)"},
      {Wkb().header(1006).u32(1)
           .raw(Wkb().header(1003).u32(1).u32(4).coords({0, 0, 1, 1, 0, 2, 0, 1, 3, 0, 0, 1}).bytes()).bytes(), 3,
       "MULTIPOLYGON Z (((0 0 1, 1 0 2, 0 1 3, 0 0 1)))"},
      {Wkb().header(7).u32(0).bytes(), 2, "GEOMETRYCOLLECTION EMPTY"},
      {Wkb().header(7).u32(2).raw(Wkb().header(1).coords({1, 2}).bytes())
           .raw(Wkb().header(7).u32(1).raw(Wkb().header(2).u32(2).coords({0, 0, 1, 1}).bytes()).bytes()).bytes(), 2,
       "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))"},
      {Wkb().header(1007).u32(1).raw(Wkb().header(1001).coords({1, 2, 3}).bytes()).bytes(), 3,
       "GEOMETRYCOLLECTION Z (POINT Z (1 2 3))"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.wkb, c.dims), c.wkt) << c.wkt;
}

TEST(Wkt, NestingToTheStoredLimit) {
  // The innermost point at depth 32 is the deepest a stored shape may hold.
  std::string wkb = Wkb().header(1).coords({1, 2}).bytes();
  std::string expected = "POINT (1 2)";
  for (int i = 0; i < 32; ++i) {
    // A collection of one is just a 9-byte prefix, so putting it in front of the bytes nests them
    // one level deeper. The expected text grows in step.
    wkb = Wkb().header(7).u32(1).bytes() + wkb;
    expected = "GEOMETRYCOLLECTION (" + expected + ")";
  }
  EXPECT_EQ(text(wkb), expected);
  // One level more makes the whole text fall back to an empty collection; the outer levels are not
  // written on their own.
  EXPECT_EQ(text(Wkb().header(7).u32(1).bytes() + wkb), "GEOMETRYCOLLECTION EMPTY");
}

TEST(Wkt, DamagedBytesGiveAnEmptyCollection) {
  std::string deep = Wkb().header(1).coords({1, 2}).bytes();
  // Forty levels is well past the 32 that are allowed, so the whole shape has to be given up.
  for (int i = 0; i < 40; ++i) deep = Wkb().header(7).u32(1).bytes() + deep;
  const std::string point = Wkb().header(1).coords({1, 2}).bytes();
  struct Case {
    std::string_view what;
    std::string wkb;
    std::uint8_t dims;
  };
  // The damage covers the structure (order byte, cut or surplus bytes, counts larger than the
  // input), the type word (0 and 8, M, unknown flags, ISO and EWKB Z together) and disagreement
  // with the value itself, as when XYZ bytes come with two dimensions. 0x800003E9 is ISO type 1001
  // with the EWKB Z bit also set. The last case has sound bytes, and the value's dimension count
  // of 4 alone causes the fallback.
  const Case cases[] = {
      {"empty input", "", 2},
      {"bad byte order", Wkb().header(1).coords({1, 2}).bytes().replace(0, 1, "\x02"), 2},
      {"truncated ordinate", point.substr(0, point.size() - 1), 2},
      {"trailing byte", point + "x", 2},
      {"unknown type", Wkb().header(8).bytes(), 2},
      {"type zero", Wkb().header(0).bytes(), 2},
      {"M dimension", Wkb().header(2001).coords({1, 2, 3}).bytes(), 2},
      {"EWKB M flag", Wkb().header(0x40000001).coords({1, 2, 3}).bytes(), 2},
      {"undefined flag", Wkb().header(0x10000001).coords({1, 2}).bytes(), 2},
      {"ISO and EWKB Z", Wkb().header(0x800003E9).coords({1, 2, 3}).bytes(), 3},
      {"layout differs from the value", Wkb().header(1001).coords({1, 2, 3}).bytes(), 2},
      {"count beyond the input", Wkb().header(2).u32(0xFFFFFFFF).coords({1, 2}).bytes(), 2},
      {"ring count beyond the input", Wkb().header(3).u32(1000).bytes(), 2},
      {"member count beyond the input", Wkb().header(7).u32(0x7FFFFFFF).raw(point).bytes(), 2},
      {"multipoint holding a line", Wkb().header(4).u32(1).raw(Wkb().header(2).u32(0).bytes()).bytes(), 2},
      {"nesting beyond the limit", deep, 2},
      {"bad value dimensions", point, 4},
  };
  // The expected text is the same for every case, so the label is what tells a failure apart.
  for (const auto& c : cases) EXPECT_EQ(text(c.wkb, c.dims), "GEOMETRYCOLLECTION EMPTY") << c.what;
}

// Maps success to "<ok>" so that one table can list both accepted and refused texts.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Reserves the exact final size, since the limit tests build strings of several million
  // characters and would otherwise regrow them repeatedly.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Wkt, ReadRefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count bytes from zero and point at the start of the offending token: in "POINT (1 2
  // 3)" the unexpected 3 is at byte 11, and in "POINT (1 1.2.3)" the bad ordinate starts at 9. A
  // type name is read as a whole word and reported in upper case, so POINTZ is an unknown type and
  // not POINT with Z. A vertical tab is not accepted as white space. Ordinates that are well
  // formed but too large are a geometry error and not a syntax error: -0.00001e314 is -1e309,
  // beyond the range of a double although the digits look small.
  const Case cases[] = {
      {"", "Spatial.InvalidText: expected geometry type"},
      {"(1 2)", "Spatial.InvalidText: expected geometry type"},
      {"POINTZ (1 2 3)", "Spatial.UnsupportedOperation: geometry type POINTZ"},
      {"circle (1 2)", "Spatial.UnsupportedOperation: geometry type CIRCLE"},
      {"POINT ZM (1 2 3 4)", "Spatial.UnsupportedDimension: M and ZM are unsupported"},
      {"POINT M (1 2 3)", "Spatial.UnsupportedDimension: M and ZM are unsupported"},
      {"POINT (1 2 3)", "Spatial.InvalidText: expected ')' at byte 11"},
      {"POINT (1,2)", "Spatial.InvalidText: ordinates require whitespace"},
      {"POINT 1 2", "Spatial.InvalidText: expected '(' at byte 6"},
      {"POINT (1 2", "Spatial.InvalidText: expected ')' at byte 10"},
      {"LINESTRING (1 2; 3 4)", "Spatial.InvalidText: expected ')' at byte 15"},
      {"LINESTRING ()", "Spatial.InvalidText: invalid ordinate at byte 12"},
      {"GEOMETRYCOLLECTION (POINT Z (1 2 3))", "Spatial.DimensionMismatch: mixed WKT layouts"},
      {"GEOMETRYCOLLECTION (1 2)", "Spatial.InvalidText: expected geometry type"},
      {"MULTIPOINT ((1 2)", "Spatial.InvalidText: expected ')' at byte 17"},
      {"MULTIPOINT (POINT (1 2))", "Spatial.InvalidText: invalid ordinate at byte 12"},
      {"POINT(1 2) x", "Spatial.InvalidText: trailing WKT tokens"},
      {"POINT(1 2)\v", "Spatial.InvalidText: trailing WKT tokens"},
      {"SRID= 4326;POINT(1 2)", "Spatial.InvalidText: invalid SRID"},
      {"SRID=4326 ;POINT(1 2)", "Spatial.InvalidText: invalid SRID"},
      {"SRID=-1;POINT(1 2)", "Spatial.InvalidText: invalid SRID"},
      {"SRID=;POINT(1 2)", "Spatial.InvalidText: invalid SRID"},
      {"SRID=2147483648;POINT(1 2)", "Spatial.InvalidText: invalid SRID"},
      {"SRID:4326;POINT(1 2)", "Spatial.InvalidText: expected '=' at byte 4"},
      {"SRID=4326,POINT(1 2)", "Spatial.InvalidText: expected ';' at byte 9"},
      {"SRID", "Spatial.InvalidText: expected '=' at byte 4"},
      {"POINT (. 1)", "Spatial.InvalidText: invalid ordinate at byte 7"},
      {"POINT (1e 1)", "Spatial.InvalidText: invalid ordinate at byte 7"},
      {"POINT (1 1.2.3)", "Spatial.InvalidText: invalid ordinate at byte 9"},
      {"POINT (--1 1)", "Spatial.InvalidText: invalid ordinate at byte 7"},
      {"POINT (1 +)", "Spatial.InvalidText: invalid ordinate at byte 9"},
      {"POINT (inf 1)", "Spatial.InvalidText: invalid ordinate at byte 7"},
      {"POINT (NaN 1)", "Spatial.InvalidText: invalid ordinate at byte 7"},
      {"POINT (1e999 1)", "Spatial.InvalidGeometry: non-finite ordinate"},
      {"POINT (1 -0.00001e314)", "Spatial.InvalidGeometry: non-finite ordinate"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(wkt_read(c.text)), c.error) << c.text;
  // The largest signed 32-bit number is still a readable SRID; the table above refuses the next
  // one, 2147483648.
  EXPECT_EQ(wkt_read("SRID=2147483647;POINT(1 2)")->srid, 2147483647);
  // Type names are matched without regard to case.
  EXPECT_EQ(wkt_read("SRID=4326;point(1 2)")->srid, 4326);
}

// Hostile text stops at its limit, before it can take memory beyond its size.
TEST(Wkt, ReadKeepsItsLimits) {
  std::string deep = "POINT (1 2)";
  // After 32 passes the point lies 32 levels below the root, the deepest nesting that still
  // parses.
  for (int i = 0; i < 32; ++i) deep = "GEOMETRYCOLLECTION (" + deep + ")";
  EXPECT_TRUE(wkt_read(deep));
  EXPECT_EQ(error_of(wkt_read("GEOMETRYCOLLECTION (" + deep + ")")),
            "Spatial.LimitExceeded: component count or depth");
  // Opening brackets alone never recurse past the limit.
  EXPECT_EQ(error_of(wkt_read(repeat("GEOMETRYCOLLECTION (", 100000))),
            "Spatial.LimitExceeded: component count or depth");

  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // 99,998 repeats plus the closing "1 2" make 99,999 members, and the root brings the count to
  // exactly 100,000.
  const std::string points = repeat("1 2, ", 99998);
  const std::string rings = repeat("EMPTY, ", 99998);
  // Rings draw on the same allowance as components. In the MULTIPOLYGON case 99,998 empty members,
  // one real member and the root use up the 100,000 that the first case shows to be allowed, so a
  // single ring is already one too many. The line of 1,000,001 positions is about 4 million bytes,
  // so it meets the coordinate limit before the byte limit. The last text is a valid point
  // followed by 16 MiB of spaces, refused for its length alone.
  const Case cases[] = {
      // The root counts one, each member one.
      {"99,999 members", "MULTIPOINT (" + points + "1 2)", "<ok>"},
      {"100,000 members", "MULTIPOINT (" + points + "1 2, 3 4)", "Spatial.LimitExceeded: component count"},
      {"100,000 rings", "POLYGON (" + repeat("(0 0), ", 99999) + "(0 0))", "Spatial.LimitExceeded: ring count"},
      {"ring and member count alike", "MULTIPOLYGON (" + rings + "((0 0)))", "Spatial.LimitExceeded: ring count"},
      {"1,000,001 positions", "LINESTRING (" + repeat("1 2,", 1000000) + "1 2)",
       "Spatial.LimitExceeded: coordinate count"},
      {"above 16 MiB", "POINT (1 2)" + std::string(16777216, ' '), "Spatial.LimitExceeded: WKT byte limit"},
  };
  // Prints the label instead of the text, which can be megabytes long.
  for (const auto& c : cases) EXPECT_EQ(error_of(wkt_read(c.text)), c.error) << c.what;
}

// Every prefix of a valid text fails cleanly: a syntax error, or a keyword cut
// into a word that names no geometry.
TEST(Wkt, EveryTruncationFails) {
  // Packs many forms into one text: an SRID prefix, members with and without their own Z under a Z
  // collection, and a MULTIPOINT mixing a bare position, a bracketed one and EMPTY. The final
  // bracket closes the collection, so no shorter prefix is complete.
  const std::string text =
      "SRID=4326;GEOMETRYCOLLECTION Z (POINT (1 2 3), MULTIPOINT (1 2 3, (4 5 6), EMPTY), "
      "POLYGON Z ((0 0 0, 1 0 0, 1 1 0, 0 0 0)), MULTILINESTRING ((0 0 0, 1 1 1)))";
  // Without this check, a text that is invalid as a whole would let the loop below pass for the
  // wrong reason.
  ASSERT_TRUE(wkt_read(text));
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto r = wkt_read(std::string_view(text).substr(0, n));
    // Ends the test at the first prefix that parses, because reading the error of a successful
    // result is not valid.
    ASSERT_FALSE(r) << n;
    const std::string e = r.error().text();
    // The second form is needed for cuts inside a type name: "SRID=4326;GEO" is well formed up to
    // a word that is no geometry type.
    EXPECT_TRUE(e.starts_with("Spatial.InvalidText: ") || e.starts_with("Spatial.UnsupportedOperation: geometry type "))
        << n << ": " << e;
  }
}

}  // namespace
}  // namespace qdb
