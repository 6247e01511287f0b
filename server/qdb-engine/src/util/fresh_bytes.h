// fresh_bytes.h: FreshBytes, a byte buffer of fixed size that starts zeroed
// and is filled once, front to back, by a producer writing straight into it
// (a decompressor, a file read). Unlike a std::vector it costs no pass of
// its own to zero: a large one is mapped from the system, which hands out
// zeroed pages, at a 2 MiB boundary with the huge page hint over all of it,
// so filling it faults once per 2 MiB. A small one comes from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qdb {

class FreshBytes {
 public:
  FreshBytes() = default;
  // `size` zero bytes; throws std::bad_alloc when the system has none.
  explicit FreshBytes(std::size_t size);
  FreshBytes(std::span<const std::uint8_t> bytes);  // NOLINT: a copy of any bytes
  FreshBytes(const std::vector<std::uint8_t>& bytes) : FreshBytes(std::span<const std::uint8_t>(bytes)) {}  // NOLINT
  FreshBytes(const FreshBytes& other) : FreshBytes(other.span()) {}
  FreshBytes(FreshBytes&& other) noexcept { swap(other); }
  FreshBytes& operator=(FreshBytes other) noexcept {
    swap(other);
    return *this;
  }
  ~FreshBytes();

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
  std::size_t mapped_ = 0;  // bytes mapped from the system; 0 for heap memory
};

}  // namespace qdb
