/*
 * Converts page headers and page references between structs and their little-endian bytes, and
 * seals finished page buffers. A writer fills the body, calls PageHeader::write and then
 * seal_page, because the checksum is taken over the buffer as it stands at that moment. On the way
 * back, parse checks a whole page, while read_fields relies on that having been done.
 */
#include "paged/page.h"

#include <cstring>

#include "util/bytes.h"
#include "paged/checksum.h"

namespace qdb {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'D', 'B', 'P'};

Result<PageKind> kind_of(std::uint8_t byte) {
  // Zero is refused too, so a blank page never passes as a valid kind.
  if (byte < 1 || byte > 4) {
    return Unexpected(corrupt("unknown page kind {}: written by a newer Quarvel DB release, or damaged", byte));
  }
  return static_cast<PageKind>(byte);
}

PageHeader decode(const std::uint8_t* p, PageKind kind) {
  PageHeader h;
  h.kind = kind;
  h.format = p[5];
  h.tag = load_u16(p + 6);
  h.store = load_u32(p + 8);
  h.index = load_u32(p + 12);
  h.watermark = load_u64(p + 16);
  h.checksum = load_u64(p + 24);
  return h;
}

}  // namespace

const char* page_kind_name(PageKind kind) {
  switch (kind) {
    case PageKind::Data: return "Data";
    case PageKind::Map: return "Map";
    case PageKind::Overflow: return "Overflow";
    case PageKind::Bloom: return "Bloom";
  }
  return "Unknown";
}

PageRef PageRef::decode(const std::uint8_t* p) {
  // The low 52 bits are the pack (32) and the page (20); the mask cuts off extra_pages above them.
  // Pack 3, page 5 and 2 extra pages store 0x00200005 at offset 4, which splits back into 5 and 2.
  const std::uint64_t low = load_u64(p) & ((std::uint64_t{1} << 52) - 1);
  PageRef r;
  r.loc.pack = static_cast<std::uint32_t>(low);
  r.loc.page = static_cast<std::uint32_t>(low >> 32);
  r.extra_pages = static_cast<std::uint16_t>(load_u32(p + 4) >> 20);
  r.checksum = load_u64(p + 8);
  return r;
}

void PageRef::encode(std::uint8_t* p) const {
  store_u32(p, loc.pack);
  // Only 12 bits are left for extra_pages, so it must not exceed 4095.
  store_u32(p + 4, (static_cast<std::uint32_t>(extra_pages) << 20) | (loc.page & 0xFFFFF));
  store_u64(p + 8, checksum);
}

std::shared_ptr<PageBuf> new_page() { return std::make_shared<PageBuf>(); }  // value-initialised: zero
std::shared_ptr<PageBuf> new_page_for_overwrite() { return std::make_shared_for_overwrite<PageBuf>(); }

Page seal_page(std::shared_ptr<PageBuf> page) {
  // This must be the last write to the buffer: a later change would make parse report a mismatch.
  store_u64(page->data() + 24, page_checksum(page->span()));
  return page;
}

Result<PageHeader> PageHeader::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPageSize) return Unexpected(corrupt("page has length {}, expected {}", bytes.size(), kPageSize));
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, 4) != 0) return Unexpected(corrupt("invalid page magic"));
  const PageKind kind = QDB_TRY(kind_of(p[4]));
  // Tested before the checksum, so an unknown format is reported as such and not as damage.
  if (p[5] != kPageFormat) return Unexpected(corrupt("unsupported page format {}", p[5]));
  PageHeader h = decode(p, kind);
  if (page_checksum(bytes) != h.checksum) return Unexpected(corrupt("page checksum mismatch"));
  return h;
}

Result<PageHeader> PageHeader::read_fields(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPageHeaderSize) {
    return Unexpected(corrupt("page has length {}, expected {}", bytes.size(), kPageSize));
  }
  const PageKind kind = QDB_TRY(kind_of(bytes[4]));
  return decode(bytes.data(), kind);
}

void PageHeader::write(std::uint8_t* p) const {
  std::memcpy(p, kMagic, 4);
  p[4] = static_cast<std::uint8_t>(kind);
  p[5] = format;
  store_u16(p + 6, tag);
  store_u32(p + 8, store);
  store_u32(p + 12, index);
  store_u64(p + 16, watermark);
}

}  // namespace qdb
