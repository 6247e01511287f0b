// png_writer.h: PNG files written by the application itself (the graph view's
// "Save image"): the chunk writer and the encoder of an RGBA picture.
// Pure functions over memory; nothing is read or written on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "files/json.h"

namespace qdb::app {

// PNG's own limit on a chunk's length field.
inline constexpr std::uint64_t kPngChunkLimit = 0x7FFFFFFF;
// The largest width or height a PNG header can hold.
inline constexpr std::uint32_t kPngSideLimit = 0x7FFFFFFF;
// The encoder splits the image data into IDAT chunks of at most this size,
// which readers join back.
inline constexpr std::size_t kIdatChunkSize = std::size_t{1} << 20;

// The CRC-32 of ISO 3309 / ITU-T V.42 over a chunk's type and data, as the
// chunk's last four bytes hold it.
std::uint32_t png_chunk_crc(std::string_view type, std::span<const std::uint8_t> data);

// Appends one chunk: the data length (32-bit big-endian), the four type bytes,
// the data, and the CRC of type and data. Refuses data longer than
// kPngChunkLimit, leaving the buffer unchanged.
Fallible<> write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                           std::span<const std::uint8_t> data);

// The PNG file of an RGBA picture (4 bytes a pixel, rows from the top): the
// signature, IHDR (8-bit RGBA, no interlace), the rows with filter 0
// compressed as one zlib stream at level 6 and cut into IDAT chunks of at
// most kIdatChunkSize, and IEND. An empty picture or a
// byte count other than width x height x 4 fails with "The image has no
// pixels to write."; a side above kPngSideLimit fails naming the size.
Fallible<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba);

}  // namespace qdb::app
