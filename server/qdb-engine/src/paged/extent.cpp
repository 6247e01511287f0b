/*
 * Spreads a payload over a head page and n continuation pages, and reads it back whole or by
 * range. The head holds the length, then one 8-byte checksum per continuation, then the first
 * payload bytes; the continuations follow it in the same pack and carry the rest. Readers go
 * either through a PageHandle, which has every page loaded, or through an ExtentReader, which
 * holds the head alone and reads a continuation when a range touches it. Both check the length
 * against the page count before they compute payload offsets.
 */
#include "paged/extent.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "util/bytes.h"
#include "paged/files.h"
#include "paged/page_tree.h"

namespace qdb {
namespace {

constexpr std::size_t kLengthAt = kExtentLengthAt;
constexpr std::size_t kChecksumsAt = kExtentChecksumsAt;

// The length comes from the head and n from the reference that led to it, so they can disagree.
// Offsets such as kHeadCapacity - 8 * n rest on both; a length of 8157 with n = 0 is refused as
// corrupt.
Result<> check_length(std::uint64_t length, std::uint64_t n) {
  if (extent_continuations(length) != n) {
    return Unexpected(corrupt("extent of {} bytes has {} continuation pages", length, n));
  }
  return {};
}

// Continuation k lies k pages after the head. The sum is taken in 64 bits so that a head at page
// UINT32_MAX with k = 1 gives an error instead of wrapping to page 0.
Result<PageLoc> continuation_loc(const PageLoc& head, std::uint64_t k) {
  const std::uint64_t page = std::uint64_t{head.page} + k;
  if (page > UINT32_MAX) return Unexpected(corrupt("extent at {} runs past its pack", head));
  return PageLoc{head.pack, static_cast<std::uint32_t>(page)};
}

}  // namespace

// Each continuation brings a page of room but takes 8 bytes of the head for its checksum; the
// division by kContinuationCost, rounded up, allows for both. A length of 8156 needs none; 8157
// needs one, which leaves 8148 bytes on the head and 9 on the continuation.
std::uint64_t extent_continuations(std::uint64_t length) {
  if (length <= kHeadCapacity) return 0;
  return (length - kHeadCapacity + kContinuationCost - 1) / kContinuationCost;
}

// Returns the page (0 is the head) and the offset within it of payload byte p. The caller must
// pass the n that belongs to the length and a p below it; neither is checked. With length 8157 and
// n = 1, h is 8148: byte 8147 is the last on the head, byte 8148 the first after page 1's header.
std::pair<std::uint64_t, std::uint64_t> extent_byte_at(std::uint64_t length, std::uint64_t n, std::uint64_t p) {
  const std::uint64_t h = std::min(length, kHeadCapacity - 8 * n);
  if (p < h) return {0, kChecksumsAt + 8 * n + p};
  return {(p - h) / kContinuationCapacity + 1, kPageHeaderSize + (p - h) % kContinuationCapacity};
}

// Returns the pages in extent order, head first, though the head is built last. An empty payload
// still yields one head page.
Result<std::vector<Page>> write_extent(std::uint32_t store, std::uint32_t index, std::uint64_t watermark,
                                       std::uint16_t tag, std::span<const std::uint8_t> payload) {
  const std::uint64_t length = payload.size();
  if (length > kExtentLimit) {
    return Unexpected(
        query_error("a {} byte page payload exceeds the {} byte extent limit", length, kExtentLimit));
  }
  const std::uint64_t n = extent_continuations(length);
  const std::uint64_t h = std::min(length, kHeadCapacity - 8 * n);
  std::vector<Page> pages(n + 1);
  for (std::uint64_t k = 1; k <= n; ++k) {
    auto page = new_page();
    PageHeader{PageKind::Overflow, kPageFormat, 0, store, static_cast<std::uint32_t>(k), watermark, 0}.write(
        page->data());
    const std::uint64_t from = h + (k - 1) * kContinuationCapacity;
    const std::uint64_t take = std::min(kContinuationCapacity, length - from);
    std::memcpy(page->data() + kPageHeaderSize, payload.data() + from, take);
    // Sealed before the head is filled, because the head records this page's stored checksum.
    pages[k] = seal_page(std::move(page));
  }
  auto head = new_page();
  PageHeader{PageKind::Data, kPageFormat, tag, store, index, watermark, 0}.write(head->data());
  store_u32(head->data() + kLengthAt, static_cast<std::uint32_t>(length));
  for (std::uint64_t k = 1; k <= n; ++k) {
    store_u64(head->data() + kChecksumsAt + 8 * (k - 1), stored_checksum(*pages[k]));
  }
  if (h > 0) std::memcpy(head->data() + kChecksumsAt + 8 * n, payload.data(), h);  // an empty span may have no data()
  pages[0] = seal_page(std::move(head));  // last: its checksum covers the others'
  return pages;
}

// Loads the whole extent at once, so later reads through the handle need no I/O. The payload
// length is not looked at here; the functions that take the handle check it.
Result<PageHandle> read_handle(const PageView& view, CacheClass cls, const PageRef& ref) {
  Page head = QDB_TRY(PageStore::read_page(view, cls, ref.loc, ref.checksum));
  if (ref.extra_pages == 0) return PageHandle(std::move(head));
  // Bounds the loop below, which reads 8 bytes of the head for each continuation.
  if (ref.extra_pages > kMostContinuations) return Unexpected(corrupt("extent lists more continuations than fit"));
  std::vector<Page> pages;
  pages.reserve(ref.extra_pages + 1u);
  pages.push_back(head);
  for (std::uint64_t k = 1; k <= ref.extra_pages; ++k) {
    // The reference vouches for the head and the head for each continuation, so one checksum in
    // the tree covers the extent.
    const std::uint64_t expected = load_u64(head->data() + kChecksumsAt + 8 * (k - 1));
    const PageLoc loc = QDB_TRY(continuation_loc(ref.loc, k));
    pages.push_back(QDB_TRY(PageStore::read_page(view, cls, loc, expected)));
  }
  return PageHandle(std::move(pages));
}

// A payload on the head alone is returned in place; a longer one is joined once into the handle's
// shared extent and reused by later calls. Either way the span borrows memory, so the pages or the
// extent must outlive it.
Result<std::span<const std::uint8_t>> ExtentHeader::parse(const PageHandle& handle) {
  if (!handle) return Unexpected(corrupt("extent of an empty page handle"));
  const PageBuf& head = *handle.head();
  const std::uint64_t length = load_u32(head.data() + kLengthAt);
  const std::uint64_t n = handle.continuations();
  QDB_TRY(check_length(length, n));
  if (n == 0) return std::span<const std::uint8_t>(head.data() + kChecksumsAt, length);
  auto& extent = *handle.extent_;
  // Concurrent callers wait here for the one that joins the pieces, and then all see the finished
  // payload.
  std::call_once(extent.filled, [&] {
    std::vector<std::uint8_t> out;
    out.reserve(length);
    const std::uint64_t h = kHeadCapacity - 8 * n;  // n > 0: L > 8156 so h < L
    const std::uint8_t* from = head.data() + kChecksumsAt + 8 * n;
    out.insert(out.end(), from, from + h);
    for (std::size_t k = 1; k <= n && out.size() < length; ++k) {
      const std::uint64_t take = std::min<std::uint64_t>(kContinuationCapacity, length - out.size());
      const std::uint8_t* p = extent.pages[k]->data() + kPageHeaderSize;
      out.insert(out.end(), p, p + take);
    }
    extent.payload = std::move(out);
  });
  return std::span<const std::uint8_t>(extent.payload);
}

Result<std::uint64_t> extent_payload_length(const PageHandle& handle) {
  if (!handle) return Unexpected(corrupt("extent of an empty page handle"));
  const std::uint64_t length = load_u32(handle.head()->data() + kLengthAt);
  QDB_TRY(check_length(length, handle.continuations()));
  return length;
}

// Copies [start, end) without joining the payload first. The destination must have room for end -
// start bytes; an empty range writes nothing.
Result<> copy_extent_payload(const PageHandle& handle, std::uint64_t start, std::uint64_t end, std::uint8_t* dst) {
  const std::uint64_t length = QDB_TRY(extent_payload_length(handle));
  if (end < start || end > length) return Unexpected(corrupt("range {} is outside a {} byte extent", start, length));
  const std::uint64_t n = handle.continuations();
  const std::uint64_t h = std::min(length, kHeadCapacity - 8 * n);
  for (std::uint64_t p = start; p < end;) {
    const std::uint8_t* from;
    std::uint64_t room;
    if (p < h) {
      from = handle.head()->data() + kChecksumsAt + 8 * n + p;
      room = h - p;
    } else {
      const std::uint64_t k = (p - h) / kContinuationCapacity + 1;
      const std::uint64_t off = (p - h) % kContinuationCapacity;
      from = handle.page(k)->data() + kPageHeaderSize + off;
      room = kContinuationCapacity - off;
    }
    // Stops at the page's end or the range's, whichever comes first, so the next round starts on a
    // new page or the loop ends.
    const std::uint64_t take = std::min(room, end - p);
    std::memcpy(dst, from, take);
    dst += take;
    p += take;
  }
  return {};
}

// Appends the payload from byte skip on; a skip at or past the length appends nothing. With length
// 8157 and skip 8150, the 8148 head bytes are passed over and the continuation, at offset 8148,
// loses 2 bytes and gives 7.
Result<> append_extent_payload(const PageHandle& handle, std::vector<std::uint8_t>& out, std::uint64_t skip) {
  const std::uint64_t length = QDB_TRY(extent_payload_length(handle));
  const PageBuf& head = *handle.head();
  const std::uint64_t n = handle.continuations();
  const std::uint64_t h = std::min(length, kHeadCapacity - 8 * n);
  // The pages are in hand, so the length is real: room for it at once.
  out.reserve(out.size() + (length - std::min(skip, length)));
  // Appends the part of a piece at payload offset `at` that lies past `skip`.
  auto piece = [&](const std::uint8_t* from, std::uint64_t size, std::uint64_t at) {
    if (at + size <= skip) return;
    const std::uint64_t cut = skip > at ? skip - at : 0;
    out.insert(out.end(), from + cut, from + size);
  };
  piece(head.data() + kChecksumsAt + 8 * n, h, 0);
  std::uint64_t at = h;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::uint64_t take = std::min<std::uint64_t>(kContinuationCapacity, length - at);
    piece(handle.page(k)->data() + kPageHeaderSize, take, at);
    at += take;
  }
  return {};
}

