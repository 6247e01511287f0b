// The shape encodings pinned by files: WKB in both byte orders for every kind,
// the EWKB header, and the WKT read-write table.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;

// Reads two hex digits per byte, so "0104" gives {1, 4}. An odd digit at the end is dropped,
// because the loop needs i + 1 in range; std::stoi throws on a pair with no hex number in it.
B from_hex(std::string_view hex) {
  B out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The lines of a golden text table split at " | ", comments skipped.
std::vector<std::vector<std::string>> table(const std::string& name) {
  // A file that cannot be opened gives no rows, and a test looping over them would pass without
  // checking a thing; hence the ASSERT_FALSE(rows.empty()) in the callers.
  std::ifstream in(testing::golden_path(name));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t bar = line.find(" | ", at);
      // The last field runs to the end of the line. For "a | b", bar is 1, the first field is "a",
      // and at moves to 4, past the three-character separator.
      fields.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 3;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(ShapeFormat, EveryKindInBothByteOrders) {
  const auto rows = table("spatial/wkb_kinds.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const B little = from_hex(row[1]);
    const B big = from_hex(row[2]);
    auto text = wkt_read(row[0]);
    ASSERT_TRUE(text) << row[0] << ": " << error_of(text);
    B written;
    wkb_write(text->shape, text->dimensions, std::nullopt, written);
    // The writer must produce the little-endian column; the big-endian one is only read. Both must
    // come back as the text in the first column, so that text has to be spelled just as wkt_write
    // prints it.
    EXPECT_EQ(written, little) << row[0];
    for (const B* bytes : {&little, &big}) {
      auto read = wkb_read(*bytes);
      ASSERT_TRUE(read) << row[0] << ": " << error_of(read);
      EXPECT_EQ(read->dimensions, text->dimensions) << row[0];
      EXPECT_EQ(wkt_write(read->shape, read->dimensions), row[0]);
    }
  }
}

TEST(ShapeFormat, EmptyPointAndEwkbHeader) {
  Shape empty;
  B out;
  wkb_write(empty, 2, std::nullopt, out);
  // One byte order byte, four type bytes and two 8-byte ordinates make 21, so an empty point still
  // takes the room of its coordinates.
  EXPECT_EQ(out.size(), 21u);
  testing::expect_golden("spatial/empty_point.wkb", out);

  auto mp = wkt_read("MULTIPOINT Z ((1 2 3), (4 5 6))");
  ASSERT_TRUE(mp);
  out.clear();
  wkb_write(mp->shape, 3, 4979, out);
  testing::expect_golden("spatial/multipoint_z_4979.ewkb", out);
  // Little-endian type 0xA0000004 is multipoint (4) with the EWKB flags for Z (0x80000000) and
  // SRID (0x20000000); 0x1373 is 4979. A four-byte member count follows, so the first member
  // starts at byte 13 with ISO type 0x3E9, that is 1001, a point with Z.
  EXPECT_EQ(B(out.begin(), out.begin() + 9), (B{0x01, 0x04, 0x00, 0x00, 0xA0, 0x73, 0x13, 0x00, 0x00}));
  // Members carry ISO codes and no SRID, inside an EWKB root too.
  EXPECT_EQ(B(out.begin() + 13, out.begin() + 18), (B{0x01, 0xE9, 0x03, 0x00, 0x00}));
  auto back = wkb_read(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->srid, 4979);
  EXPECT_EQ(wkt_write(back->shape, back->dimensions), "MULTIPOINT Z ((1 2 3), (4 5 6))");
}

TEST(ShapeFormat, WktReadWriteTable) {
  const auto rows = table("spatial/wkt_round_trip.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    auto read = wkt_read(row[0]);
    ASSERT_TRUE(read) << row[0] << ": " << error_of(read);
    EXPECT_EQ(read->srid.has_value(), row[0].find("SRID") != std::string::npos ||
                                          row[0].find("srid") != std::string::npos) << row[0];
    const std::string written = wkt_write(read->shape, read->dimensions);
    EXPECT_EQ(written, row[1]) << row[0];
    // The written text reads back to the same shape, bit for bit.
    auto again = wkt_read(written);
    ASSERT_TRUE(again) << written;
    B a, b;
    // Comparing encodings compares ordinates bit by bit. Comparing doubles would not: 0.0 == -0.0
    // holds although their bytes differ.
    wkb_write(read->shape, read->dimensions, std::nullopt, a);
    wkb_write(again->shape, again->dimensions, std::nullopt, b);
    EXPECT_EQ(a, b) << row[0];
  }
}

}  // namespace
}  // namespace qdb
