/*
 * Encodes an RGBA image as a complete PNG held in memory. encode_png checks the sizes, puts a
 * filter byte before each row and compresses the picture in a single zlib call. It then passes
 * header, data and end chunks to write_png_chunk, which frames each with its length and CRC.
 * Refusals and zlib errors come back as text in the Fallible result, and the partial output is
 * dropped.
 */
#include "png_writer.h"

#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

namespace qdb::app {
namespace {

// PNG stores integers with the most significant byte first; shifting gives that order on any host.
// 800 is written as 00 00 03 20.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::string_view kNoPixels = "The image has no pixels to write.";

// zlib takes lengths as uInt; feed it in pieces no larger than that.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A piece is at most 1 GiB, which fits uInt. The running CRC carries over, so the split
    // doesn't change the result.
    const uInt step = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

}  // namespace

// Type and data count as one continuous run: the CRC of the type seeds the second call. The length
// field stays out of it.
std::uint32_t png_chunk_crc(std::string_view type, std::span<const std::uint8_t> data) {
  // zlib's CRC-32 is the one PNG prescribes; its tables are built at compile
  // time, so any thread may call this at any time.
  std::uint32_t crc = crc_update(0, reinterpret_cast<const std::uint8_t*>(type.data()), type.size());
  return crc_update(crc, data.data(), data.size());
}

Fallible<> write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                           std::span<const std::uint8_t> data) {
  // Both checks come before the first append, so a refused chunk leaves out unchanged.
  if (type.size() != 4) return std::unexpected(fmt::format("a PNG chunk type has 4 bytes, not {}", type.size()));
  if (data.size() > kPngChunkLimit) {
    return std::unexpected(fmt::format("the {} chunk holds {} bytes; PNG allows at most {}", type, data.size(),
                                       kPngChunkLimit));
  }
  // The 12 bytes of framing are length, type and CRC, four each.
  out.reserve(out.size() + 12 + data.size());
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, png_chunk_crc(type, data));
  return {};
}

Fallible<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) {
  std::uint64_t row_bytes = 0;
  std::uint64_t total = 0;
  // The buffer must hold exactly four bytes per pixel: 3 by 2 pixels need 24. The overflow tests
  // keep huge dimensions from wrapping round to a small total that happens to match.
  if (width == 0 || height == 0 || __builtin_mul_overflow(std::uint64_t{width}, 4u, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, std::uint64_t{height}, &total) || total != rgba.size()) {
    return std::unexpected(std::string(kNoPixels));
  }

  // zlib takes one call's input length as 32 bits; a picture that large
  // (over a billion pixels) is refused rather than cut.
  if (rgba.size() + height > 0xF0000000u) return std::unexpected(std::string("The image is too large to write."));

  // Each row behind its filter byte 0 (none).
  std::vector<std::uint8_t> raw(rgba.size() + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each output row is one byte longer than its source row. At a width of 3, source rows start
    // at 0, 12, 24 and output rows at 0, 13, 26.
    std::uint8_t* dst = raw.data() + y * (row_bytes + 1);
    dst[0] = 0;
    std::memcpy(dst + 1, rgba.data() + y * row_bytes, row_bytes);
  }

  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) return std::unexpected(std::string(z.msg ? z.msg : "deflateInit failed"));
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can take the whole
  // input without an output loop.
  std::vector<std::uint8_t> packed(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t packed_size = z.total_out;
  const std::string error = z.msg ? z.msg : fmt::format("deflate failed ({})", rc);
  // Runs before rc is checked, so the failure path frees zlib's state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(error);
  packed.resize(packed_size);

  std::vector<std::uint8_t> out;
  // Signature 8, IHDR 25 (13 of data plus framing), 12 of framing for each IDAT, and 12 for the
  // empty IEND. The division plus one covers a shorter last piece.
  out.reserve(8 + 25 + packed.size() + (packed.size() / kIdatChunkSize + 1) * 12 + 12);
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter set 0, no interlace
  if (auto ok = write_png_chunk(out, "IHDR", ihdr); !ok) return std::unexpected(ok.error());
  // Decoders join the IDAT data, so a cut may fall anywhere in the compressed stream.
  for (std::size_t at = 0; at < packed.size(); at += kIdatChunkSize) {
    const std::size_t n = std::min(kIdatChunkSize, packed.size() - at);
    if (auto ok = write_png_chunk(out, "IDAT", std::span(packed).subspan(at, n)); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = write_png_chunk(out, "IEND", {}); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace qdb::app
