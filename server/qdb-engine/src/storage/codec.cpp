/*
 * Keeps the rarely taken and the copying paths of the codec out of line: growing the buffer,
 * making errors, and the varint loops that the inline readers enter when their fast path gives up
 * with the position unmoved.
 */
#include "storage/codec.h"

#include <bit>
#include <new>

#include "text/unicode.h"
#include "util/bytes.h"

namespace qdb {

// Doubles from at least 64, so 200 bytes wanted at capacity 64 give 256. data_ changes only after
// realloc succeeds, so on bad_alloc the old block stays owned and intact.
void ByteBuf::regrow(std::size_t need) {
  std::size_t cap = cap_ < 64 ? 64 : cap_;
  while (cap < need) cap *= 2;
  auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

EngineError unexpected_end() { return EngineError::corrupt("unexpected end of buffer"); }

Unexpected Reader::fail_fixed(std::uint64_t n) const {
  std::uint64_t end;
  // At position 1 a length of 2^64 - 1 wraps and is an overflow; at position 0 it is only a short
  // input.
  if (__builtin_add_overflow(position_, n, &end)) return Unexpected(EngineError::corrupt("length overflow"));
  return Unexpected(unexpected_end());
}

Unexpected Reader::fail_short() { return Unexpected(unexpected_end()); }

Unexpected Reader::fail_u32() { return Unexpected(EngineError::corrupt("u32 varint out of range")); }

// Gathers seven bits a byte, lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 300.
Result<std::uint64_t> Reader::read_varint_slow() {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < 10; ++k) {
    if (position_ >= length_) return Unexpected(unexpected_end());
    const std::uint8_t b = data_[position_++];
    // The tenth byte holds bit 63 only; its other value bits fall outside.
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return v;
  }
  // Ten bytes and still not done: the eleventh must be there to tell it apart
  // from a short input.
  if (position_ >= length_) return Unexpected(unexpected_end());
  ++position_;
  return Unexpected(EngineError::corrupt("varint too long"));
}

Result<std::uint32_t> Reader::read_u32_slow() {
  const std::uint64_t v = QDB_TRY(read_varint_slow());
  if (v > 0xFFFFFFFFu) return fail_u32();
  return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::uint8_t>> Reader::read_bytes() {
  const auto s = QDB_TRY(read_bytes_view());
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

Result<std::string> Reader::read_string() {
  const auto s = QDB_TRY(read_bytes_view());
  std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  if (!utf8_valid(text)) return Unexpected(EngineError::corrupt("invalid utf-8"));
  return std::string(text);
}

Result<std::uint64_t> parse_hex_field(std::string_view text, std::size_t begin, std::size_t end) {
  // Tested before substr, which throws when begin lies past the end of the text; an empty field
  // fails with the same error as a bad digit.
  if (begin < end && end <= text.size()) {
    if (const auto v = parse_hex_digits(text.substr(begin, end - begin))) return *v;
  }
  return Unexpected(EngineError::stream(StreamErrorKind::InvalidCursor, "malformed change id"));
}

}  // namespace qdb