std::uint64_t ExtentReader::checksum(std::uint64_t k) const { return load_u64(head->data() + kChecksumsAt + 8 * (k - 1)); }

std::uint64_t ExtentReader::head_bytes() const {
  return std::min(length, kHeadCapacity - 8 * continuations());
}

// An unknown store or a page absent from the tree gives an empty optional, not an error. Only the
// head is read here; its length is checked once, so the range functions can rely on it.
Result<std::optional<ExtentReader>> read_extent(const PageView& view, std::uint32_t store, std::uint64_t page) {
  const StoreEntry* entry = view.generation->find_store(store);
  if (entry == nullptr) return std::optional<ExtentReader>{};
  const CacheClass cls = cache_class_of(entry->kind);
  const auto ref = QDB_TRY(PageTree::lookup(view, cls, entry->root, entry->levels, page));
  if (!ref) return std::optional<ExtentReader>{};
  Page head = QDB_TRY(PageStore::read_page(view, cls, ref->loc, ref->checksum));
  if (ref->extra_pages > kMostContinuations) return Unexpected(corrupt("extent lists more continuations than fit"));
  ExtentReader r;
  // Borrowed: the view must outlive the reader, which uses it to fetch continuations.
  r.view = &view;
  r.cls = cls;
  r.loc = ref->loc;
  r.length = load_u32(head->data() + kLengthAt);
  r.extra_pages = ref->extra_pages;
  r.head = std::move(head);
  QDB_TRY(check_length(r.length, r.extra_pages));
  return std::optional<ExtentReader>(std::move(r));
}

