/*
 * Checks the PNG writer from two sides: single chunks are compared byte by byte, and whole
 * pictures are read back with libpng, a reader that shares no code with the writer. Refused input
 * is matched against its exact error text, which also shows which check came first. The last test
 * walks the chunks of a large file by hand, since a decoder hides how the data was split.
 */
#include <png.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/png_writer.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// What libpng makes of a file: its size and RGBA rows, or its error.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Empty when the read succeeded, so the tests look at this before the size and the pixels.
  std::string error;
};

Decoded decode_with_libpng(const std::vector<std::uint8_t>& file) {
  Decoded d;
  png_image img;
  // The simplified interface of libpng expects a cleared structure with its version set before the
  // first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) {
    // The message is stored inside img, which ends with this function, so it is copied into the
    // result.
    d.error = img.message;
    return d;
  }
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width;
  d.height = img.height;
  // The size follows from width, height and format, so the format must be set first. For RGBA it
  // is width × height × 4 bytes.
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) d.error = img.message;
  png_image_free(&img);
  return d;
}

// Takes int so that letters and numbers can stand in one list; a list of bytes would need casts
// for values that are not constant.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(PngChunk, WritesLengthTypeDataAndCrc) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(write_png_chunk(out, "IEND", {}).has_value());
  // The checksum covers the type and the data but not the length. An IEND chunk has no data, so
  // its last four bytes are the same in every PNG file.
  EXPECT_EQ(out, bytes({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  const std::vector<std::uint8_t> ihdr(13, 0);
  ASSERT_TRUE(write_png_chunk(out, "IHDR", ihdr).has_value());
  // A chunk has 12 bytes besides its data: length, type and checksum, 4 each. Hence 12 for the
  // empty chunk and 13 + 12 = 25 for the header.
  ASSERT_EQ(out.size(), 12u + 25u);
  // Back to back: the first chunk's bytes are untouched.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 12),
            bytes({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 12, out.begin() + 20), bytes({0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'}));
}

TEST(PngChunk, RefusesWhatTheLengthFieldCannotHold) {
  // 2^31 bytes of untouched, unreserved address space: the writer must refuse
  // on the length alone, before reading any of it.
  const std::size_t n = std::size_t{1} << 31;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::vector<std::uint8_t> out = {1, 2, 3};
  auto r = write_png_chunk(out, "IDAT", std::span(static_cast<const std::uint8_t*>(p), n));
  ::munmap(p, n);
  // The mapping is released before this line, because a failed assertion leaves the test at once
  // and would skip a later release.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the IDAT chunk holds 2147483648 bytes; PNG allows at most 2147483647");
  // A refused chunk leaves the output as it was, with no half-written length or type behind the
  // old bytes.
  EXPECT_EQ(out, bytes({1, 2, 3}));
}

TEST(PngEncode, EmptyOrMismatchedPicturesHaveNoPixels) {
  const std::vector<std::uint8_t> four(4 * 4, 0);
  struct Case {
    std::uint32_t w, h;
    std::size_t n;
  };
  // A 2 × 2 picture needs 16 bytes, so both 15 and 17 are refused. The last row has a side exactly
  // at the limit, which is allowed; it must fail for its byte count and not for its size.
  const Case cases[] = {{0, 2, 0}, {2, 0, 0}, {2, 2, 15}, {2, 2, 17}, {kPngSideLimit, 1, 16}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> px(c.n, 0);
    auto r = encode_png(c.w, c.h, px);
    ASSERT_FALSE(r.has_value()) << c.w << "x" << c.h << " " << c.n;
    EXPECT_EQ(r.error(), "The image has no pixels to write.");
  }
}

TEST(PngEncode, ASideAbovePngsLimitIsRefused) {
  // The pixel list is empty, which alone would give the other message. Getting this one shows that
  // the sides are checked before the bytes are counted.
  for (const auto& [w, h] : {std::pair{kPngSideLimit + 1, 1u}, std::pair{1u, 0xFFFFFFFFu}}) {
    auto r = encode_png(w, h, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("The image is {} \u00d7 {} pixels; a PNG side is at most 2147483647.", w, h));
  }
}

TEST(PngEncode, LibpngReadsWhatItWrites) {
  // A 1x1 red pixel: IDAT holds the zlib stream of 0, 255, 0, 0, 255.
  auto one = encode_png(1, 1, bytes({255, 0, 0, 255}));
  ASSERT_TRUE(one.has_value());
  auto d1 = decode_with_libpng(*one);
  ASSERT_EQ(d1.error, "");
  EXPECT_EQ(d1.rgba, bytes({255, 0, 0, 255}));

  // 2x2 with translucency: bytes come back unchanged.
  const auto quad = bytes({255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40});
  auto two = encode_png(2, 2, quad);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(two->begin(), two->begin() + 8), bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10}));
  auto d2 = decode_with_libpng(*two);
  ASSERT_EQ(d2.error, "");
  EXPECT_EQ(d2.width, 2u);
  EXPECT_EQ(d2.height, 2u);
  // The third pixel is blue with an alpha of 0. It must keep its blue, so the writer may neither
  // clear hidden colours nor multiply them by alpha.
  EXPECT_EQ(d2.rgba, quad);

  // A large picture, with noise so the compressed data spans many IDAT
  // chunks, which a reader joins.
  const std::uint32_t w = 3000, h = 2000;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  // A xorshift generator with a fixed start, so each run compresses the same noise. The start must
  // not be 0, since shifts and xors of 0 stay 0 for good.
  std::uint32_t x = 2463534242u;
  for (auto& b : px) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  auto big = encode_png(w, h, px);
  ASSERT_TRUE(big.has_value());
  std::size_t idat = 0;
  // Begins after the 8 bytes of the signature. The condition leaves room for the length and type
  // that the loop body reads.
  for (std::size_t at = 8; at + 8 <= big->size();) {
    // Lengths are stored with the highest byte first, so the four bytes are put together by hand,
    // whatever the byte order of the machine.
    const std::uint32_t len = (std::uint32_t{(*big)[at]} << 24) | ((*big)[at + 1] << 16) | ((*big)[at + 2] << 8) | (*big)[at + 3];
    if (std::memcmp(big->data() + at + 4, "IDAT", 4) == 0) {
      ++idat;
      EXPECT_LE(len, kIdatChunkSize);
    }
    // Skips the data and the 12 bytes of length, type and checksum, which leads to the next chunk.
    at += 12 + len;
  }
  // The picture is 3000 × 2000 × 4 = 24,000,000 bytes of noise, which deflate can hardly shrink,
  // so the data cannot fit into a few chunks.
  EXPECT_GE(idat, 20u);
  auto d3 = decode_with_libpng(*big);
  ASSERT_EQ(d3.error, "");
  EXPECT_EQ(d3.width, w);
  EXPECT_EQ(d3.height, h);
  // Compared inside EXPECT_TRUE, so a mismatch reports a plain false and does not print from two
  // vectors of 24 million bytes.
  EXPECT_TRUE(d3.rgba == px);
}

}  // namespace
}  // namespace qdb::app
