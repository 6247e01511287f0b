#include <gtest/gtest.h>

#include <array>

#include "platform/icon.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& px, std::uint32_t size, std::uint32_t x,
                               std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

TEST(WindowIcon, DrawsTheGlyphAt256) {
  const auto px = window_icon(256, 0);
  ASSERT_EQ(px.size(), 256u * 256 * 4);
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255) << "transparent pixel " << i / 4;
  using C = std::array<std::uint8_t, 4>;
  const C background{11, 13, 10, 255}, ink{228, 233, 214, 255}, accent{197, 240, 58, 255};
  EXPECT_EQ(at(px, 256, 0, 0), background);
  EXPECT_EQ(at(px, 256, 40, 51), background);                    // the glyph's empty top-left cell
  EXPECT_EQ(at(px, 256, 40 + 22, 51), ink);                      // row 0, column 1
  EXPECT_EQ(at(px, 256, 40 + 7 * 22, 51 + 6 * 22), accent);      // row 6, column 7
  EXPECT_EQ(at(px, 256, 40 + 176 - 1, 51 + 154 - 1), accent);    // the glyph's last pixel
  EXPECT_EQ(at(px, 256, 40 + 176, 51 + 154 - 1), background);    // just right of it
  EXPECT_EQ(at(px, 256, 39, 51 + 22), background);               // just left of row 1's ink
  EXPECT_EQ(at(px, 256, 40, 51 + 22), ink);
}

TEST(WindowIcon, LeavesTheMarginClearAndSmallSizesWhole) {
  const auto px = window_icon(32, 4);
  EXPECT_EQ(at(px, 32, 3, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(px, 32, 28, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(px, 32, 4, 4)[3], 255);
  // A margin wider than the icon: all transparent, no wrap-around.
  const auto tiny = window_icon(4, 3);
  for (std::uint8_t b : tiny) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace qdb::app
