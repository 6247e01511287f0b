// codec.h: the lowest layer of every storage byte format: how single numbers,
// byte strings and texts are laid down, and the Reader through which every
// decoder reads.
//
// Fixed-width numbers are little endian; unsigned integers are LEB128 varints
// of at most ten bytes; signed ones are ZigZag-coded varints; byte strings and
// texts are a varint count followed by the bytes. Writers append to a buffer
// owned by the caller and never fail. Readers fail with a Corrupt error whose
// message names the fault and no position.
//
// A Reader borrows immutable bytes and belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/error.h"

namespace qdb {

// The encoding buffer every writer appends to.
using ByteBuf = std::vector<std::uint8_t>;

// The Corrupt error of a short read; the one error a decoder of truncated input
// returns.
EngineError unexpected_end();

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  explicit Reader(std::span<const std::uint8_t> bytes) : Reader(bytes.data(), bytes.size()) {}
  // A reader borrows; it cannot outlive a temporary buffer.
  explicit Reader(std::vector<std::uint8_t>&&) = delete;
  explicit Reader(std::string_view bytes)
      : Reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t remaining() const { return length_ - position_; }
  bool at_end() const { return position_ == length_; }
  const std::uint8_t* data() const { return data_; }

  Result<std::uint8_t> read_u8() {
    if (position_ >= length_) return Unexpected(unexpected_end());
    return data_[position_++];
  }
  Result<std::uint64_t> read_u64() {
    QDB_TRY(check(8));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[position_ + static_cast<unsigned>(i)];
    position_ += 8;
    return v;
  }
  // A fixed four-byte little-endian number (format versions of catalogs).
  Result<std::uint32_t> read_u32_le() {
    QDB_TRY(check(4));
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[position_ + static_cast<unsigned>(i)];
    position_ += 4;
    return v;
  }
  Result<double> read_f64();
  Result<std::uint64_t> read_varint() {
    // One-byte varints are the common case: small ids, counts and lengths.
    if (position_ < length_ && data_[position_] < 0x80) return data_[position_++];
    return read_varint_slow();
  }
  Result<std::int64_t> read_i64() {
    const std::uint64_t u = QDB_TRY(read_varint());
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  // A varint that must fit 32 bits.
  Result<std::uint32_t> read_u32();
  // A view of the next n bytes, without copying them.
  Result<std::span<const std::uint8_t>> read_slice(std::uint64_t n) {
    QDB_TRY(check(n));
    std::span<const std::uint8_t> s(data_ + position_, static_cast<std::size_t>(n));
    position_ += n;
    return s;
  }
  // A varint count and that many bytes, copied.
  Result<std::vector<std::uint8_t>> read_bytes();
  // A varint count and that many bytes of valid UTF-8, copied.
  Result<std::string> read_string();
  // The count and bytes of a byte string or text, not copied and not checked.
  Result<std::span<const std::uint8_t>> read_bytes_view() {
    const std::uint64_t n = QDB_TRY(read_varint());
    return read_slice(n);
  }
  // Steps over n bytes.
  Result<void> skip(std::uint64_t n) {
    QDB_TRY(check(n));
    position_ += n;
    return {};
  }
  // Steps over one varint without decoding it.
  Result<void> skip_varint();

 private:
  // Bounds of a fixed read of n bytes: overflow first, then the end.
  Result<void> check(std::uint64_t n) const {
    std::uint64_t end;
    if (__builtin_add_overflow(position_, n, &end)) return Unexpected(EngineError::corrupt("length overflow"));
    if (end > length_) return Unexpected(unexpected_end());
    return {};
  }
  Result<std::uint64_t> read_varint_slow();

  const std::uint8_t* data_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

inline void write_u8(ByteBuf& out, std::uint8_t v) { out.push_back(v); }
inline void write_u64(ByteBuf& out, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 8);
}
inline void write_u32_le(ByteBuf& out, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 4);
}
void write_f64(ByteBuf& out, double v);
inline void write_varint(ByteBuf& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t b[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    b[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  b[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), b, b + n);
}
inline void write_i64(ByteBuf& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  write_varint(out, (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}
inline void write_u32(ByteBuf& out, std::uint32_t v) { write_varint(out, v); }
inline void write_bytes(ByteBuf& out, std::span<const std::uint8_t> b) {
  write_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
inline void write_string(ByteBuf& out, std::string_view s) {
  write_varint(out, s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

// The value of the hexadecimal digits text[begin, end) (a field of a change
// id), or the Stream error InvalidCursor "malformed change id".
Result<std::uint64_t> parse_hex_field(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace qdb
