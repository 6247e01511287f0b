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

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qdb {

// The readers' fast paths, inlined into the decoders' loops: the compiler
// would otherwise keep them out of line for the error they may return.
#define QDB_HOT [[gnu::always_inline]] inline

// The encoding buffer every writer appends to: a growable byte array whose
// appends cost a capacity check and plain stores. (A std::vector<uint8_t>
// reloads its own pointers after every byte it stores, since a byte store may
// alias them, and zero-fills what it grows by.)
class ByteBuf {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  ByteBuf() = default;
  ByteBuf(std::initializer_list<std::uint8_t> bytes) { append(bytes.begin(), bytes.size()); }
  explicit ByteBuf(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  ByteBuf(const ByteBuf& o) { append(o.data_, o.size_); }
  ByteBuf(ByteBuf&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteBuf& operator=(ByteBuf o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~ByteBuf() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t back() const { return data_[size_ - 1]; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > cap_) regrow(n);
  }
  // Room for n more bytes, which the caller must fill: they count as written.
  std::uint8_t* extend(std::size_t n) {
    if (cap_ - size_ < n) regrow(size_ + n);
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  // Gives back the last n bytes written.
  void shrink_by(std::size_t n) { size_ -= n; }
  // Room for n more bytes at the end, not yet counted as written; commit()
  // counts those that were.
  std::uint8_t* room(std::size_t n) {
    if (cap_ - size_ < n) regrow(size_ + n);
    return data_ + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void push_back(std::uint8_t b) {
    if (size_ == cap_) regrow(size_ + 1);
    data_[size_++] = b;
  }
  void append(const std::uint8_t* p, std::size_t n) {
    if (n != 0) std::memcpy(extend(n), p, n);
  }

  friend bool operator==(const ByteBuf& a, std::span<const std::uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
  }
  friend bool operator==(const ByteBuf& a, const ByteBuf& b) { return a == std::span<const std::uint8_t>(b); }
  friend bool operator==(const ByteBuf& a, const std::vector<std::uint8_t>& b) {
    return a == std::span<const std::uint8_t>(b);
  }

 private:
  void regrow(std::size_t need);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The Corrupt error of a short read; the one error a decoder of truncated input
// returns.
EngineError unexpected_end();

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  explicit Reader(std::span<const std::uint8_t> bytes) : Reader(bytes.data(), bytes.size()) {}
  // A reader borrows; it cannot outlive a temporary buffer.
  explicit Reader(std::vector<std::uint8_t>&&) = delete;
  explicit Reader(ByteBuf&&) = delete;
  explicit Reader(std::string_view bytes)
      : Reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t remaining() const { return length_ - position_; }
  bool at_end() const { return position_ == length_; }
  const std::uint8_t* data() const { return data_; }
  // Moves past n bytes that a caller has already checked are there.
  void advance(std::uint64_t n) { position_ += n; }

  // Fast paths are inline and build no error; every failure is made out of
  // line, so the hot loops of the decoders stay small.
  QDB_HOT Result<std::uint8_t> read_u8() {
    if (position_ < length_) [[likely]] return data_[position_++];
    return fail_short();
  }
  QDB_HOT Result<std::uint64_t> read_u64() {
    if (remaining() < 8) [[unlikely]] return fail_fixed(8);
    std::uint64_t v;
    std::memcpy(&v, data_ + position_, 8);
    position_ += 8;
    return from_le(v);
  }
  // A fixed four-byte little-endian number (format versions of catalogs).
  Result<std::uint32_t> read_u32_le() {
    if (remaining() < 4) [[unlikely]] return fail_fixed(4);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[position_ + static_cast<unsigned>(i)];
    position_ += 4;
    return v;
  }
  QDB_HOT Result<double> read_f64() {
    if (remaining() < 8) [[unlikely]] return fail_fixed(8);
    std::uint64_t v;
    std::memcpy(&v, data_ + position_, 8);
    position_ += 8;
    return std::bit_cast<double>(from_le(v));
  }
  QDB_HOT Result<std::uint64_t> read_varint() {
    std::uint64_t v;
    if (next_varint(v)) [[likely]] return v;
    return read_varint_slow();
  }
  // The fast path of read_varint: decodes any varint that ends within the
  // bytes left (the last fields of a record leave fewer than ten); false
  // (position unchanged) when the slow path must decide, and report a fault.
  QDB_HOT bool next_varint(std::uint64_t& v) {
    const std::uint8_t* p = data_ + position_;
    const std::uint64_t left = length_ - position_;
    if (left == 0) return false;
    if (p[0] < 0x80) {
      v = p[0];
      ++position_;
      return true;
    }
    if (left < 2) return false;
    if (p[1] < 0x80) {
      v = (p[0] & 0x7Fu) | (std::uint64_t{p[1]} << 7);
      position_ += 2;
      return true;
    }
    const unsigned n = left < 10 ? static_cast<unsigned>(left) : 10;
    std::uint64_t r = (p[0] & 0x7Fu) | (std::uint64_t{p[1] & 0x7Fu} << 7);
    for (unsigned k = 2; k < n; ++k) {
      // The tenth byte holds bit 63 only; its other value bits fall outside.
      r |= static_cast<std::uint64_t>(p[k] & 0x7F) << (7 * k);
      if (p[k] < 0x80) {
        position_ += k + 1;
        v = r;
        return true;
      }
    }
    return false;
  }
  QDB_HOT Result<std::int64_t> read_i64() {
    std::uint64_t u;
    if (!next_varint(u)) [[unlikely]] {
      auto slow = read_varint_slow();
      if (!slow) return Unexpected(std::move(slow.error()));
      u = *slow;
    }
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  // A varint that must fit 32 bits.
  QDB_HOT Result<std::uint32_t> read_u32() {
    std::uint64_t v;
    if (!next_varint(v)) [[unlikely]] return read_u32_slow();
    if (v > 0xFFFFFFFFu) [[unlikely]] return fail_u32();
    return static_cast<std::uint32_t>(v);
  }
  // A view of the next n bytes, without copying them.
  QDB_HOT Result<std::span<const std::uint8_t>> read_slice(std::uint64_t n) {
    if (n > remaining()) [[unlikely]] return fail_fixed(n);
    std::span<const std::uint8_t> s(data_ + position_, static_cast<std::size_t>(n));
    position_ += n;
    return s;
  }
  // A varint count and that many bytes, copied.
  Result<std::vector<std::uint8_t>> read_bytes();
  // A varint count and that many bytes of valid UTF-8, copied.
  Result<std::string> read_string();
  // The count and bytes of a byte string or text, not copied and not checked.
  QDB_HOT Result<std::span<const std::uint8_t>> read_bytes_view() {
    const std::uint64_t n = QDB_TRY(read_varint());
    return read_slice(n);
  }
  // Steps over n bytes.
  QDB_HOT Result<void> skip(std::uint64_t n) {
    if (n > remaining()) [[unlikely]] return fail_fixed(n);
    position_ += n;
    return {};
  }
  // Steps over one varint without decoding it.
  QDB_HOT Result<void> skip_varint() {
    // Eight bytes at a time when they are there: the first byte with its top
    // bit clear ends the varint.
    if (remaining() >= 8) [[likely]] {
      std::uint64_t word;
      std::memcpy(&word, data_ + position_, 8);
      const std::uint64_t ends = ~from_le(word) & 0x8080808080808080ULL;
      if (ends != 0) {
        position_ += static_cast<unsigned>(std::countr_zero(ends)) / 8 + 1;
        return {};
      }
    }
    auto r = read_varint();
    if (!r) return Unexpected(std::move(r.error()));
    return {};
  }

 private:
  static std::uint64_t from_le(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      return v;
    } else {
      return __builtin_bswap64(v);
    }
  }
  // The error of a fixed read of n bytes that does not fit: "length overflow"
  // when position + n leaves 64 bits, else a short input.
  [[gnu::cold, gnu::noinline]] Unexpected fail_fixed(std::uint64_t n) const;
  [[gnu::cold, gnu::noinline]] static Unexpected fail_short();
  [[gnu::cold, gnu::noinline]] static Unexpected fail_u32();
  Result<std::uint64_t> read_varint_slow();
  Result<std::uint32_t> read_u32_slow();

  const std::uint8_t* data_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

inline void write_u8(ByteBuf& out, std::uint8_t v) { out.push_back(v); }
inline void write_u64(ByteBuf& out, std::uint64_t v) {
  std::uint8_t* p = out.extend(8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void write_u32_le(ByteBuf& out, std::uint32_t v) {
  std::uint8_t* p = out.extend(4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void write_f64(ByteBuf& out, double v) { write_u64(out, std::bit_cast<std::uint64_t>(v)); }
// The varint length of a number by its count of leading zero bits.
inline constexpr auto kVarintLength = [] {
  std::array<std::uint8_t, 64> t{};
  for (unsigned z = 0; z < 64; ++z) t[z] = static_cast<std::uint8_t>((64 - z + 6) / 7);
  return t;
}();

// The varint of a number below 2^56, by the index of its top bit (0 for 0):
// the continuation bits of all its bytes but the last, and its length.
inline constexpr auto kShortVarintContinuation = [] {
  std::array<std::uint64_t, 56> t{};
  for (unsigned b = 0; b < 56; ++b) t[b] = 0x0080808080808080ULL >> (8 * (8 - (b / 7 + 1)));
  return t;
}();
inline constexpr auto kShortVarintLength = [] {
  std::array<std::uint8_t, 56> t{};
  for (unsigned b = 0; b < 56; ++b) t[b] = static_cast<std::uint8_t>(b / 7 + 1);
  return t;
}();

// The varint of v < 2^56 with no branch on its length: the seven-bit groups
// spread into the bytes of one word (28|28, then 14|14, then 7|7; moving
// the high part of x left by s is adding (x & high) * (2^s - 1)), the
// continuation bits set, and the word stored at p, which has room for eight
// bytes. Returns the length.
inline std::size_t put_short_varint(std::uint8_t* p, std::uint64_t v) {
  const unsigned top = static_cast<unsigned>(__builtin_clzll(v | 1)) ^ 63u;
  std::uint64_t x = v;
  x += (x & 0x00FFFFFFF0000000ULL) * 15;
  x += (x & 0x0FFFC0000FFFC000ULL) * 3;
  x += x & 0x3F803F803F803F80ULL;
  x |= kShortVarintContinuation[top];
  if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
  std::memcpy(p, &x, 8);
  return kShortVarintLength[top];
}

// Stores the varint of v at p, which has room for ten bytes (some past the
// varint may be overwritten); returns its length.
inline std::size_t put_varint(std::uint8_t* p, std::uint64_t v) {
  // One or two bytes, most varints (counts, lengths, keys, the ids of a graph
  // of modest size), with no branch on which: a second byte is stored either
  // way.
  if (v < 0x4000) [[likely]] {
    const bool two = v >= 0x80;
    p[0] = static_cast<std::uint8_t>(v | (std::uint64_t{two} << 7));
    p[1] = static_cast<std::uint8_t>(v >> 7);
    return 1 + two;
  }
  if (v < (std::uint64_t{1} << 56)) [[likely]] return put_short_varint(p, v);
  const std::size_t n = kVarintLength[__builtin_clzll(v)];
  for (std::size_t i = 0; i + 1 < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (7 * i)) | 0x80;
  p[n - 1] = static_cast<std::uint8_t>(v >> (7 * (n - 1)));
  return n;
}
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0);
}
inline void write_varint(ByteBuf& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  out.commit(put_varint(out.room(10), v));
}
inline void write_i64(ByteBuf& out, std::int64_t v) { write_varint(out, zigzag(v)); }
inline void write_u32(ByteBuf& out, std::uint32_t v) { write_varint(out, v); }
inline void write_bytes(ByteBuf& out, std::span<const std::uint8_t> b) {
  write_varint(out, b.size());
  out.append(b.data(), b.size());
}
inline void write_string(ByteBuf& out, std::string_view s) {
  write_varint(out, s.size());
  out.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The value of the hexadecimal digits text[begin, end) (a field of a change
// id), or the Stream error InvalidCursor "malformed change id".
Result<std::uint64_t> parse_hex_field(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace qdb
