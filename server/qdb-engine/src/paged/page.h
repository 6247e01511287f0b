// page.h: the 8192-byte page: layout, locations, references, the header
// parsers and sealing. Pure functions and immutable shared buffers.
//
// A page is a 32-byte header and an 8160-byte body, little-endian:
//   0 magic "QDBP" | 4 kind | 5 format (1) | 6 tag u16 | 8 store u32 |
//   12 index u32 | 16 watermark u64 | 24 checksum u64 | 32 body
// Pages are sealed once (seal_page), shared by reference count between the
// cache, readers and pinned lists, and never changed afterwards.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "util/error.h"

namespace qdb {

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kPageHeaderSize = 32;
inline constexpr std::size_t kPageBodySize = kPageSize - kPageHeaderSize;
inline constexpr std::uint8_t kPageFormat = 1;
// Page numbers within a pack fit in 20 bits.
inline constexpr std::uint32_t kMaxPagesPerPack = 1048576;

enum class PageKind : std::uint8_t {
  Data = 1,      // extent head page
  Map = 2,       // page-tree map page
  Overflow = 3,  // extent continuation page
  Bloom = 4,     // valid on read; nothing writes it
};
const char* page_kind_name(PageKind kind);

// Where a page lies. Pack 0 names no page.
struct PageLoc {
  std::uint32_t pack = 0;
  std::uint32_t page = 0;

  bool empty() const { return pack == 0; }
  friend auto operator<=>(const PageLoc&, const PageLoc&) = default;
};

// A page location with the checksum the page must carry and the number of
// continuation pages that follow it (an extent's, 0 to 4095; 0 in map pages
// above level 1).
// Stored in 16 bytes: u32 pack; u32 extra_pages << 20 | page; u64 checksum.
struct PageRef {
  static constexpr std::size_t kEncodedSize = 16;

  PageLoc loc;
  std::uint64_t checksum = 0;
  std::uint16_t extra_pages = 0;

  bool empty() const { return loc.pack == 0; }
  static PageRef decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  friend bool operator==(const PageRef&, const PageRef&) = default;
};

// Left uninitialised by default-initialisation (new_page zeroes; a buffer a
// read fills whole need not be).
struct PageBuf {
  alignas(64) std::array<std::uint8_t, kPageSize> bytes;

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::span<std::uint8_t> span() { return bytes; }
  std::span<const std::uint8_t> span() const { return bytes; }
};

// A sealed page: shared and immutable.
using Page = std::shared_ptr<const PageBuf>;

// A zeroed page buffer for a writer to fill.
std::shared_ptr<PageBuf> new_page();
// A buffer whose every byte the caller overwrites (a full page read).
std::shared_ptr<PageBuf> new_page_for_overwrite();
// Computes the page checksum into bytes 24..31 and hands the buffer over as a
// shared immutable page. The caller must not keep a mutable reference.
Page seal_page(std::shared_ptr<PageBuf> page);
// The checksum a page carries at offset 24.
inline std::uint64_t stored_checksum(const PageBuf& page) {
  std::uint64_t v;
  std::memcpy(&v, page.data() + 24, sizeof v);
  return v;
}

struct PageHeader {
  PageKind kind = PageKind::Data;
  std::uint8_t format = kPageFormat;
  std::uint16_t tag = 0;
  std::uint32_t store = 0;
  std::uint32_t index = 0;
  std::uint64_t watermark = 0;
  std::uint64_t checksum = 0;

  // Full verification of a page read from disk: length, magic, kind, format,
  // checksum, in that order.
  static Result<PageHeader> parse(std::span<const std::uint8_t> bytes);
  // Decodes the header of an already verified page, checking only the kind.
  static Result<PageHeader> read_fields(std::span<const std::uint8_t> bytes);
  // Writes magic, kind, format, tag, store, index and watermark; the checksum
  // is seal_page's.
  void write(std::uint8_t* page) const;
};

}  // namespace qdb

template <>
struct fmt::formatter<qdb::PageLoc> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qdb::PageLoc& loc, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "PageLoc {{ pack: {}, page: {} }}", loc.pack, loc.page);
  }
};