ExtentBytes& ExtentBytes::operator=(ExtentBytes&& o) noexcept {
  if (this == &o) return *this;
  // Asked before the moves, which empty the members of o.
  const bool owned = o.copied();
  page_ = std::move(o.page_);
  owned_ = std::move(o.owned_);
  // Owned bytes are viewed anew through this object's vector; borrowed ones keep their span, since
  // the page behind it has moved over with page_.
  bytes_ = owned ? std::span<const std::uint8_t>(owned_) : o.bytes_;
  o.bytes_ = {};
  return *this;
}

namespace {

Result<> check_range(const ExtentReader& r, std::uint64_t start, std::uint64_t end) {
  if (end < start || end > r.length) {
    return Unexpected(corrupt("range {}..{} is outside a {} byte extent", start, end, r.length));
  }
  return {};
}

// The page index (0 = head) and the offset in that page of payload byte p.
std::pair<std::uint64_t, std::uint64_t> locate_byte(const ExtentReader& r, std::uint64_t p) {
  return extent_byte_at(r.length, r.continuations(), p);
}

// Where a non-empty, checked range lies on the head page, if it does.
std::optional<std::span<const std::uint8_t>> on_head(const ExtentReader& r, std::uint64_t start, std::uint64_t end) {
  if (end > r.head_bytes()) return std::nullopt;
  return std::span<const std::uint8_t>(r.head->data() + locate_byte(r, start).second, end - start);
}

// Continuation page k (k >= 1) of an extent, verified.
Result<Page> continuation_page(const ExtentReader& r, std::uint64_t k) {
  const PageLoc loc = QDB_TRY(continuation_loc(r.loc, k));
  return PageStore::read_page(*r.view, r.cls, loc, r.checksum(k));
}

// Hands a checked, non-empty range to `sink` piece by piece, one piece per
// page it lies on, reading only those pages.
template <class Sink>
Result<> for_each_piece(const ExtentReader& r, std::uint64_t start, std::uint64_t end, Sink&& sink) {
  // For a length of 8157, the range 8140..8150 gives two pieces: 8 bytes from the head and 2 from
  // continuation 1. The page is let go after each call, so the sink must copy what it needs. An
  // error on a later page comes after the sink has taken the earlier pieces.
  const std::uint64_t n = r.continuations();
  const std::uint64_t h = r.head_bytes();
  const auto [first, first_off] = locate_byte(r, start);
  const auto [last, last_off] = locate_byte(r, end - 1);
  for (std::uint64_t k = first; k <= last; ++k) {
    Page page;
    if (k != 0) page = QDB_TRY(continuation_page(r, k));
    const PageBuf& buf = k == 0 ? *r.head : *page;
    // The first page starts at the range's own offset, later ones where their payload begins;
    // likewise only the last page ends early.
    const std::uint64_t from = k == first ? first_off : (k == 0 ? kChecksumsAt + 8 * n : kPageHeaderSize);
    const std::uint64_t to = k == last ? last_off + 1 : (k == 0 ? kChecksumsAt + 8 * n + h : kPageSize);
    sink(buf.data() + from, to - from);
  }
  return {};
}

}  // namespace

