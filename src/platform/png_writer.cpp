#include "platform/png_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <zlib.h>

namespace qdb::app {
namespace {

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
    const uInt step = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

}  // namespace

std::uint32_t png_chunk_crc(std::string_view type, std::span<const std::uint8_t> data) {
  // zlib's CRC-32 is the one PNG prescribes; its tables are built at compile
  // time, so any thread may call this at any time.
  std::uint32_t crc = crc_update(0, reinterpret_cast<const std::uint8_t*>(type.data()), type.size());
  return crc_update(crc, data.data(), data.size());
}

Fallible<> write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                           std::span<const std::uint8_t> data) {
  if (type.size() != 4) return std::unexpected(fmt::format("a PNG chunk type has 4 bytes, not {}", type.size()));
  if (data.size() > kPngChunkLimit) {
    return std::unexpected(fmt::format("the {} chunk holds {} bytes; PNG allows at most {}", type, data.size(),
                                       kPngChunkLimit));
  }
  out.reserve(out.size() + 12 + data.size());
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, png_chunk_crc(type, data));
  return {};
}

Fallible<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) {
  // PNG's header holds each side as a 31-bit number; a larger one would make
  // a file no reader takes.
  if (width > kPngSideLimit || height > kPngSideLimit) {
    return std::unexpected(
        fmt::format("The image is {} \u00d7 {} pixels; a PNG side is at most {}.", width, height, kPngSideLimit));
  }
  std::uint64_t row_bytes = 0;
  std::uint64_t total = 0;
  if (width == 0 || height == 0 || __builtin_mul_overflow(std::uint64_t{width}, 4u, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, std::uint64_t{height}, &total) || total != rgba.size()) {
    return std::unexpected(std::string(kNoPixels));
  }

  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{64} << 10);
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter set 0, no interlace
  if (auto ok = write_png_chunk(out, "IHDR", ihdr); !ok) return std::unexpected(ok.error());

  // The rows are fed to zlib in place, each behind its filter byte 0 (none),
  // and the stream is cut into IDAT chunks as each chunk-sized buffer fills:
  // no copy of the picture and no buffer of the whole stream is made.
  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) return std::unexpected(std::string(z.msg ? z.msg : "deflateInit failed"));
  std::vector<std::uint8_t> buf(kIdatChunkSize);
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(buf.size());
  std::optional<std::string> failure;
  auto emit = [&] {
    const std::size_t n = buf.size() - z.avail_out;
    if (n == 0) return true;
    if (auto ok = write_png_chunk(out, "IDAT", std::span(buf).first(n)); !ok) {
      failure = ok.error();
      return false;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    return true;
  };
  // Compresses n bytes; with `finish`, ends the stream after them.
  auto feed = [&](const std::uint8_t* p, std::uint64_t n, bool finish) {
    for (;;) {
      const uInt step = n > (std::uint64_t{1} << 30) ? (1u << 30) : static_cast<uInt>(n);
      z.next_in = const_cast<Bytef*>(p);
      z.avail_in = step;
      const bool last = finish && step == n;
      const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && z.avail_out != 0)) {
        failure = z.msg ? z.msg : "deflate failed";
        return false;
      }
      const std::uint64_t used = step - z.avail_in;
      p += used;
      n -= used;
      if (z.avail_out == 0 && !emit()) return false;
      if (last && rc == Z_STREAM_END) return emit();
      if (!last && n == 0 && z.avail_in == 0) return true;
    }
  };
  static constexpr std::uint8_t kFilterNone = 0;
  bool ok = true;
  for (std::uint32_t y = 0; ok && y < height; ++y) {
    ok = feed(&kFilterNone, 1, false) && feed(rgba.data() + y * row_bytes, row_bytes, y + 1 == height);
  }
  deflateEnd(&z);
  if (!ok) return std::unexpected(failure.value_or("deflate failed"));
  if (auto end = write_png_chunk(out, "IEND", {}); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace qdb::app
