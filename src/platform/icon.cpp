/*
 * Paints the window icon in code: a glyph of 8 by 7 square cells centred on a dark field within a
 * transparent margin, as RGBA bytes, top row first.
 */
#include "platform/icon.h"

#include <array>
#include <cmath>
#include <string_view>

namespace qdb::app {
namespace {

constexpr std::array<std::string_view, 7> kGlyph = {
    ".######.", "##....##", "##....##", "##....##", "##..@@##", "##...@@.", ".#####@@",
};
constexpr std::array<std::uint8_t, 4> kBackground = {11, 13, 10, 255};
constexpr std::array<std::uint8_t, 4> kInk = {228, 233, 214, 255};
constexpr std::array<std::uint8_t, 4> kAccent = {197, 240, 58, 255};
constexpr std::array<std::uint8_t, 4> kClear = {0, 0, 0, 0};

// Guards the unsigned subtraction: a glyph larger than the field starts at the margin instead of
// wrapping round.
std::uint32_t half_or_zero(std::uint32_t a, std::uint32_t b) { return a > b ? (a - b) / 2 : 0; }

}  // namespace

std::vector<std::uint8_t> window_icon(std::uint32_t size, std::uint32_t margin) {
  const std::uint32_t inner = size > 2 * margin ? size - 2 * margin : 0;
  // Size 32 without margin gives 2.8, so cells of 3 pixels; the 24 by 21 glyph then starts at left
  // 4, top 5.
  const float scaled = std::round(static_cast<float>(inner) * 0.7f * 0.125f);  // half away from zero
  std::uint32_t cell = scaled > 0 ? static_cast<std::uint32_t>(scaled) : 0;
  // At this minimum the glyph needs 16 by 14 pixels; in a smaller field its right and bottom are
  // cut off.
  if (cell < 2) cell = 2;
  const std::uint32_t left = margin + half_or_zero(inner, 8 * cell);
  const std::uint32_t top = margin + half_or_zero(inner, 7 * cell);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::array<std::uint8_t, 4>* c = &kBackground;
      if (y < margin || y >= size - margin || x < margin || x >= size - margin) {
        c = &kClear;
      } else if (y >= top && y < top + 7 * cell && x >= left && x < left + 8 * cell) {
        const char g = kGlyph[(y - top) / cell][(x - left) / cell];
        if (g == '#') c = &kInk;
        if (g == '@') c = &kAccent;
      }
      std::copy(c->begin(), c->end(), px.begin() + (static_cast<std::size_t>(y) * size + x) * 4);
    }
  }
  return px;
}

}  // namespace qdb::app