// A range within one page is returned in place, with the page held by the result; one that crosses
// pages is copied into a vector.
Result<ExtentBytes> read_extent_bytes(const ExtentReader& r, std::uint64_t start, std::uint64_t end) {
  QDB_TRY(check_range(r, start, end));
  if (start == end) return ExtentBytes();
  const auto [first, first_off] = locate_byte(r, start);
  if (first == locate_byte(r, end - 1).first) {
    Page page = first == 0 ? r.head : QDB_TRY(continuation_page(r, first));
    const std::uint8_t* p = page->data() + first_off;
    return ExtentBytes(page, std::span<const std::uint8_t>(p, end - start));
  }
  std::vector<std::uint8_t> out;
  out.reserve(end - start);
  QDB_TRY(for_each_piece(r, start, end, [&](const std::uint8_t* p, std::uint64_t len) { out.insert(out.end(), p, p + len); }));
  return ExtentBytes(std::move(out));
}

// For a reader about to be discarded: a range on the head takes over the reader's page instead of
// sharing it. The span stays good after the move, as it points into the page buffer and not into
// the reader.
Result<ExtentBytes> read_extent_bytes(ExtentReader&& r, std::uint64_t start, std::uint64_t end) {
  QDB_TRY(check_range(r, start, end));
  if (start < end) {
    if (const auto bytes = on_head(r, start, end)) return ExtentBytes(std::move(r.head), *bytes);
  }
  return read_extent_bytes(static_cast<const ExtentReader&>(r), start, end);
}

// The destination needs room for end - start bytes. If a continuation fails to read, the bytes of
// the pages before it have already been written there.
Result<> copy_extent_range(const ExtentReader& r, std::uint64_t start, std::uint64_t end, std::uint8_t* dst) {
  QDB_TRY(check_range(r, start, end));
  if (start == end) return {};
  if (const auto bytes = on_head(r, start, end)) {
    std::memcpy(dst, bytes->data(), bytes->size());
    return {};
  }
  // Straight into `dst`: no temporary, so a caller reusing its buffer
  // allocates nothing per read.
  return for_each_piece(r, start, end, [&](const std::uint8_t* p, std::uint64_t len) {
    std::memcpy(dst, p, len);
    dst += len;
  });
}

}  // namespace qdb
