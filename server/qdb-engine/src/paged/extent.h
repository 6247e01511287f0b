// extent.h: extents, the payload of one logical page when it may exceed a
// page: a head page (kind Data) followed by up to 1019 continuation pages
// (kind Overflow) at consecutive page numbers of one pack. The head records
// the payload length and every continuation's checksum, so the one checksum a
// map or manifest records for the head protects the whole extent.
//
// Head body: u32 length L | u64 checksum per continuation | first h bytes.
// With n = 0 for L <= 8156, else ceil((L - 8156) / 8152), the head holds
// h = min(L, 8156 - 8n) bytes and continuation k holds 8160 bytes from
// h + (k - 1) × 8160 on (the last one the rest).
//
// Extents are immutable; handles and readers may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "paged/generation.h"
#include "paged/page.h"
#include "paged/page_handle.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint64_t kHeadCapacity = 8156;
inline constexpr std::uint64_t kContinuationCapacity = 8160;
inline constexpr std::uint64_t kContinuationCost = 8152;
inline constexpr std::uint64_t kMostContinuations = 1019;
inline constexpr std::uint64_t kExtentLimit = kHeadCapacity + kMostContinuations * kContinuationCost;
// Where the head holds the length and the continuations' checksums.
inline constexpr std::size_t kExtentLengthAt = 32;
inline constexpr std::size_t kExtentChecksumsAt = 36;

// The number of continuation pages of an L-byte payload.
std::uint64_t extent_continuations(std::uint64_t length);

// The head's index field (offset 12) is 32 bits while logical pages are 64:
// it holds the low 32 bits of the page number. Readers find pages through
// the page tree, never through this field, so the truncation loses nothing.
inline std::uint32_t extent_page_field(std::uint64_t logical_page) {
  return static_cast<std::uint32_t>(logical_page);
}

// The page (0 the head, k continuation k) and the offset in that page of
// payload byte p of an extent of `length` bytes with n continuations.
std::pair<std::uint64_t, std::uint64_t> extent_byte_at(std::uint64_t length, std::uint64_t n, std::uint64_t p);

// The sealed pages of a payload, head first. Append them with
// PageSink::append_run and record (head location, head checksum, n).
// `index` is extent_page_field of the logical page.
Result<std::vector<Page>> write_extent(std::uint32_t store, std::uint32_t index, std::uint64_t watermark,
                                       std::uint16_t tag, std::span<const std::uint8_t> payload);

// Reads and verifies the head and every continuation a reference names.
Result<PageHandle> read_handle(const PageView& view, CacheClass cls, const PageRef& ref);

struct ExtentHeader {
  // The payload of a handle, after checking the head's length against its
  // continuations. Points into the page (single page) or into the handle's
  // payload, assembled once; valid while the handle lives.
  static Result<std::span<const std::uint8_t>> parse(const PageHandle& handle);
};

// The payload length of a handle, after checking it against the handle's
// continuation pages.
Result<std::uint64_t> extent_payload_length(const PageHandle& handle);
// Copies payload bytes [start, end) of a handle to `dst`; a range outside the
// payload fails.
Result<> copy_extent_payload(const PageHandle& handle, std::uint64_t start, std::uint64_t end, std::uint8_t* dst);
// Appends a handle's payload, less its first `skip` bytes, to `out` straight
// from the pages, without assembling it in the handle; `skip` beyond the
// payload appends nothing.
Result<> append_extent_payload(const PageHandle& handle, std::vector<std::uint8_t>& out, std::uint64_t skip = 0);

// An extent opened for range reads: only the head has been read. It reads
// through the view it was opened on, which must outlive it (a copy would move
// the generation's and the cache's shared counts on every read).
struct ExtentReader {
  const PageView* view = nullptr;
  CacheClass cls = CacheClass::Kept;
  Page head;
  PageLoc loc;                    // of the head
  std::uint16_t extra_pages = 0;  // continuation pages
  std::uint64_t length = 0;       // payload length L

  std::uint64_t continuations() const { return extra_pages; }
  std::uint64_t head_bytes() const;  // h
  // The checksum continuation k (from 1) must carry, as the head lists it.
  std::uint64_t checksum(std::uint64_t k) const;
};

// The extent at a logical page of a store; none when the store or the page
// does not exist.
Result<std::optional<ExtentReader>> read_extent(const PageView& view, std::uint32_t store, std::uint64_t page);
// The reader keeps the view's address: a temporary view would not outlive it.
Result<std::optional<ExtentReader>> read_extent(PageView&& view, std::uint32_t store, std::uint64_t page) = delete;

// Bytes of a range read: a view into one page (kept alive here) or an owned
// buffer when the range crosses pages.
class ExtentBytes {
 public:
  ExtentBytes() = default;
  ExtentBytes(Page page, std::span<const std::uint8_t> bytes) : page_(std::move(page)), bytes_(bytes) {}
  explicit ExtentBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), bytes_(owned_) {}
  ExtentBytes(ExtentBytes&& o) noexcept { *this = std::move(o); }
  ExtentBytes& operator=(ExtentBytes&& o) noexcept;
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool copied() const { return !owned_.empty(); }

 private:
  Page page_;
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

// Payload bytes start..end-1, reading only the pages they lie on.
Result<ExtentBytes> read_extent_bytes(const ExtentReader& reader, std::uint64_t start, std::uint64_t end);
// The same as a reader's last read: bytes on the head page take the reader's
// hold on it instead of one more.
Result<ExtentBytes> read_extent_bytes(ExtentReader&& reader, std::uint64_t start, std::uint64_t end);
// Copies payload bytes start..end-1 to `dst` (a chunk's offset pair, say):
// bytes on the head are copied from the page the reader holds, taking no
// further hold on any page.
Result<> copy_extent_range(const ExtentReader& reader, std::uint64_t start, std::uint64_t end, std::uint8_t* dst);

// Hands payload bytes start..end-1 to a consumer returning a Result; nothing
// is handed over when a read fails.
template <class F>
auto read_extent_range(const ExtentReader& reader, std::uint64_t start, std::uint64_t end, F&& consumer)
    -> decltype(consumer(std::span<const std::uint8_t>{})) {
  auto bytes = read_extent_bytes(reader, start, end);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  return std::forward<F>(consumer)(bytes->bytes());
}

}  // namespace qdb
