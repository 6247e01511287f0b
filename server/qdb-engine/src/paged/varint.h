// varint.h: the number reader of the paged formats (dictionary, property and
// adjacency records): unsigned LEB128 of at most ten bytes (`uvarint`) and its
// ZigZag form (`zvarint`). Every paged decoder reports a bad number with the
// same two messages, whatever structure it reads. Writers use the codec's
// write_varint, which lays down the same bytes.
//
// A UvarintReader borrows immutable bytes; one thread at a time.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"

namespace qdb {

class UvarintReader {
 public:
  explicit UvarintReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  Result<std::uint64_t> uvarint() {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size()) return Unexpected(truncated());
      const std::uint8_t b = bytes_[pos_++];
      // The tenth byte holds bit 63 alone.
      if (i == 9 && b > 1) return Unexpected(overflows());
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return Unexpected(overflows());
  }

  Result<std::int64_t> zvarint() {
    const std::uint64_t u = QDB_TRY(uvarint());
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }

  // The next n bytes; the caller has checked that n <= remaining().
  std::span<const std::uint8_t> take(std::uint64_t n) {
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  static EngineError truncated() { return EngineError::corrupt("adjacency list is truncated"); }
  static EngineError overflows() { return EngineError::corrupt("adjacency varint overflows"); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace qdb
