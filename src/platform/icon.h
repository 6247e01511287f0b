// icon.h: the window icon, drawn from a 7-row by 8-column glyph kept as
// text ('#' and '@' the two inks, '.' the background) rather than loaded
// from a file. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qdb::app {

// size x size RGBA pixels (4 bytes each), rows top to bottom; the glyph is
// centred in the area inside `margin`, outside which every pixel is
// transparent.
std::vector<std::uint8_t> window_icon(std::uint32_t size, std::uint32_t margin);

}  // namespace qdb::app
