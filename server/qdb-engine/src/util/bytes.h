// bytes.h: little-endian loads and stores of fixed-width integers, the one
// set every stored format of the engine uses, and the hexadecimal digits of
// the identifiers written as text. Unaligned access is fine: everything goes
// through memcpy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qdb {

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { store_le(p, v); }

// A hexadecimal digit of either case as 0-15, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number of either case; none when it is empty,
// holds anything but digits or needs more than `bits` bits.
inline std::optional<std::uint64_t> parse_hex_digits(std::string_view s, unsigned bits = 64) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if ((v >> (bits - 4)) != 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

}  // namespace qdb
