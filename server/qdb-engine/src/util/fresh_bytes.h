// fresh_bytes.h: buffers filled once, front to back, by a producer writing
// straight into them (a decompressor, a file read), without a pass of their
// own to zero them.
//
// PageRegion: address space mapped from the system at a 2 MiB boundary with
// the huge page hint over all of it. The system hands out zeroed pages as
// they are first written, one fault per 2 MiB; release() hands spans back.
//
// A reusable region (PageRegion::reusable) is not unmapped when it goes: its
// pages are handed to the system lazily (MADV_FREE, which the system takes
// back only when it needs memory) and the mapping is parked for the next
// reusable region, which writes over what pages are left instead of having
// the system fault in and zero fresh ones. Its bytes are therefore whatever
// an earlier use left until written: a reader only reads what it wrote.
//
// RegionArena: consecutive buffers carved from one region.
//
// FreshBytes: a byte buffer of fixed size that starts zeroed. A large one
// is a PageRegion of its own; a small one comes from the heap; a view shares
// a span of a region that other views share too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qdb {

class PageRegion {
 public:
  // `capacity` bytes of address space; throws std::bad_alloc without it.
  explicit PageRegion(std::size_t capacity);
  PageRegion(const PageRegion&) = delete;
  PageRegion& operator=(const PageRegion&) = delete;
  ~PageRegion();

  // A region of at least `capacity` bytes, the parked one when it is large
  // enough; parked in turn when it goes, the first kParkedBytes of it kept
  // until the system wants them. One region is parked at most.
  static std::shared_ptr<PageRegion> reusable(std::size_t capacity);
  static constexpr std::size_t kParkedBytes = std::size_t{256} << 20;

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Hands back the whole 2 MiB spans inside [from, to): they read as zero
  // after.
  void release(std::size_t from, std::size_t to);

 private:
  struct Mapping {
    std::uint8_t* data;
    std::size_t mapped;
  };
  PageRegion(Mapping m, std::size_t capacity) : data_(m.data), capacity_(capacity), mapped_(m.mapped) {}

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;
  bool parks_ = false;
};

class FreshBytes {
 public:
  FreshBytes() = default;
  // `size` zero bytes; throws std::bad_alloc when the system has none.
  explicit FreshBytes(std::size_t size);
  // `size` bytes at `offset` of a region, sharing it.
  FreshBytes(std::shared_ptr<PageRegion> region, std::size_t offset, std::size_t size);
  FreshBytes(std::span<const std::uint8_t> bytes);  // NOLINT: a copy of any bytes
  FreshBytes(const std::vector<std::uint8_t>& bytes) : FreshBytes(std::span<const std::uint8_t>(bytes)) {}  // NOLINT
  FreshBytes(const FreshBytes& other) : FreshBytes(other.span()) {}
  FreshBytes(FreshBytes&& other) noexcept { swap(other); }
  FreshBytes& operator=(FreshBytes other) noexcept {
    swap(other);
    return *this;
  }
  ~FreshBytes() { delete[] heap_; }

  void swap(FreshBytes& other) noexcept;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

  friend bool operator==(const FreshBytes& a, const FreshBytes& b);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint8_t* heap_ = nullptr;        // owned heap memory of a small buffer
  std::shared_ptr<PageRegion> region_;  // or the region the bytes lie in
};

// Buffers carved one after another from a region, each at a 64-byte
// boundary: the kept entries of one archive. A carved buffer holds what the
// region held (see reusable regions) until its owner fills it.
class RegionArena {
 public:
  explicit RegionArena(std::shared_ptr<PageRegion> region) : region_(std::move(region)) {}
  // `size` bytes not handed out before; nothing when the region has no room.
  std::optional<FreshBytes> carve(std::size_t size);

 private:
  std::shared_ptr<PageRegion> region_;
  std::size_t used_ = 0;
};

}  // namespace qdb
